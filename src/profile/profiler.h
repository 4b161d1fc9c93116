// The agent's own runtime profiler: CPU sampling, heap sampling, thread
// stacks, thread-creation stacks, blocking and lock contention, each
// written as one gzip-compressed profile.proto profile (pprof.h).
//
//   std::string buf;
//   if (Error err = StartCPUProfile(&buf)) ...
//   std::this_thread::sleep_for(30s);
//   StopCPUProfile();                      // buf now holds the profile
//   WriteNamedProfile("goroutine", buf);   // or heap, threadcreate, block,
//                                          // mutex
//
// The settings are process-wide because what they steer is: the profiling
// signal and timer, and the allocator hooks. With every rate at 0 (the
// default) nothing samples: no timer, no signal handler, no extra thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ox::profile {

// CPU: SIGPROF at 100 Hz of process CPU time; each tick records the stack of
// the thread it interrupted. One profile at a time. StopCPUProfile writes
// the profile into the buffer given to StartCPUProfile; it does nothing
// when no profile runs.
Error StartCPUProfile(std::string* out);
void StopCPUProfile();
// Whether a CPU profile runs.
bool CPUProfiling();

// Appends the snapshot of "heap", "goroutine" (every thread's current
// stack), "threadcreate", "block" or "mutex" to `out`.
Error WriteNamedProfile(std::string_view name, std::string& out);

// Heap: one sample per `rate` bytes allocated on average; 0 is off.
// Returns the previous rate.
int SetMemProfileRate(int rate);
int MemProfileRate();
// Blocking: waits of at least `rate` nanoseconds are all recorded, shorter
// ones in proportion; 0 is off.
void SetBlockProfileRate(int rate);
// Contention: one contended lock in `fraction` is recorded; 0 is off.
void SetMutexProfileFraction(int fraction);

}  // namespace ox::profile
