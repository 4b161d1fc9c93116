// Blocking connections with deadlines, and the dialers that open them.
//
// Every connection is a socket the agent owns; reads and writes wait with
// poll() until data moves or the deadline passes. TLS and tunnels are
// layered on top as further Conn objects that own the one below.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/error.h"

namespace ox::net {

// Deadlines of reads, writes and dials (ox::Deadline: absent = wait
// forever) are steady-clock instants, since they bound poll() on sockets.
using ox::Deadline;

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to n bytes; 0 at end of stream. A passed deadline gives an
  // error of kind kTimeout whose text contains "i/o timeout".
  virtual Result<size_t> Read(char* buf, size_t n, Deadline deadline) = 0;
  // Writes all of `data` or fails.
  virtual Error Write(std::string_view data, Deadline deadline) = 0;
  virtual void Close() = 0;
  // The socket underneath (for poll and for TLS on top of it).
  virtual int Fd() const = 0;
  // True when the peer has closed the connection or sent unexpected bytes
  // while the connection sat idle in a pool (readable without a request).
  virtual bool IdleBroken() const;
  // "tcp 127.0.0.1:443" style description for log lines.
  virtual std::string RemoteAddr() const { return {}; }
};

using ConnPtr = std::unique_ptr<Conn>;

// Anything that opens connections: the direct dialer, SOCKS5, per-host.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // `network` is "tcp", "tcp4" or "tcp6"; `address` is "host:port". The
  // deadline (absent: none) bounds the whole dial, a proxy exchange
  // included, so that a request's overall limit also covers a proxy that
  // accepts but never answers.
  virtual Result<ConnPtr> Dial(std::string_view network,
                               std::string_view address, Deadline deadline) = 0;
  // Without a deadline. Derived classes bring it in with `using Dialer::Dial`.
  Result<ConnPtr> Dial(std::string_view network, std::string_view address) {
    return Dial(network, address, std::nullopt);
  }
};

}  // namespace ox::net
