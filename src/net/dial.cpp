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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/errno_text.h"
#include "core/gotext.h"
#include "core/mutex.h"
#include "core/signal_mask.h"
#include "log/logger.h"
#include "net/tcp_conn.h"
#include "net/uptime.h"
#include "net/url.h"

namespace ox::net {

using std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;

// Process-wide because they number and count the process's sockets for the
// connection log lines, whichever transport opened them.
std::atomic<uint32_t> g_serial{0};
std::atomic<uint32_t> g_open{0};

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
std::optional<steady_clock::time_point> PartialDeadline(
    steady_clock::time_point now, steady_clock::time_point deadline,
    size_t remaining) {
  const auto left = deadline - now;
  if (left <= steady_clock::duration::zero()) return std::nullopt;
  auto share = left / static_cast<int64_t>(remaining);
  constexpr steady_clock::duration kSaneMinimum = 2s;
  if (share < kSaneMinimum)
    share = std::min<steady_clock::duration>(left, kSaneMinimum);
  return now + share;
}

// Process-wide because the tests' resolver replaces the system's for every
// dialer at once (SetLookupForTesting).
internal::LookupFunc& LookupSeam() {
  static internal::LookupFunc f;
  return f;
}

// The installed lookup's answer as targets with `port` (numeric only).
Result<std::vector<Target>> LookupWithSeam(const internal::LookupFunc& lookup,
                                           std::string_view network,
                                           const std::string& host,
                                           const std::string& port) {
  auto ips = lookup(host);
  if (!ips) {
    return Unexpected(
        Error(fmt::format("dial {}: lookup {}: {}", network, host, ips.error()),
              ips.error().Kind()));
  }
  std::vector<Target> targets;
  for (const std::string& ip : *ips) {
    Target t;
    sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&t.addr);
    sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
    const auto p = static_cast<uint16_t>(std::atoi(port.c_str()));
    if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1 &&
        network != "tcp6") {
      a4->sin_family = AF_INET;
      a4->sin_port = htons(p);
      t.len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1 &&
               network != "tcp4") {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(p);
      t.len = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    targets.push_back(t);
  }
  if (targets.empty()) {
    return Unexpected(
        Error(fmt::format("dial {}: lookup {}: no such host", network, host)));
  }
  return targets;
}

// `lookup`: the tests' lookup, or null for the system's.
Result<std::vector<Target>> Resolve(std::string_view network,
                                    const std::string& host,
                                    const std::string& port,
                                    const internal::LookupFunc& lookup) {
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
  if (!v4 && !v6 && !host.empty() && lookup && (numeric_port || port.empty())) {
    return LookupWithSeam(lookup, network, host, port);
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

// Lookups still running after their caller gave up on them. Each holds a
// thread; past this many, a black-holed resolver is not given more.
constexpr int kMaxAbandonedLookups = 8;
std::atomic<int> g_abandoned_lookups{0};

// Resolve, bounded by `deadline`: a name lookup runs on a thread of its own
// (getaddrinfo cannot be interrupted, and the system's resolver, with its
// hosts file and name-service switch, is the one to ask), and the dial
// stops waiting for it when the deadline passes; the thread then finishes
// on its own and its answer is dropped. Address literals are converted in
// place.
Result<std::vector<Target>> ResolveBy(std::string_view network,
                                      const std::string& host,
                                      const std::string& port,
                                      steady_clock::time_point deadline) {
  const std::string bare = host.substr(0, host.find('%'));
  unsigned char ip[16];
  if (deadline == steady_clock::time_point::max() || host.empty() ||
      ::inet_pton(AF_INET, bare.c_str(), ip) == 1 ||
      ::inet_pton(AF_INET6, bare.c_str(), ip) == 1) {
    return Resolve(network, host, port, LookupSeam());
  }
  auto timeout = [&] {
    return Unexpected(
        Error(fmt::format("dial {}: lookup {}: i/o timeout", network, host),
              ErrorKind::kTimeout));
  };
  if (steady_clock::now() >= deadline) return timeout();
  if (g_abandoned_lookups.load() >= kMaxAbandonedLookups) {
    return Unexpected(
        Error(fmt::format("dial {}: lookup {}: too many lookups still running",
                          network, host),
              ErrorKind::kTimeout));
  }
  struct Shared {
    Mutex mu;
    CondVar answered;
    std::optional<Result<std::vector<Target>>> answer GUARDED_BY(mu);
    bool abandoned GUARDED_BY(mu) = false;
  };
  auto shared = std::make_shared<Shared>();
  // Born with the stop signals blocked: a lookup may outlive its dial, and
  // a stop signal delivered to it would end the process by default action.
  ScopedStopSignalsBlocked blocked;
  std::thread([shared, network = std::string(network), host, port,
               lookup = LookupSeam()] {
    auto answer = Resolve(network, host, port, lookup);
    MutexLock lock(shared->mu);
    if (shared->abandoned) {
      g_abandoned_lookups.fetch_sub(1);
      return;
    }
    shared->answer = std::move(answer);
    shared->answered.NotifyAll();
  }).detach();
  MutexLock lock(shared->mu);
  while (!shared->answer.has_value()) {
    // An answer that raced the deadline still counts.
    if (!shared->answered.WaitUntil(lock, deadline) &&
        !shared->answer.has_value()) {
      shared->abandoned = true;
      g_abandoned_lookups.fetch_add(1);
      return timeout();
    }
  }
  return std::move(*shared->answer);
}

// How long the first address family has on its own before the other is
// tried beside it (RFC 8305's connection attempt delay, Go's 300 ms).
constexpr steady_clock::duration kFallbackDelay = 300ms;

// Addresses of one family, tried one after the other, each with its share
// of the time left; at most one connect in flight.
struct Racer {
  std::vector<Target> targets;
  size_t next = 0;
  int fd = -1;  // the connect in flight
  steady_clock::time_point attempt_deadline{};
  const Target* current = nullptr;
  Error first;  // the first failure
  bool started = false;

  bool Exhausted() const { return fd < 0 && next >= targets.size(); }
  void Fail(Error err) {
    if (!first) first = std::move(err);
  }
  void CloseInFlight() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Error AttemptError(std::string_view network, const Target& t, std::string why,
                   ErrorKind kind = ErrorKind::kGeneric) {
  return Error(
      fmt::format("dial {} {}: {}", network, SockaddrText(&t.addr), why), kind);
}

// Starts the racer's next connects until one is in flight, one connected at
// once (its socket is returned) or the racer has none left.
std::optional<int> Advance(Racer& r, std::string_view network,
                           steady_clock::time_point deadline) {
  while (r.fd < 0 && r.next < r.targets.size()) {
    const Target& t = r.targets[r.next];
    const size_t remaining = r.targets.size() - r.next;
    ++r.next;
    steady_clock::time_point attempt = deadline;
    if (deadline != steady_clock::time_point::max()) {
      auto partial = PartialDeadline(steady_clock::now(), deadline, remaining);
      if (!partial) {
        r.Fail(AttemptError(network, t, "i/o timeout", ErrorKind::kTimeout));
        r.next = r.targets.size();
        break;
      }
      attempt = *partial;
    }
    const int fd = ::socket(t.addr.ss_family,
                            SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      r.Fail(AttemptError(network, t, "socket: " + ErrnoText(errno)));
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return fd;
    if (errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      r.Fail(AttemptError(network, t, "connect: " + ErrnoText(err)));
      continue;
    }
    r.fd = fd;
    r.current = &t;
    r.attempt_deadline = attempt;
  }
  return std::nullopt;
}

// Connects to the first of `targets` that answers, as Go's dialer does:
// the addresses of the first one's family are tried in turn; when the list
// holds both families, the other family's addresses are tried beside them
// from kFallbackDelay on (at once when the first family has failed), and
// the first connection made wins. Errors: the first family's first
// failure (else the other's).
Result<int> ConnectAny(std::string_view network,
                       const std::vector<Target>& targets,
                       steady_clock::time_point deadline) {
  Racer racers[2];
  for (const Target& t : targets) {
    const bool primary = t.addr.ss_family == targets.front().addr.ss_family;
    racers[primary ? 0 : 1].targets.push_back(t);
  }
  racers[0].started = true;
  const steady_clock::time_point fallback_at =
      steady_clock::now() + kFallbackDelay;
  auto finish = [&](int fd) {
    for (Racer& r : racers) {
      if (r.fd != fd) r.CloseInFlight();
    }
    return fd;
  };
  for (;;) {
    Racer& fallback = racers[1];
    if (!fallback.started && !fallback.targets.empty() &&
        (steady_clock::now() >= fallback_at || racers[0].Exhausted())) {
      fallback.started = true;
    }
    for (Racer& r : racers) {
      if (!r.started) continue;
      if (auto fd = Advance(r, network, deadline)) return finish(*fd);
    }
    const bool waiting_for_fallback =
        !fallback.started && !fallback.targets.empty();
    if (racers[0].Exhausted() && (fallback.Exhausted() || !fallback.started) &&
        !waiting_for_fallback) {
      return Unexpected(racers[0].first ? racers[0].first : fallback.first);
    }

    pollfd fds[2];
    Racer* owners[2];
    nfds_t n = 0;
    steady_clock::time_point wake = steady_clock::time_point::max();
    if (waiting_for_fallback) wake = fallback_at;
    for (Racer& r : racers) {
      if (r.fd < 0) continue;
      fds[n] = pollfd{r.fd, POLLOUT, 0};
      owners[n++] = &r;
      wake = std::min(wake, r.attempt_deadline);
    }
    int wait_ms = -1;
    if (wake != steady_clock::time_point::max()) {
      const auto left = wake - steady_clock::now();
      wait_ms = static_cast<int>(std::clamp<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0,
          1'000'000));
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      for (Racer& r : racers) {
        if (r.fd >= 0) {
          r.Fail(AttemptError(network, *r.current, "poll: " + ErrnoText(err)));
          r.CloseInFlight();
        }
      }
      continue;
    }
    for (nfds_t k = 0; k < n; ++k) {
      Racer& r = *owners[k];
      if (fds[k].revents != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) return finish(r.fd);
        r.Fail(AttemptError(network, *r.current, "connect: " + ErrnoText(err)));
        r.CloseInFlight();
      } else if (steady_clock::now() >= r.attempt_deadline) {
        r.Fail(AttemptError(network, *r.current, "i/o timeout",
                            ErrorKind::kTimeout));
        r.CloseInFlight();
      }
    }
  }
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
        Error(fmt::format("dial {}: {}", network, hp.error().Message())));
  }
  const auto start = steady_clock::now();
  steady_clock::time_point deadline = steady_clock::time_point::max();
  if (connect_timeout > nanoseconds::zero()) {
    deadline = start + std::chrono::duration_cast<steady_clock::duration>(
                           connect_timeout);
  }
  if (ctx != nullptr && ctx->deadline)
    deadline = std::min(deadline, *ctx->deadline);

  // The lookup counts inside the connect time-out and the caller's
  // deadline, as the connect itself does.
  auto targets = ResolveBy(network, hp->first, hp->second, deadline);
  if (!targets) return Unexpected(targets.error());

  auto fd = ConnectAny(network, *targets, deadline);
  if (!fd) return Unexpected(fd.error());
  SetKeepAlive(*fd, connect_timeout * 3 / 4);
  // As Go's dialer: no Nagle delay, so that a request written in parts (a
  // TLS record per part) is not held back waiting for the peer's delayed
  // acknowledgement.
  const int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len);
  sockaddr_storage remote{};
  len = sizeof remote;
  ::getpeername(*fd, reinterpret_cast<sockaddr*>(&remote), &len);
  return ConnPtr(std::make_unique<TcpConn>(
      *fd, std::string(network), SockaddrText(&local), SockaddrText(&remote)));
}

}  // namespace

Result<ConnPtr> Dial(const DialContext* ctx, std::string_view network,
                     std::string_view address, nanoseconds connect_timeout,
                     nanoseconds rw_timeout) {
  auto conn = DialPlain(ctx, network, address, connect_timeout);
  if (!conn) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", ctx != nullptr, network,
                address, gotext::FormatDuration(connect_timeout),
                gotext::FormatDuration(rw_timeout), conn.error().Message());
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
    SetLinger(conn->Fd(), rw_timeout);
  }
  return std::make_unique<ToConn>(std::move(conn), std::move(head), rw_timeout);
}

}  // namespace internal

Result<ConnPtr> TimeoutCapableDialer::Dial(std::string_view network,
                                           std::string_view address,
                                           Deadline deadline) {
  if (!deadline) {
    return net::Dial(nullptr, network, address, dial_timeout_, rw_timeout_);
  }
  DialContext ctx{deadline};
  return net::Dial(&ctx, network, address, dial_timeout_, rw_timeout_);
}

namespace internal {
void SetLookupForTesting(LookupFunc f) { LookupSeam() = std::move(f); }
}  // namespace internal

uint32_t OpenWrappedConns() { return g_open.load(); }

uint32_t LastConnSerial() { return g_serial.load(); }

ToConn::ToConn(ConnPtr conn, std::string head, nanoseconds rw_timeout)
    : conn_(std::move(conn)), head_(std::move(head)), rw_timeout_(rw_timeout) {}

ToConn::~ToConn() { Close(); }

Result<size_t> ToConn::Read(char* buf, size_t n, Deadline deadline) {
  const uint32_t u = Uptime();
  if (u != uptime_on_rd_deadline_) {
    uptime_on_rd_deadline_ = u;
    rd_deadline_ =
        steady_clock::now() +
        std::chrono::duration_cast<steady_clock::duration>(rw_timeout_);
  }
  const bool own = !deadline || rd_deadline_ <= *deadline;
  auto r = conn_->Read(buf, n, own ? Deadline(rd_deadline_) : deadline);
  if (!r && own) HandleError(r.error(), "read");
  return r;
}

Error ToConn::Write(std::string_view data, Deadline deadline) {
  const uint32_t u = Uptime();
  if (u != uptime_on_wr_deadline_) {
    uptime_on_wr_deadline_ = u;
    wr_deadline_ =
        steady_clock::now() +
        std::chrono::duration_cast<steady_clock::duration>(rw_timeout_);
  }
  const bool own = !deadline || wr_deadline_ <= *deadline;
  Error err = conn_->Write(data, own ? Deadline(wr_deadline_) : deadline);
  if (err && own) HandleError(err, "write");
  return err;
}

void ToConn::HandleError(const Error& err, std::string_view op) {
  if (err.Kind() != ErrorKind::kTimeout) return;
  if (closed_.exchange(1) == 1) {
    log::Println(head_, op, "timeout");
    return;
  }
  const uint32_t open = g_open.fetch_sub(1) - 1;
  log::Println(head_, op, "timeout, closing;", open, "open");
  conn_->Close();
}

void ToConn::Close() {
  if (closed_.exchange(1) == 0) {
    const uint32_t open = g_open.fetch_sub(1) - 1;
    log::Debugln(head_, "close;", open, "open");
  }
  conn_->Close();
}

}  // namespace ox::net
