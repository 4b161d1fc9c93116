// Ending the process while other threads may still run.
#pragma once

namespace ox {

// Flushes stdio and ends the process with `code` at once. Static
// destructors do not run: other threads may still be using that data.
[[noreturn]] void ExitNow(int code);

}  // namespace ox
