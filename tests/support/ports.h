// Loopback ports for tests that start real peers (proxies, the sandbox as
// a program) which want a port number rather than a socket, or that need a
// port where nothing listens.
#pragma once

#include <chrono>

namespace ox::testsupport {

// A 127.0.0.1 port that was free a moment ago (nothing listens on it until
// someone binds it again); 0 when no socket could be had.
int FreePort();

// Waits until something accepts connections on 127.0.0.1:`port`.
bool WaitForPort(int port,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace ox::testsupport
