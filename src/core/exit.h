// Ending the process while other threads may still run.
//
// Every failing exit is a FatalExit: the caller's last line is written
// under a 5-second safety exit, so an output that blocks (a stuck log file,
// system log or pipe) cannot keep the process alive, and then the process
// ends at once. The agent's forms of it, each with its own line:
//   log::Fatal*(...)              exit code 1, the logger's tagged line
//   runtime::Fatalln(code, ...)   the caller's code, "[FATAL] pid[N] ..."
//   log::Panic(what)              exit code 125, "PANIC:" and the stack
#pragma once

#include <utility>

namespace ox {

// Flushes stdio and ends the process with `code` at once. Static
// destructors do not run: other threads may still be using that data.
[[noreturn]] void ExitNow(int code);

// Ends the process with `code` 5 seconds from now, whatever the caller is
// doing by then: the guard around a last write that may block.
void StartSafetyExit(int code);

// Starts the safety exit, runs `write_last_line` and ends the process with
// `code`. No clean-up runs.
template <typename WriteLastLine>
[[noreturn]] void FatalExit(int code, WriteLastLine&& write_last_line) {
  StartSafetyExit(code);
  std::forward<WriteLastLine>(write_last_line)();
  ExitNow(code);
}

}  // namespace ox
