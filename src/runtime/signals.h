// Signals and the orderly exit.
//
// Two layers. The core layer owns the process's signal queue: one signal
// thread takes SIGHUP, SIGINT and SIGTERM with sigwait and puts them into a
// queue of capacity one, and the calling task hands them to a handler one at
// a time. SelfInterrupt lets any task ask for the same orderly exit.
//
// The agent layer's handler runs the shutdown event and the clean-up
// routine side by side under one time limit, writes one exit line saying how
// both went, and ends the process with code 0:
//
//   ox-rivur-izodida version 1.0.0 exiting on terminated [event:sent]
//   [extra:clean]
//
// Wiring, in the agent's main task:
//
//   BlockStopSignals();  // every thread started later inherits it
//   ...
//   StartThread("exit-handler", [&] {
//     runtime::HandleStandardSignals(
//         [&](const std::string& message) {
//           checkin.SendShutdownEvent(client, host_id, message);
//         },
//         kName, kVersion, [&](runtime::StageMarker& stage) {
//           stage.Set(one_sec);  // the ticker
//           one_sec->Stop();
//           one_sec->FinishCh().Wait();
//           ...
//           stage.Set("sendToAggrExited");
//           ...
//           return true;
//         });
//   }).detach();
//
// REQUIRES: SIGHUP, SIGINT and SIGTERM are blocked in every thread of the
// process (ox::BlockStopSignals), or a signal may hit a thread that does not
// block it and end the process by its default action. A signal sent before
// the signal thread runs stays pending and is taken as soon as it does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/mutex.h"
#include "core/ticker.h"

namespace ox::runtime {

// ---- Core layer ----

// Called with each signal taken from the signal queue.
using SignalHandler = std::function<void(int sig)>;

// Creates the signal queue, starts the signal thread, then serves the queue
// on the calling thread forever: `handler` is called once per signal, one
// signal at a time. While the handler runs, one more signal waits in the
// queue and any further ones are dropped. A second call in the same process
// is a programming error: it panics with "HandleStandardSignals called
// twice" (exit code 125).
[[noreturn]] void HandleStandardSignals(SignalHandler handler);

// Puts SIGINT into the signal queue without waiting. False when the queue is
// full or HandleStandardSignals has not created it yet. Any thread.
bool SelfInterrupt();

// The platform's description of a signal: "hangup", "interrupt",
// "terminated"; "signal N" for others.
std::string SignalText(int sig);

// ---- Agent layer ----

// A thread-safe slot the clean-up routine writes what it is waiting on, so
// that the exit line can name the step that overran the time limit. It holds
// nothing, a text, or an object that describes itself on demand.
class StageMarker {
 public:
  StageMarker() = default;
  StageMarker(const StageMarker&) = delete;
  StageMarker& operator=(const StageMarker&) = delete;

  // A text, shown as it is.
  void Set(std::string text) EXCLUDES(mu_);
  // An object, shown as what `describe` returns when the exit line is
  // written. `describe` may throw (the text is then "panic") but must not
  // block: it runs on the exit path after the time limit.
  void Set(std::function<std::string()> describe) EXCLUDES(mu_);
  // The shared ticker, shown as "ticker". It is not asked for anything:
  // a ticker stuck under its lock must not hold up the exit line.
  void Set(const std::shared_ptr<Ticker>& ticker) EXCLUDES(mu_);

  // The content as text: "<nil>" when empty, "panic" when describing it
  // threw.
  std::string Text() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::function<std::string()> describe_ GUARDED_BY(mu_);
};

// Posts the shutdown event with the given message. The agent binds the API
// client and host id: [&](auto& m) { SendShutdownEvent(client, id, m); }.
using EventSender = std::function<void(const std::string& message)>;

// The clean-up routine: writes its stage into the marker and returns true
// when the clean-up finished.
using CleanupFn = std::function<bool(StageMarker& stage)>;

// The whole exit, signal to exit line, takes at most this long.
inline constexpr std::chrono::milliseconds kExitTimeLimit{5500};

struct ExitOptions {
  // Time allowed to the shutdown event and the clean-up together.
  std::chrono::nanoseconds limit = kExitTimeLimit;
  // Ends the process with the given code; empty means ox::ExitNow. Tests
  // pass one that records the code and returns.
  std::function<void(int code)> exit;
};

// The agent's exit handler. On its first call, with signal s: starts the
// event task (sends "<name> <version> stopped: signal received (<text of
// s>)") and the clean-up task (calls `cleanup` with a fresh StageMarker)
// on threads of their own, waits for both or for the time limit, logs at
// INFO
//   <name> version <version> exiting on <text of s> <event mark> <extra mark>
// and calls the exit function with 0. Event mark: "[event:sent]" once the
// sender returned (whatever became of the event), else "[event:timeout]".
// Extra mark: "[extra:clean]", "[extra:dirty]" (cleanup returned false),
// "[extra:panic]" (an exception escaped it; logged at INFO as "EXIT CLEANUP
// PANIC: <what>\n<stack>"), or "[extra:timeout:<marker text>]". A task still
// running at the exit is cut off by the process ending; its thread is
// detached. Every later call returns at once without doing anything, so a
// second signal during the exit changes nothing.
SignalHandler MakeExitHandler(EventSender send_event, std::string name,
                              std::string version, CleanupFn cleanup,
                              ExitOptions options = {});

// The agent layer: the core HandleStandardSignals with MakeExitHandler's
// handler. Never returns; the agent starts it on a thread of its own.
[[noreturn]] void HandleStandardSignals(EventSender send_event,
                                        std::string name, std::string version,
                                        CleanupFn cleanup,
                                        ExitOptions options = {});

}  // namespace ox::runtime
