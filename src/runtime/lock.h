// One instance per host id: an exclusive advisory lock on a file that stays
// open for the life of the process, so the lock goes away only when the
// process does (also after a crash). The file itself is never removed.
//
// A lock keeps others out only while the path names the locked file: once
// someone deletes or replaces the file, a second agent creates a new one and
// locks that. So the lock is taken only when, after the lock, the path still
// names the file, and CheckProcessLock (at each check-in) takes it again
// when the file has gone.
//
// The lock is a value its taker holds (the agent's start-up, for the life
// of the process):
//
//   auto lock = std::make_shared<runtime::ProcessLock>();
//   if (Error err = runtime::LockProcess(dir, name, *lock)) ...
//   ... at each check-in: runtime::CheckProcessLock(*lock);
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "core/error.h"
#include "core/mutex.h"

namespace ox::runtime {

class ProcessLock;

namespace internal {
Error LockPath(const std::string& path, const std::function<void()>& after_open,
               ProcessLock& lock);
}  // namespace internal

// One lock file held: the descriptor that holds the lock, and the file it
// names. Empty until LockProcess fills it; destroying it releases the lock.
class ProcessLock {
 public:
  ProcessLock() = default;
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  friend void CheckProcessLock(ProcessLock& lock);
  friend Error internal::LockPath(const std::string& path,
                                  const std::function<void()>& after_open,
                                  ProcessLock& lock);

  Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  int fd_ GUARDED_BY(mu_) = -1;
  dev_t dev_ GUARDED_BY(mu_) = 0;
  ino_t ino_ GUARDED_BY(mu_) = 0;
  // Warned about; cleared once it is taken again.
  bool lost_ GUARDED_BY(mu_) = false;
};

// Creates `dir` (mode 0755, with parents), opens or creates `dir/name`
// read-only with mode 0400 and takes the lock without waiting, into `lock`
// (which gives back any lock it held before). A directory
// that cannot be created is fatal (exit code 1); an unopenable file or a lock
// held elsewhere is returned as an error. The file is opened without
// following a symbolic link and without waiting, and must be a regular file.
// The descriptor is kept open on purpose: closing it would release the lock.
Error LockProcess(const std::string& dir, const std::string& name,
                  ProcessLock& lock);

// When the path of `lock` no longer names the locked file (deleted, or
// replaced by another), creates and locks the file again. The first time it
// finds the lock lost it warns, naming the file and, when the lock cannot be
// taken again, why; it retries at every later call without a word until the
// lock is back. An empty lock has nothing to check.
void CheckProcessLock(ProcessLock& lock);

// Tries to take an exclusive flock on an open descriptor without waiting.
Error LockFileNoBlock(int fd);

// True when an error of LockProcess or LockFileNoBlock means that another
// process holds the lock; false for any other reason (a file that cannot
// be opened or created, a file system without locks).
bool HeldElsewhere(const Error& err);

// True when the family's supervisor started this process
// ("__OX_SUPERVISOR" set to a non-empty value). The first call logs the
// answer at DEBUG.
bool IsSupervisorChild();

namespace internal {

// LockProcess's open-and-lock of `path` into `lock`, with `after_open` run
// between the open and the lock of each attempt (a test deletes the file
// there).
Error LockPath(const std::string& path, const std::function<void()>& after_open,
               ProcessLock& lock);

}  // namespace internal

}  // namespace ox::runtime
