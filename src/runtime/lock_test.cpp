#include "runtime/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ox::runtime {
namespace {

namespace fs = std::filesystem;

class LockTest : public ::testing::Test {
 protected:
  // Whether another open file description can take the lock right now.
  bool Lockable(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool ok = !LockFileNoBlock(fd);
    ::close(fd);
    return ok;
  }

  testsupport::TempDir tmp_;
  fs::path root_ = tmp_.Path();
  // The test's own lock; each test takes at most one at a time.
  ProcessLock lock_;
};

TEST_F(LockTest, CreatesDirectoriesAndHoldsTheLock) {
  fs::path dir = root_ / "a" / "b";
  ASSERT_FALSE(LockProcess(dir, "ox-rivur-izodida_12", lock_));
  fs::path file = dir / "ox-rivur-izodida_12";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_FALSE(Lockable(file)) << "the lock must be held";
  // Another host id has its own file and its own lock, and taking it keeps
  // the first one held.
  ProcessLock other;
  EXPECT_FALSE(LockProcess(dir, "ox-rivur-izodida_34", other));
  EXPECT_FALSE(Lockable(dir / "ox-rivur-izodida_34"));
  EXPECT_FALSE(Lockable(file));
}

TEST_F(LockTest, UncreatableDirectoryIsFatal) {
  // A regular file where a directory must go.
  std::string blocker = root_ / "file";
  { std::ofstream(blocker) << "x"; }
  EXPECT_EXIT(
      LockProcess(blocker + "/sub", "x_1", lock_),
      ::testing::ExitedWithCode(1),
      "\\[FATAL\\] pid\\[[0-9]+\\] error creating locking directory \\(" +
          blocker + "/sub\\): mkdir " + blocker + ": not a directory");
}

TEST_F(LockTest, SecondProcessIsRefusedUntilTheFirstEnds) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = LockProcess(root_, "x_1", lock_) ? 'e' : 'k';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    std::_Exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'k');
  Error err = LockProcess(root_, "x_1", lock_);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("temporarily unavailable"), std::string::npos)
      << err.Message();
  EXPECT_TRUE(HeldElsewhere(err));
  // The lock is tied to the open file: it goes away with the process.
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(LockProcess(root_, "x_1", lock_));
}

TEST_F(LockTest, FileThatCannotBeOpenedIsNotAnotherInstance) {
  // A directory where the lock file goes cannot be opened for the lock, as
  // root too (a read-only directory would not stop root).
  fs::create_directories(root_ / "x_1");
  Error err = LockProcess(root_, "x_1", lock_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "open " + (root_ / "x_1").string() + ": is a directory");
  EXPECT_FALSE(HeldElsewhere(err));
  EXPECT_FALSE(HeldElsewhere(Error()));
}

// Whatever is planted at the lock path is refused at once: the agent
// neither waits on a FIFO nor creates, through a symbolic link, the file it
// points to.
TEST_F(LockTest, OnlyARegularFileAtThePathIsLocked) {
  using namespace std::chrono_literals;
  const fs::path path = root_ / "x_1";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to a missing file",
       [&] { fs::create_symlink(root_ / "made-through-link", path); },
       "is a symbolic link"},
      {"link to a file",
       [&] {
         { std::ofstream(root_ / "victim") << "x"; }
         fs::create_symlink(root_ / "victim", path);
       },
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    c.plant();
    Error err;
    EXPECT_TRUE(testsupport::ReturnsWithin(
        5s, [&] { err = LockProcess(root_, "x_1", lock_); },
        [&] { ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK)); }));
    EXPECT_EQ(err.Message(), "open " + path.string() + ": " + c.error);
    EXPECT_FALSE(HeldElsewhere(err));
  }
  EXPECT_FALSE(fs::exists(root_ / "made-through-link"));
  EXPECT_TRUE(Lockable(root_ / "victim"));
}

// A lock on a file that the path no longer names keeps no one out: the
// file deleted or replaced between the open and the lock is opened again.
TEST_F(LockTest, FileChangedBeforeTheLockIsOpenedAgain) {
  const fs::path path = root_ / "x_1";
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "deleted");
    fs::remove(path);
    int opens = 0;
    ProcessLock lock;
    ASSERT_FALSE(internal::LockPath(path, [&] {
      if (++opens > 1) return;
      if (replace) {
        { std::ofstream(root_ / "other") << "x"; }
        fs::rename(root_ / "other", path);
      } else {
        fs::remove(path);
      }
    }, lock));
    EXPECT_EQ(opens, 2);
    EXPECT_FALSE(Lockable(path)) << "the lock must be on the file at the path";
  }
}

// The lock file deleted or replaced while the agent runs: the check at each
// check-in creates and locks it again and warns once; while another process
// holds the new file, it warns once and keeps trying.
TEST_F(LockTest, LostLockIsTakenAgainAtTheNextCheck) {
  testsupport::LogCapture log;
  const fs::path path = root_ / "x_1";
  ASSERT_FALSE(LockProcess(root_, "x_1", lock_));
  auto lines = [&] { return log.Containing(path.string()); };

  CheckProcessLock(lock_);
  EXPECT_EQ(lines(), 0) << "nothing to say while the lock is in place";

  fs::remove(path);
  CheckProcessLock(lock_);
  EXPECT_FALSE(Lockable(path));
  EXPECT_EQ(log.Count("WARN", "lock file " + path.string() +
                                  " was deleted or replaced; created and "
                                  "locked it again"),
            1);

  // Replaced by a file that someone else locked first.
  { std::ofstream(root_ / "other") << "x"; }
  const int other = ::open((root_ / "other").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  fs::rename(root_ / "other", path);
  CheckProcessLock(lock_);
  CheckProcessLock(lock_);
  EXPECT_EQ(log.Count("WARN", "lock file " + path.string() +
                                  " was deleted or replaced and cannot be "
                                  "locked again: another instance appears "
                                  "to be running"),
            1);
  EXPECT_EQ(lines(), 2);

  ::close(other);
  CheckProcessLock(lock_);
  EXPECT_FALSE(Lockable(path));
  EXPECT_EQ(log.Count("INFO", "lock file " + path.string() + " locked again"),
            1);
  CheckProcessLock(lock_);
  EXPECT_EQ(lines(), 3);
}

TEST(IsSupervisorChild, EmptyValueCountsAsUnset) {
  testsupport::ScopedEnv env;
  env.Set("__OX_SUPERVISOR", "");
  EXPECT_FALSE(IsSupervisorChild());
  env.Set("__OX_SUPERVISOR", "1");
  EXPECT_TRUE(IsSupervisorChild());
  env.Unset("__OX_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
}

}  // namespace
}  // namespace ox::runtime
