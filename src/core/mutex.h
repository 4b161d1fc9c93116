// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// clang thread-safety annotations, so that `clang -Wthread-safety` can check
// which fields a lock guards. Under g++ the annotations expand to nothing.
//
//   class Counter {
//    public:
//     void Add(int n) EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       total_ += n;
//       changed_.NotifyAll();
//     }
//     // Waits until the total reaches `n`; false when `deadline` passed first.
//     bool WaitFor(int n, std::chrono::steady_clock::time_point deadline) {
//       MutexLock lock(mu_);
//       while (total_ < n) {
//         if (!changed_.WaitUntil(lock, deadline)) return total_ >= n;
//       }
//       return true;
//     }
//    private:
//     Mutex mu_;
//     CondVar changed_;
//     int total_ GUARDED_BY(mu_) = 0;
//   };
//
// CondVar waits take the MutexLock that holds the mutex; callers re-check
// their condition in a loop, since wake-ups may be spurious. A timed wait that
// reports the deadline may still find the condition true: check it once more
// before giving up (as above), or a notification that raced the deadline is
// lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/contention.h"

#if defined(__clang__)
#define OX_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define OX_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) OX_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY OX_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) OX_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) OX_THREAD_ANNOTATION_(pt_guarded_by(x))
#define REQUIRES(...) OX_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OX_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OX_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  OX_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OX_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) OX_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OX_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS \
  OX_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace ox {

class CondVar;

// A plain (non-recursive) mutex. Prefer MutexLock to Lock/Unlock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    if (contention::MutexOn()) {
      LockMeasured();
      return;
    }
    mu_.lock();
  }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  // Contention profiling: an uncontended lock records nothing.
  void LockMeasured() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_.try_lock()) return;
    const auto start = std::chrono::steady_clock::now();
    mu_.lock();
    contention::RecordMutex(Since(start));
  }
  static int64_t Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now() - t)
        .count();
  }
  std::mutex mu_;
};

// Holds a Mutex for the lifetime of the object.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  Mutex& mu_;
};

// A condition variable used with a MutexLock. Notifying with or without the
// mutex held are both fine; notifying under it is the simpler habit.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases the lock's mutex, waits for a notification (or a spurious
  // wake-up) and takes the mutex again before returning.
  void Wait(MutexLock& lock) {
    std::unique_lock<std::mutex> ul(lock.mu_.mu_, std::adopt_lock);
    if (contention::BlockOn()) {
      const auto start = std::chrono::steady_clock::now();
      cv_.wait(ul);
      contention::RecordBlock(Mutex::Since(start));
    } else {
      cv_.wait(ul);
    }
    ul.release();  // the MutexLock still owns the mutex
  }

  // As Wait, but gives up at `deadline`: returns false when the deadline has
  // passed (the mutex is held again either way).
  template <typename Clock, typename Duration>
  bool WaitUntil(MutexLock& lock,
                 std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> ul(lock.mu_.mu_, std::adopt_lock);
    const bool on = contention::BlockOn();
    const auto start = on ? std::chrono::steady_clock::now()
                          : std::chrono::steady_clock::time_point{};
    const bool in_time =
        cv_.wait_until(ul, deadline) == std::cv_status::no_timeout;
    if (on) contention::RecordBlock(Mutex::Since(start));
    ul.release();
    return in_time;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace ox
