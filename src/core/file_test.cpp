#include "core/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace ox {
namespace {

using namespace std::chrono_literals;

// What a path may name, whatever an option or the environment says it is.
// Every read is capped at 16 bytes here.
TEST(ReadWholeFile, ReadsOnlyRegularFilesUpToTheCap) {
  testsupport::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(
      ::symlink(dir.Write("target", "linked").c_str(), (dir / "link").c_str()),
      0);
  // A FIFO with a writer that never closes: reading to its end would wait
  // forever.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> text;  // the content, or else:
    FileStep step = FileStep::kOpen;
    std::string error = {};
    ErrorKind kind = ErrorKind::kGeneric;
  };
  const std::vector<Case> cases = {
      {"at the cap", dir.Write("16", std::string(16, 'a')),
       std::string(16, 'a')},
      {"empty", dir.Write("0", ""), ""},
      {"symbolic link to a file", dir / "link", "linked"},
      {"over the cap", dir.Write("17", std::string(17, 'a')), std::nullopt,
       FileStep::kRefused,
       "read " + dir / "17" + ": file larger than 16 bytes"},
      {"endless device", "/dev/zero", std::nullopt, FileStep::kRefused,
       "open /dev/zero: not a regular file"},
      {"FIFO", fifo, std::nullopt, FileStep::kRefused,
       "open " + fifo + ": not a regular file"},
      {"directory", dir / "sub", std::nullopt, FileStep::kRead,
       "read " + dir / "sub" + ": is a directory"},
      {"missing", dir / "gone", std::nullopt, FileStep::kOpen,
       "open " + dir / "gone" + ": no such file or directory",
       ErrorKind::kNotFound},
  };
  ASSERT_EQ(::write(writer, "fifo data", 9), 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<std::string, FileReadError> got;
    EXPECT_TRUE(testsupport::ReturnsWithin(
        5s, [&] { got = ReadWholeFile(c.path, 16); },
        [&] { ::close(writer); }));
    if (c.text) {
      ASSERT_TRUE(got) << got.error().error.Message();
      EXPECT_EQ(*got, *c.text);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().step, c.step);
    EXPECT_EQ(got.error().error.Message(), c.error);
    EXPECT_EQ(got.error().error.Kind(), c.kind);
  }
  ::close(writer);
}

// Opening never waits for the other end of a FIFO, and a path that must not
// be a symbolic link is refused when it is one.
TEST(OpenRegularFile, NeverWaitsAndRefusesWhatIsNotAFile) {
  testsupport::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string name;
    std::string path;
    int flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"FIFO without a reader", fifo, O_WRONLY | O_APPEND | O_CREAT,
       "open " + fifo + ": not a regular file"},
      {"FIFO without a writer", fifo, O_RDONLY,
       "open " + fifo + ": not a regular file"},
      {"symbolic link", dir / "link", O_RDONLY | O_CREAT | O_NOFOLLOW,
       "open " + dir / "link" + ": is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<OpenedFile, FileReadError> got;
    int other_end = -1;
    EXPECT_TRUE(testsupport::ReturnsWithin(
        5s, [&] { got = OpenRegularFile(c.path, c.flags, 0600); },
        [&] { other_end = ::open(c.path.c_str(), O_RDWR | O_NONBLOCK); }));
    if (other_end >= 0) ::close(other_end);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().step, FileStep::kRefused);
    EXPECT_EQ(got.error().error.Message(), c.error);
  }
  // The link's target was not created through it.
  EXPECT_NE(::access((dir / "elsewhere").c_str(), F_OK), 0);

  // A regular file comes back open, blocking as usual, with its status.
  auto f = OpenRegularFile(dir / "new", O_WRONLY | O_CREAT, 0640);
  ASSERT_TRUE(f) << f.error().error.Message();
  EXPECT_TRUE(S_ISREG(f->st.st_mode));
  EXPECT_EQ(f->st.st_mode & 0777, 0640u);
  EXPECT_EQ(::fcntl(f->fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f->fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(f->fd);
}

}  // namespace
}  // namespace ox
