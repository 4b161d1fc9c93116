// Fatal lines of the whole process and Panic, the loud stop for what
// cannot happen. Any module above the logger may use them; the exits
// themselves are FatalExit's (core/exit.h).
//
//   if (network != "udp" && network != "tcp") {
//     log::Panic(fmt::format("unsupported network type: {}", network));
//   }
#pragma once

#include <source_location>
#include <string_view>

namespace ox::log {

// The exit code of Panic and of the main task's crash guard.
inline constexpr int kPanicExitCode = 125;

// Writes "[FATAL] pid[N] text" to the log output unless the level is
// DISABLED, whatever the level otherwise (the logger's own Fatal* follow
// the level's tag instead). At level SOURCE the line names `loc`, the place
// that decided to end.
void LogFatal(std::string_view text, const std::source_location& loc =
                                         std::source_location::current());

// Logs "PANIC: <what> <stack>" as a fatal line and ends the process with
// kPanicExitCode, from any thread. For faults of the program itself, never
// for bad input or a failing peer.
[[noreturn]] void Panic(
    std::string_view what,
    const std::source_location& loc = std::source_location::current());

// As Panic, with `stack` (formatted, ending with a line end) in place of
// the current one: the crash guard's report of an exception.
[[noreturn]] void PanicWithStack(std::string_view what, std::string_view stack,
                                 const std::source_location& loc);

}  // namespace ox::log
