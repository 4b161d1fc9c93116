// The fatal exit with a chosen exit code, and the crash guard of the main
// task. Both end the process through FatalExit (core/exit.h), so a stuck
// log cannot keep it alive: a safety thread ends it 5 seconds on.
#pragma once

#include <exception>
#include <source_location>
#include <string>

#include "core/exit.h"
#include "log/fatal.h"
#include "log/logger.h"

namespace ox::runtime {

// An exit code with the place of the call that passes it: Fatalln takes it
// first, so that its line names its caller.
struct ExitCode {
  ExitCode(int c, std::source_location l = std::source_location::current())
      : code(c), loc(l) {}
  int code;
  std::source_location loc;
};

// Writes "[FATAL] pid[N] " and the operands joined by single blanks (as
// the logger's Fatalln, nothing at level DISABLED) and ends the process with
// `code`.
template <typename... Args>
[[noreturn]] void Fatalln(ExitCode code, const Args&... args) {
  const std::string text = log::Sprintln(args...);
  FatalExit(code.code, [&] { log::LogFatal(text, code.loc); });
}

// The crash guard: after this, an exception escaping the main task or a call
// to std::terminate logs "PANIC: <what> <stack trace>" and ends the process
// with code 125. For an exception, the stack is the one where it was
// thrown. The main task calls it first thing and wraps its body in
// CatchPanic().
void InstallCrashGuard();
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

// The stack where `e` was thrown on this thread, for reports made while it
// is handled; the current stack when that was not recorded.
std::string ExceptionStackTrace(const std::exception* e);

}  // namespace ox::runtime
