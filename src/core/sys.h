// Small process-level helpers shared by every module: system error texts as
// the agent's messages spell them, and ending the process without running
// static destructors.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ox {

// The C library's text for errno `err` with the first letter in lower case
// unless the first word is an acronym: "no such file or directory".
std::string ErrnoText(int err);

// "<op> <path>: <errno text>", as "open /var/log/x.log: permission denied".
Error PathError(std::string_view op, std::string_view path, int err);

// The whole content of a file. A missing file (or a missing directory on
// the way) is an error of kind kNotFound; texts read "open <path>: ...".
Result<std::string> ReadFileText(const std::string& path);

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread. Every
// background thread calls it first, so that once the agent's signal thread
// runs, it alone takes those signals with sigwait.
void BlockStopSignals();

// Flushes stdio and ends the process with `code` at once. Static
// destructors do not run: other threads may still be using that data.
[[noreturn]] void ExitNow(int code);

}  // namespace ox
