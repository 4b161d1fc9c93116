// Hooks by which Mutex and CondVar report lock contention and waiting to a
// profiler. Off (the default) they cost one load and one predictable branch
// per lock or wait; a profiler switches them on by setting a rate and a
// recorder.
#pragma once

#include <atomic>
#include <cstdint>

namespace ox::contention {

// Called with the time waited, on the waiting thread (so it can take the
// thread's stack).
using Recorder = void (*)(int64_t nanos);

// Waits on a CondVar are recorded when this is above 0: every wait of at
// least `rate` nanoseconds, shorter ones with probability nanos/rate.
inline std::atomic<int64_t> block_rate{0};
// One contended Mutex::Lock in `mutex_fraction` is recorded; 0 is off.
inline std::atomic<int> mutex_fraction{0};

inline std::atomic<Recorder> block_recorder{nullptr};
inline std::atomic<Recorder> mutex_recorder{nullptr};

inline bool BlockOn() {
  return __builtin_expect(block_rate.load(std::memory_order_relaxed) > 0, 0);
}
inline bool MutexOn() {
  return __builtin_expect(mutex_fraction.load(std::memory_order_relaxed) > 0,
                          0);
}

// The slow paths, taken only when switched on.
void RecordBlock(int64_t nanos);
void RecordMutex(int64_t nanos);

}  // namespace ox::contention
