#include "runtime/signals.h"

#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "core/chan.h"
#include "core/exit.h"
#include "core/signal_mask.h"
#include "core/thread.h"
#include "log/logger.h"
#include "runtime/fatal.h"

namespace ox::runtime {
namespace {

// The core layer's process-wide state. Never destroyed: the signal thread
// and SelfInterrupt callers use it until the process ends.
struct SignalCore {
  Mutex mu;
  // Absent until HandleStandardSignals creates it.
  std::shared_ptr<Chan<int>> queue GUARDED_BY(mu);
};

SignalCore& Core() {
  static SignalCore* core = new SignalCore;
  return *core;
}

// Takes the stop signals for the whole process. A signal that finds the
// queue full is dropped: the exit is under way already.
void SignalThread(std::shared_ptr<Chan<int>> queue) {
  const sigset_t stop = StopSignals();
  // A daemon started with a stop signal ignored (nohup, "cmd &" from sh)
  // would never see it on FreeBSD, which discards ignored signals even
  // while they are blocked. Every thread blocks them, so the default action
  // never runs: sigwait takes them.
  for (int s : {SIGHUP, SIGINT, SIGTERM}) std::signal(s, SIG_DFL);
  for (;;) {
    int sig = 0;
    if (sigwait(&stop, &sig) == 0) queue->TrySend(sig);
  }
}

// What the event and clean-up tasks share with the handler. Owned jointly,
// since a task cut off by the time limit outlives the handler's wait.
struct ExitRun {
  StageMarker stage;
  Done event_done;
  Done cleanup_done;
  // Written by the clean-up task before it closes cleanup_done, read by the
  // handler only after seeing it closed.
  bool clean = false;
  bool panicked = false;
};

void RunCleanup(const std::shared_ptr<ExitRun>& run, const CleanupFn& cleanup) {
  try {
    run->clean = cleanup(run->stage);
  } catch (const std::exception& e) {
    run->panicked = true;
    log::Printf("EXIT CLEANUP PANIC: {}\n{}", e.what(),
                ExceptionStackTrace(&e));
  } catch (...) {
    run->panicked = true;
    log::Printf("EXIT CLEANUP PANIC: {}\n{}", "unknown exception",
                ExceptionStackTrace(nullptr));
  }
}

class ExitHandler {
 public:
  ExitHandler(EventSender send_event, std::string name, std::string version,
              CleanupFn cleanup, ExitOptions options)
      : send_event_(std::move(send_event)),
        name_(std::move(name)),
        version_(std::move(version)),
        cleanup_(std::move(cleanup)),
        limit_(options.limit),
        real_exit_(!options.exit),
        exit_(options.exit ? std::move(options.exit)
                           : [](int code) { ExitNow(code); }) {}

  void Handle(int sig) {
    if (started_.exchange(true)) return;
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    const std::string sig_text = SignalText(sig);
    auto run = std::make_shared<ExitRun>();

    StartThread("exit-event", [run, send = send_event_,
                               message = fmt::format(
                                   "{} {} stopped: signal received ({})", name_,
                                   version_, sig_text)] {
      send(message);
      run->event_done.Close();
    }).detach();
    StartThread("exit-cleanup", [run, cleanup = cleanup_] {
      RunCleanup(run, cleanup);
      run->cleanup_done.Close();
    }).detach();

    std::string event_mark = "[event:timeout]";
    std::string extra_mark;
    Done* event = &run->event_done;
    Done* cleanup = &run->cleanup_done;
    while (event != nullptr || cleanup != nullptr) {
      switch (Select({event, cleanup}, deadline)) {
        case 0:
          event_mark = "[event:sent]";
          event = nullptr;
          break;
        case 1:
          cleanup = nullptr;
          extra_mark = run->panicked ? "[extra:panic]"
                       : run->clean  ? "[extra:clean]"
                                     : "[extra:dirty]";
          break;
        default:
          if (cleanup != nullptr) {
            extra_mark = "[extra:timeout:" + run->stage.Text() + "]";
          }
          event = cleanup = nullptr;
          break;
      }
    }

    if (real_exit_) {
      // A log output that blocks (a stuck file system or system log) must
      // not keep the process alive: the exit line gets 5 seconds.
      StartSafetyExit(0);
    }
    log::Println(name_, "version", version_, "exiting on", sig_text, event_mark,
                 extra_mark);
    exit_(0);
  }

 private:
  const EventSender send_event_;
  const std::string name_;
  const std::string version_;
  const CleanupFn cleanup_;
  const std::chrono::nanoseconds limit_;
  const bool real_exit_;
  const std::function<void(int)> exit_;
  std::atomic<bool> started_{false};
};

}  // namespace

void HandleStandardSignals(SignalHandler handler) {
  BlockStopSignals();
  std::shared_ptr<Chan<int>> queue;
  {
    SignalCore& core = Core();
    MutexLock lock(core.mu);
    if (!core.queue) {
      core.queue = MakeChan<int>(1);
      queue = core.queue;
    }
  }
  if (!queue) log::Panic("HandleStandardSignals called twice");
  StartThread("signals", [queue] { SignalThread(queue); }).detach();
  // Nothing closes the queue, so this serves until the process ends.
  for (;;) {
    if (auto sig = queue->Recv()) handler(*sig);
  }
}

bool SelfInterrupt() {
  SignalCore& core = Core();
  MutexLock lock(core.mu);
  return core.queue != nullptr && core.queue->TrySend(SIGINT);
}

std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

void StageMarker::Set(std::string text) {
  MutexLock lock(mu_);
  describe_ = [text = std::move(text)] { return text; };
}

void StageMarker::Set(std::function<std::string()> describe) {
  MutexLock lock(mu_);
  describe_ = std::move(describe);
}

void StageMarker::Set(const std::shared_ptr<Ticker>& /*ticker*/) {
  Set(std::string("ticker"));
}

std::string StageMarker::Text() const {
  std::function<std::string()> describe;
  {
    MutexLock lock(mu_);
    describe = describe_;
  }
  if (!describe) return "<nil>";
  try {
    return describe();
  } catch (...) {
    return "panic";
  }
}

SignalHandler MakeExitHandler(EventSender send_event, std::string name,
                              std::string version, CleanupFn cleanup,
                              ExitOptions options) {
  auto handler = std::make_shared<ExitHandler>(
      std::move(send_event), std::move(name), std::move(version),
      std::move(cleanup), std::move(options));
  return [handler](int sig) { handler->Handle(sig); };
}

void HandleStandardSignals(EventSender send_event, std::string name,
                           std::string version, CleanupFn cleanup,
                           ExitOptions options) {
  HandleStandardSignals(MakeExitHandler(std::move(send_event), std::move(name),
                                        std::move(version), std::move(cleanup),
                                        std::move(options)));
}

}  // namespace ox::runtime
