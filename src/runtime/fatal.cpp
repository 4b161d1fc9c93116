#include "runtime/fatal.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "core/exit.h"
#include "core/signal_mask.h"
#include "core/stacktrace.h"
#include "log/logger.h"
#include "runtime/throw_trace.h"

namespace ox::runtime {
namespace {

constexpr auto kSafetyDelay = std::chrono::seconds(5);
constexpr int kPanicExitCode = 125;

[[noreturn]] void PanicWithStack(std::string_view what,
                                 const std::string& stack,
                                 const std::source_location& loc) {
  StartSafetyExit(kPanicExitCode);
  // The stack trace ends with a line end already.
  LogFatal(fmt::format("PANIC: {} {}", what, stack), loc);
  ExitNow(kPanicExitCode);
}

}  // namespace

void StartSafetyExit(int code) {
  ScopedStopSignalsBlocked blocked;  // the thread inherits the mask
  std::thread([code] {
    std::this_thread::sleep_for(kSafetyDelay);
    std::_Exit(code);
  }).detach();
}

void LogFatal(std::string_view text, const std::source_location& loc) {
  if (log::Level() == log::kDisabled) return;
  log::Output(fmt::format("[{}] pid[{}] {}", log::LevelName(log::kFatal),
                          ::getpid(), text),
              loc);
}

void FatalExit(ExitCode code, std::string text) {
  StartSafetyExit(code.code);
  LogFatal(text, code.loc);
  ExitNow(code.code);
}

std::string StackTrace() {
  void* pcs[kMaxStackFrames];
  int n = CaptureStack(pcs, kMaxStackFrames, 1);
  return FormatStack({pcs, size_t(n)});
}

std::string ExceptionStackTrace(const std::exception* e) {
  std::string stack;
  const void* object = e ? dynamic_cast<const void*>(e) : nullptr;
  if (ThrownStack(object, &stack)) return stack;
  return StackTrace();
}

void Panic(std::string_view what, const std::source_location& loc) {
  PanicWithStack(what, StackTrace(), loc);
}

void PanicOnException(const std::exception* e,
                      const std::source_location& loc) {
  PanicWithStack(e ? e->what() : "unknown exception", ExceptionStackTrace(e),
                 loc);
}

void InstallCrashGuard() {
  // Loaded now rather than while the process is failing.
  WarmUpStackCapture();
  std::set_terminate([] {
    const auto loc = std::source_location::current();
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        PanicOnException(&e, loc);
      } catch (...) {
        PanicOnException(nullptr, loc);
      }
    }
    Panic("terminate called", loc);
  });
}

}  // namespace ox::runtime
