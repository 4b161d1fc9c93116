#include "runtime/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "log/logger.h"

namespace ox::runtime {
namespace {

// The locked descriptor lives here until the process ends.
int g_lock_fd = -1;

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// mkdir -p with 0755 for every directory it creates.
Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (std::filesystem::is_directory(p, ec)) return {};
  if (p.has_parent_path() && p.parent_path() != p) {
    OX_RETURN_IF_ERROR(MakeDirs(p.parent_path().string()));
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return ErrnoError("mkdir", dir, errno);
  }
  if (!std::filesystem::is_directory(p, ec)) {
    return Errorf("mkdir {}: not a directory", dir);
  }
  return {};
}

}  // namespace

Error LockFile_NoBlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return Error(std::strerror(errno));
  }
  return {};
}

Error LockProcess(const std::string& dir, const std::string& name) {
  if (Error err = MakeDirs(dir)) {
    log::Fatalf("error creating locking directory ({}): {}", dir, err);
  }
  std::string path = (std::filesystem::path(dir) / name).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return ErrnoError("open", path, errno);
  if (Error err = LockFile_NoBlock(fd)) {
    ::close(fd);
    return err;
  }
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = fd;
  return {};
}

bool IsSupervisorChild() {
  const char* v = std::getenv("__OX_SUPERVISOR");
  bool supervised = v != nullptr && *v != '\0';
  static std::once_flag logged;
  std::call_once(logged, [&] {
    log::Debugf("IsSupervisorChild {}", supervised ? "true" : "false");
  });
  return supervised;
}

}  // namespace ox::runtime
