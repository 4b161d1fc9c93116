/*
 * Runs the log writer against real files in a temporary directory and judges it by what lies on
 * disk: the suffixes of the file names and the text inside. A fake clock supplies the rotation
 * time, so backup names are known in advance and change only when a test advances it. Tests that
 * let the writer take over stdout or stderr hold a guard that must exist before the writer is
 * opened.
 */
#include "log/logfile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/clock.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace ox::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // root_ stays at the temporary directory, while a test may move dir_ and path_ below it before
    // calling Open.
    root_ = dir_ = tmp_.Path();
    path_ = dir_ + "/agent_12.log";
  }

  std::unique_ptr<LogFileWriter> Open(const Options& opts) {
    auto w = LogFileWriter::New(path_, opts, clock_);
    // The message is evaluated only when the check fails, so error() is not read from a successful
    // result.
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    return w ? std::move(*w) : nullptr;
  }

  static void Put(LogFileWriter& w, size_t n, char c = 'x') {
    auto r = w.Write(std::string(n, c));
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, n);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void Touch(const std::string& path, const std::string& text = "") {
    std::ofstream(path) << text;
  }

  // The names in the directory after "agent_12.log", sorted; "" is the live
  // file.
  std::set<std::string> Suffixes() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      // The prefix "agent_12.log" is 12 characters long, so substr(12) leaves what follows it.
      // Other names in the directory are skipped.
      if (name.starts_with("agent_12.log")) out.insert(name.substr(12));
    }
    return out;
  }

  testsupport::TempDir tmp_;
  std::string root_, dir_, path_;
  // Starting at 14:07:30 leaves room to advance 20 s within the minute; one more minute then gives
  // 14:08:50.
  FakeClock clock_{sys_days(2024y / 3 / 5) + 14h + 7min + 30s};  // UTC
};

TEST_F(LogFileTest, RotatesBeforeAWriteThatWouldPassMaxSize) {
  auto w = Open({.max_size = 100});
  Put(*w, 50, 'a');
  Put(*w, 60, 'b');  // 110 > 100: the 50 bytes become a backup first
  EXPECT_EQ(Read(path_ + ".20240305.1407"), std::string(50, 'a'));
  EXPECT_EQ(Read(path_), std::string(60, 'b'));
  Put(*w, 40, 'c');  // exactly 100 still fits
  EXPECT_EQ(Suffixes(), (std::set<std::string>{"", ".20240305.1407"}));
  EXPECT_EQ(Read(path_), std::string(60, 'b') + std::string(40, 'c'));
}

// The size check runs once per write and does not exempt an empty file: 0 + 150 > 100 renames the
// empty file to a backup, then the 150 bytes go unsplit into the new one.
TEST_F(LogFileTest, OversizedWriteIntoEmptyFileIsWrittenWhole) {
  auto w = Open({.max_size = 100});
  Put(*w, 150);
  EXPECT_EQ(Read(path_ + ".20240305.1407"), "");
  EXPECT_EQ(Read(path_), std::string(150, 'x'));
}

TEST_F(LogFileTest, SameMinuteBackupsAreNumberedAcrossRestarts) {
  auto w = Open({.max_size = 10, .max_backups = 0});
  // The first 8 bytes fit the limit of 10; the second and third writes would each reach 16 and
  // rotate, giving the plain stamp and then ".1".
  for (int i = 0; i < 3; ++i) Put(*w, 8);
  clock_.Advance(20s);  // still 14:07
  Put(*w, 8);
  EXPECT_EQ(Suffixes(),
            (std::set<std::string>{"", ".20240305.1407", ".20240305.1407.1",
                                   ".20240305.1407.2"}));

  // A new writer (a restart) continues the numbering found on disk.
  w.reset();
  // The live file still holds 8 bytes, so the next write rotates. This writer has no last backup
  // in memory and takes index 2 from the disk, hence ".3".
  w = Open({.max_size = 10});
  Put(*w, 8);
  EXPECT_TRUE(fs::exists(path_ + ".20240305.1407.3"));

  clock_.Advance(1min);  // 14:08 starts again without an index
  Put(*w, 8);
  Put(*w, 8);
  EXPECT_TRUE(fs::exists(path_ + ".20240305.1408"));
  EXPECT_TRUE(fs::exists(path_ + ".20240305.1408.1"));
  // The live file, four backups from 14:07 and two from 14:08.
  EXPECT_EQ(Suffixes().size(), 7u);
}

TEST_F(LogFileTest, RotationKeepsAtMostMaxBackups) {
  const std::set<std::string> backups = {".20240102.0000",   ".20240101.1201",
                                         ".20240101.1200.2", ".20240101.1200.1",
                                         ".20240101.1200",   ".20240101.1159",
                                         ".20231231.2359"};  // newest first
  // Suffixes that are no backups of ours: never counted, never deleted.
  const std::set<std::string> others = {
      ".20240101.1200.gz", ".20240101.120",
      ".2024010a.1200",    ".20240101.1200.99999999999999999999",
      ".x20240101.1200",   ".old"};
  struct Case {
    int max_backups;
    size_t kept_old;  // how many of the newest old backups survive
  };
  // With a limit of 5, rotation deletes from the fifth newest on, so four old backups and the new
  // one remain. A limit of 1 clears all seven, 0 deletes nothing, and 8 is not yet reached by
  // seven.
  for (Case c : {Case{0, 7}, Case{1, 0}, Case{5, 4}, Case{8, 7}}) {
    SCOPED_TRACE(c.max_backups);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& s : backups) Touch(path_ + s);
    for (const auto& s : others) Touch(path_ + s);
    Touch(dir_ + "/other.log.20200101.0000");

    auto w = Open({.max_size = 5, .max_backups = c.max_backups});
    // 6 bytes exceed the limit of 5, so the empty live file itself becomes the new backup
    // ".20240305.1407".
    Put(*w, 6);

    std::set<std::string> want = others;
    want.insert("");
    want.insert(".20240305.1407");
    const std::vector<std::string> newest_first = {
        ".20240102.0000",   ".20240101.1201", ".20240101.1200.2",
        ".20240101.1200.1", ".20240101.1200", ".20240101.1159",
        ".20231231.2359"};
    for (size_t i = 0; i < c.kept_old; ++i) want.insert(newest_first[i]);
    EXPECT_EQ(Suffixes(), want);
    EXPECT_TRUE(fs::exists(dir_ + "/other.log.20200101.0000"));
  }
}

// Indexes compare as numbers, so ".10" comes before ".9", which text order would reverse. The
// suffix ".20240101.12" lacks two minute digits and is left out.
TEST_F(LogFileTest, BackupsListNewestFirst) {
  for (const char* s : {".20240101.1200", ".20240101.1200.10",
                        ".20240101.1200.9", ".20240102.0000", ".20240101.12"}) {
    Touch(path_ + s);
  }
  auto w = Open({});
  std::vector<std::string> got;
  for (const auto& b : w->Backups()) got.push_back(w->BackupName(b));
  EXPECT_THAT(
      got, ElementsAre(path_ + ".20240102.0000", path_ + ".20240101.1200.10",
                       path_ + ".20240101.1200.9", path_ + ".20240101.1200"));
}

TEST_F(LogFileTest, PatternCharactersInThePathAreLiteral) {
  dir_ += "/logs[1]";
  fs::create_directory(dir_);
  // Read as a pattern, "logs[1]" would match this directory instead of the real one, so the old
  // backups would go unseen and ".20240101.1200" would survive.
  fs::create_directory(root_ + "/logs1");
  path_ = dir_ + "/agent_12.log";
  Touch(path_ + ".20240101.1200");
  Touch(path_ + ".20240101.1201");
  auto w = Open({.max_size = 5, .max_backups = 2});
  Put(*w, 6);
  EXPECT_EQ(Suffixes(),
            (std::set<std::string>{"", ".20240101.1201", ".20240305.1407"}));
}

TEST_F(LogFileTest, NoRotationWithoutMaxSize) {
  for (int64_t max : {0, -1}) {
    fs::remove(path_);
    // The backup limit of 1 is set on purpose: it has no effect while rotation is off.
    auto w = Open({.max_size = max, .max_backups = 1});
    for (int i = 0; i < 5; ++i) Put(*w, 1000);
    EXPECT_EQ(Suffixes(), std::set<std::string>{""});
    EXPECT_EQ(fs::file_size(path_), 5000u);
  }
}

// Points fds 1 and 2 back where they were when the test ends.
class SavedStdFds {
 public:
  // The copies keep the original outputs open while the writer points fds 1 and 2 at the log.
  SavedStdFds() : out_(::dup(STDOUT_FILENO)), err_(::dup(STDERR_FILENO)) {}
  ~SavedStdFds() {
    // Buffered text must leave while fd 1 still points at the log; flushed later, it would appear
    // in the restored output.
    std::fflush(stdout);
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    ::close(out_);
    ::close(err_);
  }

 private:
  int out_, err_;
};

// Writes straight to the descriptor, past stdio's buffers, so the bytes can be read back from the
// file at once.
void WriteFd(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

TEST_F(LogFileTest, ReopensAfterOutsideDeleteAndCapturedOutputsFollow) {
  SavedStdFds saved;
  auto w = Open({.capture_stderr = true, .capture_stdout = true});
  ASSERT_TRUE(w->Write("one\n"));
  WriteFd(STDERR_FILENO, "err one\n");
  WriteFd(STDOUT_FILENO, "out one\n");
  EXPECT_EQ(Read(path_), "one\nerr one\nout one\n");

  // Fds 1 and 2 still refer to the deleted file here. Only the next Write notices the missing
  // path, reopens it and redirects them, so it has to come before the raw writes.
  fs::remove(path_);
  ASSERT_TRUE(w->Write("two\n"));
  WriteFd(STDERR_FILENO, "err two\n");
  WriteFd(STDOUT_FILENO, "out two\n");
  EXPECT_EQ(Read(path_), "two\nerr two\nout two\n");
}

TEST_F(LogFileTest, ReopensAfterOutsideMoveAndAfterRotation) {
  SavedStdFds saved;
  auto w = Open({.max_size = 10, .capture_stderr = true});
  ASSERT_TRUE(w->Write("one\n"));
  fs::rename(path_, path_ + ".moved");
  ASSERT_TRUE(w->Write("two\n"));
  EXPECT_EQ(Read(path_ + ".moved"), "one\n");
  EXPECT_EQ(Read(path_), "two\n");

  ASSERT_TRUE(w->Write("three\n"));  // 4 + 6 fits
  // The file holds exactly 10 bytes, so 5 more exceed the limit. Stderr must then follow the new
  // file, not the renamed one.
  ASSERT_TRUE(w->Write("four\n"));   // rotates
  WriteFd(STDERR_FILENO, "err\n");
  EXPECT_EQ(Read(path_ + ".20240305.1407"), "two\nthree\n");
  EXPECT_EQ(Read(path_), "four\nerr\n");
}

TEST_F(LogFileTest, ModeErrorsAndClose) {
  // The umask is fixed during the open because it masks the creation mode: 022 leaves 0640 intact,
  // while 077 would remove the group's read bit.
  mode_t old = ::umask(022);
  auto w = Open({});
  ::umask(old);
  EXPECT_EQ(
      fs::status(path_).permissions() & fs::perms::all,
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // An Error converts to false when it holds no error, so the first close succeeds; the second
  // finds no open descriptor.
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(w->Close().Message(), "invalid argument");
  ASSERT_TRUE(w->Write("after close\n"));  // opens the file again
  EXPECT_EQ(Read(path_), "after close\n");

  const std::string missing = dir_ + "/no/such/dir.log";
  auto bad = LogFileWriter::New(missing, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "open " + missing + ": no such file or directory");
}

// A FIFO in the file's place, with or without a reader on its other end,
// at the start or put there while the writer runs: the open fails at once
// (it runs under the logger's lock, so a wait would stall every thread
// that logs) and the next write after the FIFO has gone opens a file.
TEST_F(LogFileTest, FifoInTheFilesPlaceIsRefusedWithoutWaiting) {
  using namespace std::chrono_literals;
  const std::string refused = "open " + path_ + ": not a regular file";
  for (const bool running : {false, true}) {
    for (const bool reader : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "running " << running << " reader " << reader);
      fs::remove(path_);
      // A running writer meets the FIFO when Write reopens the path; otherwise New meets it on the
      // first open.
      std::unique_ptr<LogFileWriter> w = running ? Open({}) : nullptr;
      if (w) ASSERT_TRUE(w->Write("before\n"));
      fs::remove(path_);
      ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
      // A blocking write-only open of a FIFO waits until a reader exists, and with one it
      // succeeds. The two cases thus check the waiting and the refusal separately. O_NONBLOCK lets
      // this read end open without a writer.
      int other_end =
          reader ? ::open(path_.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      Error err;
      // The last callback opens the read end, which releases an open that is blocked waiting for a
      // reader.
      EXPECT_TRUE(testsupport::ReturnsWithin(
          5s,
          [&] {
            if (w) {
              auto r = w->Write("dropped\n");
              err = r ? Error() : r.error();
            } else {
              auto r = LogFileWriter::New(path_, {}, clock_);
              err = r ? Error() : r.error();
            }
          },
          [&] { other_end = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK); }));
      if (other_end >= 0) ::close(other_end);
      EXPECT_EQ(err.Message(), refused);
      // When New was refused there is no writer left to try again.
      if (!w) continue;
      fs::remove(path_);
      ASSERT_TRUE(w->Write("after\n"));
      EXPECT_EQ(Read(path_), "after\n");
    }
  }
}

}  // namespace
}  // namespace ox::log
