// StartThread: the one way the agent starts its threads. Each new thread
// carries a name (visible to ps, debuggers and profiles) and the stack that
// created it is remembered, so a thread-creation profile can show who
// started which thread. Threads start with the stop signals blocked: only
// the agent's signal thread takes them, and a signal arriving while a thread
// is being born must not end the process by its default action.
//
//   std::thread t = StartThread("ticker", [this] { Run(); });
#pragma once

#include <pthread.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/signal_mask.h"
#include "core/stacktrace.h"

namespace ox {

// One recorded creation: the creating stack, innermost first, and the name
// given to the thread.
struct ThreadCreation {
  std::vector<void*> stack;
  std::string name;
};

// Remembers the calling thread's stack as the creator of thread `name`.
// The record is bounded: past a few thousand creations only the count grows.
void RecordThreadCreation(std::string_view name);

// The creations recorded so far, oldest first.
std::vector<ThreadCreation> ThreadCreations();

// Names the calling thread (the system keeps the first 15 bytes).
void SetThreadName(const std::string& name);

template <typename F>
std::thread StartThread(std::string name, F&& body) {
  RecordThreadCreation(name);
  ScopedStopSignalsBlocked blocked;
  return std::thread(
      [name = std::move(name), body = std::forward<F>(body)]() mutable {
        SetThreadName(name);
        body();
      });
}

}  // namespace ox
