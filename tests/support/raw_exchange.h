// One request written by hand to a loopback server, and everything it sends
// back: for tests of servers that must survive what no HTTP client sends.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ox::testsupport {

struct RawReply {
  std::string bytes;   // all read until the end or the time-out
  bool reset = false;  // the connection ended in a reset
};

// Writes `request` on a fresh connection to 127.0.0.1:`port` and reads
// until the server ends the connection or `timeout` passes.
inline RawReply RawExchange(
    int port, std::string_view request,
    std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(write(fd, request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  RawReply out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) out.reset = errno == ECONNRESET;
    if (n <= 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace ox::testsupport
