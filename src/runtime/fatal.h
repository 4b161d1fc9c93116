// Fatal exits with a chosen exit code, and the crash guard of the main task.
//
// Unlike the logger's own Fatal* (always exit code 1), these end the process
// with the caller's code and never hang on a stuck log: a safety thread ends
// the process after 5 seconds whatever the write is doing.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace ox::runtime {

// Writes "[FATAL] pid[N] text" to the log output unless the level is 0.
void LogFatal(std::string_view text);

// Writes the fatal line and ends the process with `code`.
[[noreturn]] void FatalExit(int code, std::string text);

// Operands joined by single blanks, as the logger's Fatalln, but ending
// the process with `code`.
template <typename... Args>
[[noreturn]] void Fatalln(int code, const Args&... args) {
  FatalExit(code, log::Sprintln(args...));
}

// The crash guard: after this, an exception escaping the main task or a call
// to std::terminate logs "PANIC: <what> <stack trace>" and ends the process
// with code 125. The main task calls it first thing and wraps its body in
// CatchPanic().
void InstallCrashGuard();
[[noreturn]] void Panic(std::string_view what);

// Runs `body` with the crash guard around it.
template <typename F>
void CatchPanic(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Panic(e.what());
  } catch (...) {
    Panic("unknown exception");
  }
}

// The current thread's stack as text, one frame per line.
std::string StackTrace();

}  // namespace ox::runtime
