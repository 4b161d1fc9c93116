// The agent's start-up sequence on the main thread.
#pragma once

namespace ox::agent {

// Runs the start-up sequence and then waits; never returns. The process ends
// through a signal, a fatal start-up exit or the crash guard.
[[noreturn]] void Run();

}  // namespace ox::agent
