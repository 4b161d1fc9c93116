#include "core/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/errno_text.h"

namespace ox {

std::expected<std::string, FileReadError> ReadWholeFile(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Error e = PathError("open", path, err);
    if (err == ENOENT || err == ENOTDIR) {
      e = Error(e.message(), ErrorKind::kNotFound);
    }
    return std::unexpected(FileReadError{FileStep::kOpen, std::move(e)});
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(
          FileReadError{FileStep::kRead, PathError("read", path, err)});
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<std::string> ReadFileText(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Unexpected(std::move(text.error().error));
  return std::move(*text);
}

}  // namespace ox
