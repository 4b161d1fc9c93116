// The dialer behind every outgoing TCP connection: connect time-out, TCP
// keep-alive, the DEBUG line on failure, and the optional read/write
// time-out wrapper (`ToConn`).
//
//   auto conn = Dial(&ctx, "tcp", "example.com:443", kConnectTimeout,
//                    rw_timeout);
//   if (!conn) return conn.error();  // "dial tcp 1.2.3.4:443: i/o timeout"
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/conn.h"

namespace ox::net {

using std::chrono::nanoseconds;

// The connect time-out of the transport and of the direct dialer.
inline constexpr nanoseconds kConnectTimeout = std::chrono::seconds(30);

// What a caller that has a request in hand passes to Dial: the request's
// own deadline, which cuts the connect short when it comes first.
struct DialContext {
  Deadline deadline;
};

// Opens a TCP connection to `address` ("host:port", "[v6]:port") over
// `network` ("tcp", "tcp4", "tcp6"), as Go's dialer does:
// - a name is looked up with the system's resolver (getaddrinfo) on a
//   thread of its own, and the lookup counts inside the time allowed: past
//   it the dial fails with "dial tcp: lookup <name>: i/o timeout" (kind
//   kTimeout) while the lookup finishes unwatched;
// - the addresses of the first address's family are tried in turn, each
//   with its share of the time left; when the name has both IPv6 and IPv4
//   addresses, the other family is tried beside them from 300 ms on (at
//   once when the first family has failed), so that a black-holed route
//   costs 300 ms, not the whole time-out (RFC 8305); the first connection
//   made wins and the others are abandoned.
// Everything waits at most `connect_timeout` (0: no limit) and not past
// ctx->deadline; the socket gets TCP keep-alive with a period of 3/4 of
// `connect_timeout`, and TCP_NODELAY.
//
// A failure is logged at DEBUG as
//   Dial(<ctx given>, <network>, <address>, <T>, <R>) failed: <error>
// and returned; texts are Go's ("dial tcp 127.0.0.1:1: connect: connection
// refused", "dial tcp: lookup x.invalid: no such host"); a connect time-out
// is "dial tcp <ip:port>: i/o timeout" of kind kTimeout.
//
// With `rw_timeout` above one nanosecond the connection comes wrapped in a
// ToConn (below); otherwise it is the plain connection.
Result<ConnPtr> Dial(const DialContext* ctx, std::string_view network,
                     std::string_view address, nanoseconds connect_timeout,
                     nanoseconds rw_timeout);

// The direct dialer: Dial without a context, with its connect time-out and
// its read/write time-out (0: off). Shared by all threads.
class TimeoutCapableDialer : public Dialer {
 public:
  explicit TimeoutCapableDialer(nanoseconds dial_timeout = kConnectTimeout,
                                nanoseconds rw_timeout = nanoseconds::zero())
      : dial_timeout_(dial_timeout), rw_timeout_(rw_timeout) {}
  Result<ConnPtr> Dial(std::string_view network, std::string_view address,
                       Deadline deadline) override;
  using Dialer::Dial;

 private:
  const nanoseconds dial_timeout_;
  const nanoseconds rw_timeout_;
};

// A connection with an inactivity limit: each direction's deadline is moved
// to now + rwTimeout at most once per uptime second, so an idle connection
// times out between rwTimeout and rwTimeout + 1 s after its last activity.
// The first time-out (or Close) closes the wrapped connection and lowers
// the open count, logging
//   INFO  <head> read timeout, closing; <open> open
//   DEBUG <head> close; <open> open
// and a later time-out only logs "<head> read timeout". A caller's own
// deadline still applies; when it is the one that passes, the error is
// returned without closing anything. Dropping the wrapper closes it.
//
// Thread safety: one reader and one writer at a time; Close from any thread.
class ToConn : public Conn {
 public:
  // Made by Dial; takes the next serial number already counted in `head`.
  ToConn(ConnPtr conn, std::string head, nanoseconds rw_timeout);
  ~ToConn() override;
  ToConn(const ToConn&) = delete;
  ToConn& operator=(const ToConn&) = delete;

  Result<size_t> Read(char* buf, size_t n, Deadline deadline) override;
  Error Write(std::string_view data, Deadline deadline) override;
  void Close() override;
  int Fd() const override { return conn_->Fd(); }
  bool IdleBroken() const override { return conn_->IdleBroken(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

  // "{conn:7 (20240501100000.12) addr:host:443 tout:5s}"
  const std::string& Head() const { return head_; }

 private:
  void HandleError(const Error& err, std::string_view op);

  const ConnPtr conn_;
  const std::string head_;
  const nanoseconds rw_timeout_;
  uint32_t uptime_on_rd_deadline_ = 0;  // reader side only
  uint32_t uptime_on_wr_deadline_ = 0;  // writer side only
  std::chrono::steady_clock::time_point rd_deadline_{};
  std::chrono::steady_clock::time_point wr_deadline_{};
  std::atomic<uint32_t> closed_{0};
};

// Wrapped connections open now, and the last serial number handed out.
uint32_t OpenWrappedConns();
uint32_t LastConnSerial();

namespace internal {
// A name lookup for Dial in place of the system's: the host's addresses as
// IP literals (in the order to try them), or an error; it may block, and
// Dial bounds it as it bounds the system's. Only names with a numeric port
// go through it. Null puts the system's back. Tests only; set it while no
// dial runs.
using LookupFunc =
    std::function<Result<std::vector<std::string>>(const std::string& host)>;
void SetLookupForTesting(LookupFunc f);

// What Dial does with a connection when the read/write time-out is on:
// takes the next serial, counts the connection open, logs the "dial;" line
// and wraps it. REQUIRES: rw_timeout > 1ns. Tests wrap fakes with it.
ConnPtr WrapConn(ConnPtr conn, std::string_view address,
                 nanoseconds rw_timeout);
}  // namespace internal

}  // namespace ox::net
