#include "runtime/fatal.h"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "core/sys.h"
#include "log/logger.h"

namespace ox::runtime {
namespace {

constexpr auto kSafetyDelay = std::chrono::seconds(5);
constexpr int kPanicExitCode = 125;

// Ends the process after kSafetyDelay even if the caller is stuck writing
// to a blocked log file or system log.
void StartSafetyExit(int code) {
  std::thread([code] {
    BlockStopSignals();
    std::this_thread::sleep_for(kSafetyDelay);
    std::_Exit(code);
  }).detach();
}

}  // namespace

void LogFatal(std::string_view text) {
  if (log::Level() == log::kDisabled) return;
  log::Output(fmt::format("[{}] pid[{}] {}", log::LevelName(log::kFatal),
                          ::getpid(), text));
}

void FatalExit(int code, std::string text) {
  StartSafetyExit(code);
  LogFatal(text);
  ExitNow(code);
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

void Panic(std::string_view what) {
  StartSafetyExit(kPanicExitCode);
  // The stack trace ends with a line end already.
  LogFatal(fmt::format("PANIC: {} {}", what, StackTrace()));
  ExitNow(kPanicExitCode);
}

void InstallCrashGuard() {
  std::set_terminate([] {
    std::string what = "terminate called";
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
    }
    Panic(what);
  });
}

}  // namespace ox::runtime
