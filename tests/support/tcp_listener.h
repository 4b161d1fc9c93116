// A TCP listener on loopback for tests that play a peer by hand: the
// socket set up once here instead of in each test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace ox::testsupport {

// A socket listening on 127.0.0.1 (::1 for AF_INET6) on `port`, or on a
// port the kernel picks when that is 0. Not Ok() when the address cannot
// be bound; the test decides whether that fails it.
class TcpListener {
 public:
  struct Options {
    int family = AF_INET;
    int port = 0;
    int backlog = 16;
  };

  TcpListener() : TcpListener(Options{}) {}
  explicit TcpListener(Options o) : family_(o.family) {
    fd_ = ::socket(o.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage ss{};
    socklen_t len;
    if (o.family == AF_INET6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<uint16_t>(o.port));
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(o.port));
      len = sizeof a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(fd_, o.backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      Close();
      return;
    }
    port_ = ntohs(o.family == AF_INET6
                      ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                      : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  }
  ~TcpListener() { Close(); }
  TcpListener(TcpListener&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        port_(std::exchange(other.port_, 0)),
        family_(other.family_) {}
  TcpListener& operator=(TcpListener&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
      port_ = std::exchange(other.port_, 0);
      family_ = other.family_;
    }
    return *this;
  }

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  int Port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string Addr() const {
    return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") +
           std::to_string(port_);
  }

  // The next connection's descriptor, for the caller to close; -1 when
  // accept fails (the listener closed under it).
  int Accept() const { return ::accept(fd_, nullptr, nullptr); }

  // Stops listening: connections not yet accepted are refused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int family_ = AF_INET;
};

}  // namespace ox::testsupport
