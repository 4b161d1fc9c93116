/*
 * Formats fatal messages into one tagged log line. The panic functions wrap that logging in a
 * callback for FatalExit, which gets kPanicExitCode.
 */
#include "log/fatal.h"

#include <fmt/format.h>
#include <unistd.h>

#include "core/exit.h"
#include "core/stacktrace.h"
#include "log/logger.h"

namespace ox::log {

void LogFatal(std::string_view text, const std::source_location& loc) {
  if (Level() == kDisabled) return;
  Output(fmt::format("[{}] pid[{}] {}", LevelName(kFatal), ::getpid(), text),
         loc);
}

void Panic(std::string_view what, const std::source_location& loc) {
  // The stack is taken here, in the panicking thread, before FatalExit is entered.
  PanicWithStack(what, CurrentStack(), loc);
}

void PanicWithStack(std::string_view what, std::string_view stack,
                    const std::source_location& loc) {
  FatalExit(kPanicExitCode, [&] {
    // The stack trace ends with a line end already.
    LogFatal(fmt::format("PANIC: {} {}", what, stack), loc);
  });
}

}  // namespace ox::log
