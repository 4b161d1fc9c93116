// A UDP listener on loopback for tests of what the aggregator receives.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace ox::metrics::testing {

// A UDP socket on 127.0.0.1 that a test reads datagrams from.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next datagram, or nullopt after `wait_ms` without one.
  std::optional<std::string> Next(int wait_ms = 1000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return std::nullopt;
    char buf[70000];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Every datagram that arrives until none came for 300 ms.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto d = Next(300)) out.push_back(std::move(*d));
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace ox::metrics::testing
