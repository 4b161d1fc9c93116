#include "runtime/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "core/errno_text.h"
#include "core/file.h"
#include "core/mutex.h"
#include "log/logger.h"

namespace ox::runtime {
namespace {

// A file may be deleted or replaced between its open and its lock; a few
// more tries get past someone tidying up, and a path that changes every
// time is an error rather than a loop.
constexpr int kLockAttempts = 10;

// A lock taken: the descriptor that holds it and the file it names.
struct HeldLock {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Whether `path` itself (not what a symbolic link there points to) is the
// file `dev`/`ino`.
bool Names(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev &&
         st.st_ino == ino;
}

// Opens (creating) and locks `path`. The lock counts only when the path
// still names the locked file afterwards; otherwise it is given back and
// tried again.
Result<HeldLock> TakeLock(const std::string& path,
                          const std::function<void()>& after_open) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Without following a symbolic link: one planted in the lock directory
    // would make the agent create, as root, the file it points to.
    auto f = OpenRegularFile(path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0400);
    if (!f) return Unexpected(std::move(f.error().error));
    if (after_open) after_open();
    if (Error err = LockFileNoBlock(f->fd)) {
      ::close(f->fd);
      return Unexpected(err);
    }
    if (Names(path, f->st.st_dev, f->st.st_ino)) {
      return HeldLock{
          .path = path, .fd = f->fd, .dev = f->st.st_dev, .ino = f->st.st_ino};
    }
    ::close(f->fd);
  }
  return Unexpected(Errorf(
      "lock {}: the file was deleted or replaced at every attempt", path));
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
    return PathError("mkdir", dir, errno);
  }
  if (!std::filesystem::is_directory(p, ec)) {
    return Errorf("mkdir {}: not a directory", dir);
  }
  return {};
}

}  // namespace

Error LockFileNoBlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return Error(ErrnoText(errno));
  }
  return {};
}

bool HeldElsewhere(const Error& err) {
  return err && err.Message() == ErrnoText(EWOULDBLOCK);
}

ProcessLock::~ProcessLock() {
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

Error LockProcess(const std::string& dir, const std::string& name,
                  ProcessLock& lock) {
  if (Error err = MakeDirs(dir)) {
    log::Fatalf("error creating locking directory ({}): {}", dir, err);
  }
  return internal::LockPath((std::filesystem::path(dir) / name).string(),
                            nullptr, lock);
}

void CheckProcessLock(ProcessLock& held) {
  MutexLock lock(held.mu_);
  if (held.fd_ < 0) return;
  if (Names(held.path_, held.dev_, held.ino_)) {
    held.lost_ = false;  // put back by hand
    return;
  }
  auto again = TakeLock(held.path_, nullptr);
  if (!again) {
    if (!held.lost_) {
      log::Warnf(
          "lock file {} was deleted or replaced and cannot be locked "
          "again: {}",
          held.path_,
          HeldElsewhere(again.error())
              ? std::string("another instance appears to be running")
              : again.error().Message());
      held.lost_ = true;
    }
    return;
  }
  if (held.lost_) {
    log::Printf("lock file {} locked again", held.path_);
  } else {
    log::Warnf(
        "lock file {} was deleted or replaced; created and locked it again",
        held.path_);
  }
  // The old lock is on a file that no other instance can find.
  ::close(held.fd_);
  held.fd_ = again->fd;
  held.dev_ = again->dev;
  held.ino_ = again->ino;
  held.lost_ = false;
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

namespace internal {

Error LockPath(const std::string& path, const std::function<void()>& after_open,
               ProcessLock& held) {
  auto taken = TakeLock(path, after_open);
  if (!taken) return taken.error();
  MutexLock lock(held.mu_);
  if (held.fd_ >= 0) ::close(held.fd_);
  held.path_ = taken->path;
  held.fd_ = taken->fd;
  held.dev_ = taken->dev;
  held.ino_ = taken->ino;
  held.lost_ = false;
  return {};
}

}  // namespace internal
}  // namespace ox::runtime
