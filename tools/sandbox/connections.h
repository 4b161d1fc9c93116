// The sandbox's own accepted connections, found by their ports: httplib
// does not hand handlers their socket, and faults that close a connection
// or write raw bytes to it need one.
#pragma once

#include <string_view>

namespace ox::sandbox {

// Shuts the connections of the server on `local_port` down (only the one
// from `remote_port` when that is not 0): the client sees them end without
// a byte more, and httplib's own reply, if any, fails to go out.
void ShutDownConnections(int local_port, int remote_port);

// The descriptor of the one connection between the two ports; -1 when
// there is none.
int ConnectionFd(int local_port, int remote_port);

// Writes all of `bytes` to `fd`; false when the peer went away.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace ox::sandbox
