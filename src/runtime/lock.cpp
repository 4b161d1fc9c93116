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
#include <vector>

#include "core/errno_text.h"
#include "log/logger.h"

namespace ox::runtime {
namespace {

// Locked descriptors live here until the process ends: closing one would
// release its lock.
std::vector<int>* g_lock_fds = new std::vector<int>();

// mkdir -p with 0755 for every directory it creates.
Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (std::filesystem::is_directory(p, ec)) return {};
  if (p.has_parent_path() && p.parent_path() != p) {
    OX_RETURN_IF_ERROR(MakeDirs(p.parent_path().string()));
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return PathError("mkdir", dir, errno);
  }
  if (!std::filesystem::is_directory(p, ec)) {
    return Errorf("mkdir {}: not a directory", dir);
  }
  return {};
}

}  // namespace

Error LockFile_NoBlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return Error(ErrnoText(errno));
  }
  return {};
}

bool HeldElsewhere(const Error& err) {
  return err && err.message() == ErrnoText(EWOULDBLOCK);
}

Error LockProcess(const std::string& dir, const std::string& name) {
  if (Error err = MakeDirs(dir)) {
    log::Fatalf("error creating locking directory ({}): {}", dir, err);
  }
  std::string path = (std::filesystem::path(dir) / name).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return PathError("open", path, errno);
  if (Error err = LockFile_NoBlock(fd)) {
    ::close(fd);
    return err;
  }
  g_lock_fds->push_back(fd);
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
