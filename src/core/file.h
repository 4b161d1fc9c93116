// Opening and reading the files that options and the environment name.
//
//   Result<std::string> text =
//       ReadFileText("/etc/ombrivex/global.conf", kMaxConfigFileBytes);
//   if (!text && text.error().Kind() != ErrorKind::kNotFound) ...
//
// Such a path may name anything: a FIFO, whose open waits for a writer (or
// a reader) forever; a device such as /dev/zero, which never ends; a file
// of gigabytes. Every file is therefore opened without waiting
// (O_NONBLOCK), must be a regular file, and is read up to a cap that fits
// what it holds.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

#include "core/error.h"

namespace ox {

// Configuration files and the cloud's shared config and credentials files:
// a few kilobytes in practice.
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;
// A token file (web identity, container authorization): a JWT of a few
// kilobytes.
inline constexpr size_t kMaxTokenFileBytes = size_t{64} << 10;

// Where opening or reading a file failed.
enum class FileStep {
  kOpen,     // it cannot be opened (missing, no permission)
  kRead,     // it opens but cannot be read (a directory, an I/O error)
  kRefused,  // not a regular file (a FIFO, a device, a socket, with
             // O_NOFOLLOW a symbolic link) or larger than the cap
};
struct FileReadError {
  FileStep step;
  // "open <path>: ..." or "read <path>: ..."; of kind kNotFound when the
  // file or a directory on the way is missing.
  Error error;
};

// An open regular file: its descriptor (close-on-exec, blocking again) and
// its status at the open.
struct OpenedFile {
  int fd = -1;
  struct stat st {};
};

// Opens `path` with `flags` (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...,
// O_NOFOLLOW where the path is ours to create) and `mode` for a new file.
// The open itself never waits: a FIFO without a peer on the other side is
// refused at once. Anything but a regular file is refused ("open <path>:
// not a regular file", "open <path>: is a symbolic link"); a directory is
// a read error ("read <path>: is a directory"). The caller closes the
// descriptor.
std::expected<OpenedFile, FileReadError> OpenRegularFile(
    const std::string& path, int flags, mode_t mode = 0);

// The whole content of a regular file of at most `max_bytes` bytes; a
// larger one is refused ("read <path>: file larger than <max_bytes>
// bytes").
std::expected<std::string, FileReadError> ReadWholeFile(const std::string& path,
                                                        size_t max_bytes);

// As ReadWholeFile, for callers that treat every failure alike.
Result<std::string> ReadFileText(const std::string& path, size_t max_bytes);

}  // namespace ox
