/*
 * Turns a network name and an address into something metrics can be written to. NewClient handles
 * the dummy address first, then settles "auto", and hands UDP networks to UDPClient, which splits
 * and resolves the address, then opens and binds a socket. The UdpClient it returns owns that
 * descriptor and passes the stored destination to each sendto, so names are looked up once, at
 * creation. Dummy clients hold nothing themselves and share one locked buffer.
 */
#include "metrics/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/errno_text.h"
#include "core/mutex.h"
#include "log/fatal.h"

namespace ox::metrics {
namespace {

// Process-wide because every dummy client writes to the one buffer that
// DummyBuffer shows.
struct DummyState {
  Mutex mu;
  std::string buf GUARDED_BY(mu);
};

// Created on first use and deliberately not deleted, so code still running during static
// destruction finds the lock and buffer alive.
DummyState& Dummy() {
  static DummyState* const kD = new DummyState;
  return *kD;
}

// `host` is empty for ":port"; `port` is not empty after a successful split, but may still be no
// valid port, which getaddrinfo finds out.
struct HostPort {
  std::string host, port;
};

// Splits "host:port", "[host]:port" or ":port" as the agent family's
// address syntax has it.
Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Unexpected(Errorf("address {}: {}", address, why));
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  if (address.starts_with('[')) {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // The last colon must directly follow the bracket. In "[::1]" it lies inside, at 2, while end
    // + 1 is 5, the size: the port is missing. In "[::1]x:80" something else follows the bracket.
    if (end + 1 != colon) {
      return fail(end + 1 == address.size() ? "missing port in address"
                                            : "unexpected ']' in address");
    }
    hp.host = std::string(address.substr(1, end - 1));
  } else {
    hp.host = std::string(address.substr(0, colon));
    // Only the last colon separates the port, so "1:2:3" leaves "1:2" as host and is refused; an
    // IPv6 address needs brackets.
    if (hp.host.find(':') != std::string::npos) {
      return fail("too many colons in address");
    }
    if (hp.host.find_first_of("[]") != std::string::npos) {
      return fail("unexpected '[' or ']' in address");
    }
  }
  hp.port = std::string(address.substr(colon + 1));
  if (hp.port.empty()) return fail("missing port in address");
  return hp;
}

// Any family but AF_INET is read as IPv6, so pass only those two. The brackets keep the result in
// the form SplitHostPort accepts.
std::string SockaddrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

}  // namespace

UdpClient::UdpClient(int fd, const sockaddr_storage& dst, socklen_t dst_len)
    : conn_(fd), dst_(dst), dst_len_(dst_len) {}

// After an explicit Close this second call only yields an error, dropped here; the descriptor is
// not closed twice.
UdpClient::~UdpClient() { (void)Close(); }

std::string UdpClient::Addr() const { return SockaddrText(dst_); }

Error UdpClient::Close() {
  if (conn_ < 0)
    return Errorf("close udp {}: use of closed connection", Addr());
  const int fd = conn_;
  // Cleared before the result is known: Linux frees the descriptor even when close reports an
  // error, and a retry could hit a number already reused.
  conn_ = -1;
  if (::close(fd) != 0)
    return Errorf("close udp {}: {}", Addr(), ErrnoText(errno));
  return Error();
}

WriteResult UdpClient::Write(std::string_view data) {
  if (conn_ < 0) {
    return {0, Errorf("write udp {}: use of closed connection", Addr())};
  }
  // Repeats only after an interrupting signal. MSG_DONTWAIT turns a full socket buffer into an
  // error return instead of a wait.
  for (;;) {
    const ssize_t n =
        ::sendto(conn_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
    // Zero counts as success, as an empty datagram is sent with n = 0.
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    if (errno == EINTR) continue;
    return {0, Errorf("write udp {}: {}", Addr(), ErrnoText(errno))};
  }
}

WriteResult DummyClient::Write(std::string_view data) {
  DummyState& d = Dummy();
  MutexLock lock(d.mu);
  d.buf += data;
  // The added line feed is not reported: "a 1 c" grows the buffer by 6 and returns 5.
  if (!data.empty() && !data.ends_with('\n')) d.buf += '\n';
  return {data.size(), Error()};
}

std::string DummyBuffer() {
  DummyState& d = Dummy();
  MutexLock lock(d.mu);
  return d.buf;
}

Result<std::unique_ptr<UdpClient>> UDPClient(std::string_view network,
                                             std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = network == "udp4"   ? AF_INET
                    : network == "udp6" ? AF_INET6
                                        : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  // A null host without AI_PASSIVE resolves to loopback, so ":8034" means this machine.
  const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(),
                               hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    return Unexpected(Errorf(
        "lookup {}: {}", address,
        rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(rc))));
  }
  // As the family does: an IPv4 address first when there is one.
  const addrinfo* pick = res;
  // Under "udp6" the hints admit no AF_INET entry, and the first result stays picked.
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  sockaddr_storage dst{};
  // Copied out because ai_addr belongs to the list freed below.
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  const socklen_t dst_len = pick->ai_addrlen;
  const int family = pick->ai_family;
  ::freeaddrinfo(res);

  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    return Unexpected(
        Errorf("listen {}: socket: {}", network, ErrnoText(errno)));
  }
  sockaddr_storage local{};
  // The remaining zeros mean the wildcard address and port 0, for which the kernel picks a free
  // port.
  local.ss_family = static_cast<sa_family_t>(family);
  const socklen_t local_len =
      family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Unexpected(
        Errorf("listen {} :0: bind: {}", network, ErrnoText(err)));
  }
  // The constructor is private, so make_unique cannot call it; this function is a friend.
  return std::unique_ptr<UdpClient>(new UdpClient(fd, dst, dst_len));
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network,
                                          std::string_view address) {
  if (address == kDummyAddress) {
    DummyState& d = Dummy();
    MutexLock lock(d.mu);
    // Empties the buffer for dummy clients that already exist, too.
    d.buf.clear();
    return std::make_unique<DummyClient>();
  }
  if (network == "auto") network = address.starts_with('/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") {
    auto c = UDPClient(network, address);
    if (!c) return Unexpected(c.error());
    return std::unique_ptr<Client>(std::move(*c));
  }
  if (network == "unix")
    return Unexpected(Error(std::string(kUnixNotSupported)));
  log::Panic(fmt::format("unsupported network type: {}", network));
}

}  // namespace ox::metrics
