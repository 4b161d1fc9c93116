#include "net/dial.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "core/gotext.h"
#include "log/logger.h"
#include "net/tcp_conn.h"
#include "net/uptime.h"
#include "net/url.h"

namespace ox::net {
namespace {

using namespace std::chrono_literals;

std::atomic<uint32_t> g_serial{0};
std::atomic<uint32_t> g_open{0};
std::atomic<int64_t> g_rw_timeout_ns{0};

// TCP keep-alive with `period` (rounded up to whole seconds) both as the
// idle time before the first probe and as the interval between probes.
// The one place where the platforms differ in naming.
void SetKeepAlive(int fd, nanoseconds period) {
  // Without a connect time-out there is no period to derive; keep probing
  // at the usual 15 s then.
  if (period <= nanoseconds::zero()) period = std::chrono::seconds(15);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const int secs = static_cast<int>(std::max<int64_t>(
      1, std::chrono::ceil<std::chrono::seconds>(period).count()));
#if defined(__linux__) || defined(__FreeBSD__)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(__APPLE__)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
}

// Lingers on close for `rw_timeout` in whole seconds, at least one.
void SetLinger(int fd, nanoseconds rw_timeout) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = static_cast<int>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(rw_timeout).count()));
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// "20240501100000.12": local time with up to two digits of fractional
// seconds, trailing zeros (and a bare point) dropped.
std::string DialTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  std::string text = buf;
  auto frac = now - std::chrono::floor<std::chrono::seconds>(now);
  const int centis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(frac).count() / 10);
  if (centis != 0) {
    text += fmt::format(".{:02d}", centis);
    if (text.back() == '0') text.pop_back();
  }
  return text;
}

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The connect deadline of one of `remaining` addresses: an equal share of
// the time left, but at least two seconds where that much is left, so a
// long list does not starve its first entries.
std::optional<Clock::time_point> PartialDeadline(Clock::time_point now,
                                                 Clock::time_point deadline,
                                                 size_t remaining) {
  const auto left = deadline - now;
  if (left <= Clock::duration::zero()) return std::nullopt;
  auto share = left / static_cast<int64_t>(remaining);
  constexpr Clock::duration kSaneMinimum = 2s;
  if (share < kSaneMinimum)
    share = std::min<Clock::duration>(left, kSaneMinimum);
  return now + share;
}

Result<std::vector<Target>> Resolve(std::string_view network,
                                    const std::string& host,
                                    const std::string& port) {
  auto fail = [&](std::string why) {
    return Unexpected(Error(fmt::format("dial {}: {}", network, why)));
  };
  const bool numeric_port =
      !port.empty() && std::all_of(port.begin(), port.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
  if (numeric_port && (port.size() > 5 || std::stoi(port) > 65535)) {
    return fail(fmt::format("address {}: invalid port", port));
  }
  // An address literal is never looked up; one of the wrong family for the
  // network cannot be dialled.
  const std::string bare = host.substr(0, host.find('%'));
  unsigned char ip[16];
  const bool v4 = ::inet_pton(AF_INET, bare.c_str(), ip) == 1;
  const bool v6 = !v4 && ::inet_pton(AF_INET6, bare.c_str(), ip) == 1;
  if ((v4 && network == "tcp6") || (v6 && network == "tcp4")) {
    return fail(fmt::format("address {}: no suitable address found", host));
  }
  addrinfo hints{};
  if (v4 || v6) hints.ai_flags |= AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_family = network == "tcp4"   ? AF_INET
                    : network == "tcp6" ? AF_INET6
                                        : AF_UNSPEC;
  if (numeric_port || port.empty()) hints.ai_flags |= AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                               port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) {
    const int saved_errno = errno;
    // Tell an unknown service from an unknown host: the latter resolves
    // with a numeric port.
    if (!numeric_port && !port.empty() &&
        (rc == EAI_SERVICE || rc == EAI_NONAME)) {
      addrinfo* probe = nullptr;
      hints.ai_flags |= AI_NUMERICSERV;
      if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints,
                        &probe) == 0) {
        ::freeaddrinfo(probe);
        return fail(fmt::format("lookup {}/{}: unknown port", network, port));
      }
    }
    std::string why;
    if (rc == EAI_NONAME
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    ) {
      why = "no such host";
    } else if (rc == EAI_SYSTEM) {
      why = ErrnoText(saved_errno);
    } else {
      why = ::gai_strerror(rc);
    }
    return fail(fmt::format("lookup {}: {}", host, why));
  }
  std::vector<Target> targets;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Target t;
    std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
    t.len = ai->ai_addrlen;
    targets.push_back(t);
  }
  ::freeaddrinfo(res);
  if (targets.empty())
    return fail(fmt::format("lookup {}: no such host", host));
  return targets;
}

// One connect attempt; the socket on success.
Result<int> ConnectOne(std::string_view network, const Target& t,
                       Clock::time_point deadline) {
  const std::string addr = SockaddrText(&t.addr);
  auto fail = [&](std::string why, ErrorKind kind = ErrorKind::kGeneric) {
    return Unexpected(
        Error(fmt::format("dial {} {}: {}", network, addr, why), kind));
  };
  const int fd =
      ::socket(t.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + ErrnoText(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    return fail("connect: " + ErrnoText(err));
  }
  if (rc < 0) {
    for (;;) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        ::close(fd);
        return fail("i/o timeout", ErrorKind::kTimeout);
      }
      pollfd p{fd, POLLOUT, 0};
      const auto ms =
          std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const int r =
          ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1'000'000)));
      if (r < 0 && errno != EINTR) {
        const int err = errno;
        ::close(fd);
        return fail("poll: " + ErrnoText(err));
      }
      if (r > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return fail("connect: " + ErrnoText(err));
    }
  }
  return fd;
}

Result<ConnPtr> DialPlain(const DialContext* ctx, std::string_view network,
                          std::string_view address,
                          nanoseconds connect_timeout) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Unexpected(
        Error(fmt::format("dial {}: unknown network {}", network, network)));
  }
  auto hp = SplitHostPort(address);
  if (!hp) {
    return Unexpected(
        Error(fmt::format("dial {}: {}", network, hp.error().message())));
  }
  const auto start = Clock::now();
  Clock::time_point deadline = Clock::time_point::max();
  if (connect_timeout > nanoseconds::zero()) {
    deadline =
        start + std::chrono::duration_cast<Clock::duration>(connect_timeout);
  }
  if (ctx != nullptr && ctx->deadline)
    deadline = std::min(deadline, *ctx->deadline);

  auto targets = Resolve(network, hp->first, hp->second);
  if (!targets) return Unexpected(targets.error());

  Error first;
  for (size_t i = 0; i < targets->size(); ++i) {
    const Target& t = (*targets)[i];
    Clock::time_point attempt = deadline;
    if (deadline != Clock::time_point::max()) {
      auto partial =
          PartialDeadline(Clock::now(), deadline, targets->size() - i);
      if (!partial) {
        if (!first) {
          first = Error(fmt::format("dial {} {}: i/o timeout", network,
                                    SockaddrText(&t.addr)),
                        ErrorKind::kTimeout);
        }
        break;
      }
      attempt = *partial;
    }
    auto fd = ConnectOne(network, t, attempt);
    if (!fd) {
      if (!first) first = fd.error();
      continue;
    }
    SetKeepAlive(*fd, connect_timeout * 3 / 4);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len);
    return ConnPtr(std::make_unique<TcpConn>(*fd, std::string(network),
                                             SockaddrText(&local),
                                             SockaddrText(&t.addr)));
  }
  return Unexpected(first);
}

}  // namespace

Result<ConnPtr> Dial(const DialContext* ctx, std::string_view network,
                     std::string_view address, nanoseconds connect_timeout,
                     nanoseconds rw_timeout) {
  auto conn = DialPlain(ctx, network, address, connect_timeout);
  if (!conn) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", ctx != nullptr, network,
                address, gotext::FormatDuration(connect_timeout),
                gotext::FormatDuration(rw_timeout), conn.error().message());
    return conn;
  }
  if (rw_timeout <= nanoseconds(1)) return conn;

  return internal::WrapConn(std::move(*conn), address, rw_timeout);
}

namespace internal {

ConnPtr WrapConn(ConnPtr conn, std::string_view address,
                 nanoseconds rw_timeout) {
  StartUptime();
  const uint32_t serial = g_serial.fetch_add(1) + 1;
  const uint32_t open = g_open.fetch_add(1) + 1;
  std::string head =
      fmt::format("{{conn:{} ({}) addr:{} tout:{}}}", serial, DialTimeText(),
                  address, gotext::FormatDuration(rw_timeout));
  log::Debugln(head, "dial;", open, "open");
  if (dynamic_cast<TcpConn*>(conn.get()) != nullptr) {
    SetLinger(conn->fd(), rw_timeout);
  }
  return std::make_unique<toConn>(std::move(conn), std::move(head), rw_timeout);
}

}  // namespace internal

void SetReadWriteTimeout(nanoseconds d) { g_rw_timeout_ns.store(d.count()); }

nanoseconds ReadWriteTimeout() { return nanoseconds(g_rw_timeout_ns.load()); }

Result<ConnPtr> timeoutCapableDialer::Dial(std::string_view network,
                                           std::string_view address,
                                           Deadline deadline) {
  if (!deadline) {
    return net::Dial(nullptr, network, address, dialTimeout_, ReadWriteTimeout());
  }
  DialContext ctx{deadline};
  return net::Dial(&ctx, network, address, dialTimeout_, ReadWriteTimeout());
}

uint32_t OpenWrappedConns() { return g_open.load(); }

uint32_t LastConnSerial() { return g_serial.load(); }

toConn::toConn(ConnPtr conn, std::string head, nanoseconds rw_timeout)
    : conn_(std::move(conn)), head_(std::move(head)), rwTimeout_(rw_timeout) {}

toConn::~toConn() { Close(); }

Result<size_t> toConn::Read(char* buf, size_t n, Deadline deadline) {
  const uint32_t u = Uptime();
  if (u != uptimeOnRdDeadline_) {
    uptimeOnRdDeadline_ = u;
    rdDeadline_ =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(rwTimeout_);
  }
  const bool own = !deadline || rdDeadline_ <= *deadline;
  auto r = conn_->Read(buf, n, own ? Deadline(rdDeadline_) : deadline);
  if (!r && own) handleError(r.error(), "read");
  return r;
}

Error toConn::Write(std::string_view data, Deadline deadline) {
  const uint32_t u = Uptime();
  if (u != uptimeOnWrDeadline_) {
    uptimeOnWrDeadline_ = u;
    wrDeadline_ =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(rwTimeout_);
  }
  const bool own = !deadline || wrDeadline_ <= *deadline;
  Error err = conn_->Write(data, own ? Deadline(wrDeadline_) : deadline);
  if (err && own) handleError(err, "write");
  return err;
}

void toConn::handleError(const Error& err, std::string_view op) {
  if (err.kind() != ErrorKind::kTimeout) return;
  if (closed_.exchange(1) == 1) {
    log::Println(head_, op, "timeout");
    return;
  }
  const uint32_t open = g_open.fetch_sub(1) - 1;
  log::Println(head_, op, "timeout, closing;", open, "open");
  conn_->Close();
}

void toConn::Close() {
  if (closed_.exchange(1) == 0) {
    const uint32_t open = g_open.fetch_sub(1) - 1;
    log::Debugln(head_, "close;", open, "open");
  }
  conn_->Close();
}

}  // namespace ox::net
