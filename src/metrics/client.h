// Connections to the aggregator, the companion agent on the same host that
// takes the agent's metrics: the Client interface the senders write
// through, the UDP client, and a dummy for self-tests.
//
//   auto c = NewClient("auto", "127.0.0.1:8034");   // UDP
//   if (!c) return c.error();
//   auto [n, err] = (*c)->Write(datagram);          // never waits
//
// Address rules of NewClient: "STA_test_dummy" gives the dummy client
// whatever the network; "udp", "udp4" and "udp6" a UDP client; "unix" is
// refused on this platform ("socket type not supported by OS"); "auto"
// means "unix" for an address beginning with "/" and "udp" otherwise.
//
// Thread safety: a client is used by one sending task at a time. The dummy
// client's buffer is process-wide and guarded by its own lock.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ox::metrics {

inline constexpr std::string_view kDummyAddress = "STA_test_dummy";
inline constexpr std::string_view kUnixNotSupported =
    "socket type not supported by OS";

struct WriteResult {
  size_t n = 0;  // bytes written
  Error err;
};

class Client {
 public:
  virtual ~Client() = default;
  // The destination, for log lines.
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
  // True when every Write is one self-contained datagram.
  virtual bool IsPacketOriented() const = 0;
  // Forgets the current connection so that the next Write starts afresh;
  // nothing to do for datagram clients.
  virtual void Reset() = 0;
  // Sends `data`; for a datagram client as one datagram. Never waits: a
  // full socket buffer is an error like any other.
  virtual WriteResult Write(std::string_view data) = 0;
};

// An unconnected UDP socket bound to an ephemeral port, sending every Write
// as one datagram to the destination resolved at creation.
class UdpClient final : public Client {
 public:
  ~UdpClient() override;
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  std::string Addr() const override;
  Error Close() override;
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view data) override;

 private:
  friend Result<std::unique_ptr<UdpClient>> UDPClient(std::string_view,
                                                      std::string_view);
  UdpClient(int fd, const sockaddr_storage& dst, socklen_t dst_len);

  int conn_;  // -1 once closed
  sockaddr_storage dst_;
  socklen_t dst_len_;
};

// Appends every Write to the process-wide dummy buffer (with a line feed
// after bytes that do not end with one) and reports them all written.
class DummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view data) override;
};

// What dummy clients have written since the last NewClient for the dummy
// address.
std::string DummyBuffer();

// A client for `address` on `network` under the rules above. Any network
// but "auto", "udp", "udp4", "udp6" and "unix" is a programming error that
// ends the process ("unsupported network type: <network>").
Result<std::unique_ptr<Client>> NewClient(std::string_view network,
                                          std::string_view address);

// Resolves `address` ("host:port", "[v6]:port", ":port") on `network`
// ("udp", "udp4", "udp6"; "udp" prefers IPv4) and opens a socket for it.
Result<std::unique_ptr<UdpClient>> UDPClient(std::string_view network,
                                             std::string_view address);

}  // namespace ox::metrics
