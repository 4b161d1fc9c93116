// Fatal exits with a chosen exit code, and the crash guard of the main task.
//
// Unlike the logger's own Fatal* (always exit code 1), these end the process
// with the caller's code and never hang on a stuck log: a safety thread ends
// the process after 5 seconds whatever the write is doing.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace ox::runtime {

// Ends the process with `code` 5 seconds from now, whatever the caller is
// doing by then: the guard around a last log line that may block on a stuck
// log file or system log.
void StartSafetyExit(int code);

// Writes "[FATAL] pid[N] text" to the log output unless the level is 0.
// At level SOURCE the line names `loc`, the place that decided to end.
void LogFatal(std::string_view text, const std::source_location& loc =
                                         std::source_location::current());

// An exit code with the place of the call that passes it: the fatal helpers
// take it first, so that their lines name their caller.
struct ExitCode {
  ExitCode(int c, std::source_location l = std::source_location::current())
      : code(c), loc(l) {}
  int code;
  std::source_location loc;
};

// Writes the fatal line and ends the process with `code`.
[[noreturn]] void FatalExit(ExitCode code, std::string text);

// Operands joined by single blanks, as the logger's Fatalln, but ending
// the process with `code`.
template <typename... Args>
[[noreturn]] void Fatalln(ExitCode code, const Args&... args) {
  FatalExit(code, log::Sprintln(args...));
}

// The crash guard: after this, an exception escaping the main task or a call
// to std::terminate logs "PANIC: <what> <stack trace>" and ends the process
// with code 125. For an exception, the stack is the one where it was
// thrown. The main task calls it first thing and wraps its body in
// CatchPanic().
void InstallCrashGuard();
// With the current stack.
[[noreturn]] void Panic(
    std::string_view what,
    const std::source_location& loc = std::source_location::current());
// With the stack where `e` was thrown (the latest throw for a null `e`),
// else the current one. Called while the exception is being handled.
[[noreturn]] void PanicOnException(const std::exception* e,
                                   const std::source_location& loc);

// Runs `body` with the crash guard around it.
template <typename F>
void CatchPanic(F&& body,
                std::source_location loc = std::source_location::current()) {
  try {
    body();
  } catch (const std::exception& e) {
    PanicOnException(&e, loc);
  } catch (...) {
    PanicOnException(nullptr, loc);
  }
}

// The current thread's stack as text, one frame per line.
std::string StackTrace();

// The stack where `e` was thrown on this thread, for reports made while it
// is handled; the current stack when that was not recorded.
std::string ExceptionStackTrace(const std::exception* e);

}  // namespace ox::runtime
