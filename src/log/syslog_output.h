// The local system log as a destination of the logger.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ox::log {

// Where the local system log listens: "/dev/log" on Linux, "/var/run/log" on
// FreeBSD.
const char* SyslogSocketPath();

// Connects to the Unix socket at `path` (datagram, else stream) and closes it
// again. openlog(3) cannot report failure, so this probe is how an
// unreachable system log is noticed.
Error ProbeSyslogSocket(const std::string& path);

// Probes the system log at `socket_path`, then opens the process's
// connection with the tag `tag` and the process id. The returned function
// sends one line (a trailing line end is dropped) at informational priority.
Result<std::function<void(std::string_view)>> OpenSyslog(
    const std::string& tag, const std::string& socket_path);

}  // namespace ox::log
