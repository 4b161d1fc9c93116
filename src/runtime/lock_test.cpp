#include "runtime/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
    bool ok = !LockFile_NoBlock(fd);
    ::close(fd);
    return ok;
  }

  testsupport::TempDir tmp_;
  fs::path root_ = tmp_.path();
};

TEST_F(LockTest, CreatesDirectoriesAndHoldsTheLock) {
  fs::path dir = root_ / "a" / "b";
  ASSERT_FALSE(LockProcess(dir, "ox-rivur-izodida_12"));
  fs::path file = dir / "ox-rivur-izodida_12";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_FALSE(Lockable(file)) << "the lock must be held";
  // Another host id has its own file and its own lock, and taking it keeps
  // the first one held.
  EXPECT_FALSE(LockProcess(dir, "ox-rivur-izodida_34"));
  EXPECT_FALSE(Lockable(dir / "ox-rivur-izodida_34"));
  EXPECT_FALSE(Lockable(file));
}

TEST_F(LockTest, UncreatableDirectoryIsFatal) {
  // A regular file where a directory must go.
  std::string blocker = root_ / "file";
  { std::ofstream(blocker) << "x"; }
  EXPECT_EXIT(
      LockProcess(blocker + "/sub", "x_1"), ::testing::ExitedWithCode(1),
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
    char c = LockProcess(root_, "x_1") ? 'e' : 'k';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    std::_Exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'k');
  Error err = LockProcess(root_, "x_1");
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("temporarily unavailable"), std::string::npos)
      << err.message();
  EXPECT_TRUE(HeldElsewhere(err));
  // The lock is tied to the open file: it goes away with the process.
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(LockProcess(root_, "x_1"));
}

TEST_F(LockTest, FileThatCannotBeOpenedIsNotAnotherInstance) {
  // A directory where the lock file goes cannot be opened for the lock, as
  // root too (a read-only directory would not stop root).
  fs::create_directories(root_ / "x_1");
  Error err = LockProcess(root_, "x_1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "open " + (root_ / "x_1").string() + ": is a directory");
  EXPECT_FALSE(HeldElsewhere(err));
  EXPECT_FALSE(HeldElsewhere(Error()));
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
