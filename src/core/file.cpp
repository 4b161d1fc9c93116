#include "core/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/errno_text.h"

namespace ox {
namespace {

std::unexpected<FileReadError> Fail(FileStep step, Error err) {
  return std::unexpected(FileReadError{step, std::move(err)});
}

std::unexpected<FileReadError> Refused(std::string_view op,
                                       const std::string& path,
                                       std::string_view why) {
  return Fail(FileStep::kRefused, Errorf("{} {}: {}", op, path, why));
}

}  // namespace

std::expected<OpenedFile, FileReadError> OpenRegularFile(
    const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // ENXIO: a FIFO opened for writing that nobody reads.
    if (err == ENXIO) return Refused("open", path, "not a regular file");
    if (err == ELOOP && (flags & O_NOFOLLOW)) {
      return Refused("open", path, "is a symbolic link");
    }
    Error e = PathError("open", path, err);
    if (err == ENOENT || err == ENOTDIR) {
      e = Error(e.Message(), ErrorKind::kNotFound);
    }
    return Fail(FileStep::kOpen, std::move(e));
  }
  OpenedFile f{.fd = fd};
  if (::fstat(fd, &f.st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(FileStep::kRead, PathError("stat", path, err));
  }
  if (!S_ISREG(f.st.st_mode)) {
    ::close(fd);
    // As a read of it would say: callers skip a directory like a file they
    // cannot read.
    if (S_ISDIR(f.st.st_mode)) {
      return Fail(FileStep::kRead, PathError("read", path, EISDIR));
    }
    return Refused("open", path, "not a regular file");
  }
  // A regular file never blocks anyway; the flag goes so that a descriptor
  // handed on (standard error onto the log) behaves as usual.
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) {
    (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return f;
}

std::expected<std::string, FileReadError> ReadWholeFile(const std::string& path,
                                                        size_t max_bytes) {
  auto f = OpenRegularFile(path, O_RDONLY);
  if (!f) return std::unexpected(std::move(f.error()));
  const int fd = f->fd;
  auto too_large = [&] {
    ::close(fd);
    return Refused("read", path,
                   fmt::format("file larger than {} bytes", max_bytes));
  };
  if (f->st.st_size > 0 && static_cast<size_t>(f->st.st_size) > max_bytes) {
    return too_large();
  }
  std::string text;
  char buf[8192];
  for (;;) {
    // One byte past the cap tells a file that grew since the stat.
    const size_t want = std::min(sizeof buf, max_bytes + 1 - text.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(FileStep::kRead, PathError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > max_bytes) return too_large();
  }
  ::close(fd);
  return text;
}

Result<std::string> ReadFileText(const std::string& path, size_t max_bytes) {
  auto text = ReadWholeFile(path, max_bytes);
  if (!text) return Unexpected(std::move(text.error().error));
  return std::move(*text);
}

}  // namespace ox
