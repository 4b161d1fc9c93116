#include "net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errno_text.h"
#include "net/tcp_conn.h"

namespace ox::net {

using std::chrono::steady_clock;

namespace {

// Milliseconds for poll() until `deadline`, rounded up so that a wait never
// ends just before the deadline; -1 when there is none.
int PollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events`; false when the deadline passed
// first. Errors and hang-ups count as ready: the next call reports them.
bool WaitReady(int fd, short events, const Deadline& deadline) {
  for (;;) {
    if (Passed(deadline)) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, PollTimeout(deadline));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;
  }
}

}  // namespace

bool Conn::IdleBroken() const {
  const int f = Fd();
  if (f < 0) return true;
  pollfd p{f, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  // Readable while nothing was asked: either the peer closed (EOF) or it
  // sent bytes that belong to no request; both make the connection unfit.
  return r != 0;
}

std::string SockaddrText(const void* sa) {
  const auto* base = static_cast<const sockaddr*>(sa);
  char ip[INET6_ADDRSTRLEN] = {};
  if (base->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  if (base->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    std::string host = ip;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (::if_indextoname(in6->sin6_scope_id, name) != nullptr) {
        host += fmt::format("%{}", name);
      } else {
        host += fmt::format("%{}", in6->sin6_scope_id);
      }
    }
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

TcpConn::TcpConn(int fd, std::string network, std::string local_addr,
                 std::string remote_addr)
    : network_(std::move(network)),
      local_(std::move(local_addr)),
      remote_(std::move(remote_addr)),
      fd_(fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

TcpConn::~TcpConn() {
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

bool TcpConn::Acquire() {
  MutexLock lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void TcpConn::Release() {
  MutexLock lock(mu_);
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TcpConn::Close() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (fd_ < 0) return;
  if (users_ == 0) {
    ::close(fd_);
    fd_ = -1;
  } else {
    // Wakes the operation in progress; it closes the descriptor on its way
    // out, so the number cannot be reused under it.
    ::shutdown(fd_, SHUT_RDWR);
  }
}

int TcpConn::Fd() const {
  MutexLock lock(mu_);
  return closed_ ? -1 : fd_;
}

std::string TcpConn::RemoteAddr() const {
  return fmt::format("{} {}", network_, remote_);
}

Error TcpConn::OpError(std::string_view op, std::string why,
                       ErrorKind kind) const {
  return Error(
      fmt::format("{} {} {}->{}: {}", op, network_, local_, remote_, why),
      kind);
}

Result<size_t> TcpConn::Read(char* buf, size_t n, Deadline deadline) {
  if (!Acquire()) {
    return Unexpected(OpError("read", "use of closed network connection",
                              ErrorKind::kClosed));
  }
  int fd;
  {
    MutexLock lock(mu_);
    fd = fd_;
  }
  Result<size_t> result;
  for (;;) {
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) {
      result = static_cast<size_t>(r);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result =
          Unexpected(OpError("read", ErrnoText(errno), ErrorKind::kGeneric));
      break;
    }
    if (!WaitReady(fd, POLLIN, deadline)) {
      result = Unexpected(OpError("read", "i/o timeout", ErrorKind::kTimeout));
      break;
    }
  }
  bool closed;
  {
    MutexLock lock(mu_);
    closed = closed_;
  }
  Release();
  // A Close from another thread shows as the end of the stream or a reset;
  // report it as what it is.
  if (closed && (!result || *result == 0)) {
    return Unexpected(OpError("read", "use of closed network connection",
                              ErrorKind::kClosed));
  }
  return result;
}

Error TcpConn::Write(std::string_view data, Deadline deadline) {
  if (!Acquire()) {
    return OpError("write", "use of closed network connection",
                   ErrorKind::kClosed);
  }
  int fd;
  {
    MutexLock lock(mu_);
    fd = fd_;
  }
  Error err;
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE, not SIGPIPE.
    const ssize_t r =
        ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (r >= 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = OpError("write", ErrnoText(errno), ErrorKind::kGeneric);
      break;
    }
    if (!WaitReady(fd, POLLOUT, deadline)) {
      err = OpError("write", "i/o timeout", ErrorKind::kTimeout);
      break;
    }
  }
  bool closed;
  {
    MutexLock lock(mu_);
    closed = closed_;
  }
  Release();
  if (closed && err) {
    return OpError("write", "use of closed network connection",
                   ErrorKind::kClosed);
  }
  return err;
}

}  // namespace ox::net
