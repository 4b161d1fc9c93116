// A plain TCP connection: a socket the agent owns, in non-blocking mode,
// whose reads and writes wait with poll() until data moves or the deadline
// passes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/errno_text.h"
#include "core/error.h"
#include "core/mutex.h"
#include "net/conn.h"

namespace ox::net {

class TcpConn : public Conn {
 public:
  // Takes ownership of the connected socket `fd` and switches it to
  // non-blocking mode. `network` ("tcp", "tcp4", "tcp6") and the addresses
  // ("127.0.0.1:443", "[::1]:80") only feed error texts and log lines.
  TcpConn(int fd, std::string network, std::string local_addr,
          std::string remote_addr);
  ~TcpConn() override;  // closes the socket
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Errors read as Go's: "read tcp 127.0.0.1:5000->127.0.0.1:80: i/o
  // timeout" (kind kTimeout), "...: connection reset by peer", and "...: use
  // of closed network connection" (kind kClosed) after Close.
  Result<size_t> Read(char* buf, size_t n, Deadline deadline) override;
  Error Write(std::string_view data, Deadline deadline) override;

  // Safe to call from another thread while a Read or Write waits: the
  // socket is shut down at once (waking the waiter) and its descriptor is
  // released when the last operation in progress returns. Idempotent.
  void Close() override;
  int Fd() const override;                  // -1 once closed
  std::string RemoteAddr() const override;  // "tcp 127.0.0.1:443"
  const std::string& LocalAddress() const { return local_; }
  const std::string& RemoteAddress() const { return remote_; }

 private:
  // Guards the descriptor against being closed (and its number reused)
  // while an operation uses it.
  bool Acquire() EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);
  Error OpError(std::string_view op, std::string why, ErrorKind kind) const;

  const std::string network_;
  const std::string local_;
  const std::string remote_;
  mutable Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  int users_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// "ip:port" ("[v6]:port" for IPv6) of a socket address.
std::string SockaddrText(const void* sa);

}  // namespace ox::net
