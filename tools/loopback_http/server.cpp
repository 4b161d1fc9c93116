#include "loopback_http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/strings.h"
#include "loopback_http/request_reader.h"

namespace ox::loopback_http {
namespace {

using Clock = std::chrono::steady_clock;

// A closing connection is drained this long at most, so that what the
// client still sends cannot turn the close into a reset that destroys
// the answer before it is read.
constexpr auto kLingerTime = std::chrono::seconds(1);

// Reads straight from the socket and holds nothing back, so the inherited Buffered, which answers
// false, is right for it.
class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  long Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  // send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns the
  // SIGPIPE of a closed peer into an error return.
  bool Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  }
  if (a.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  }
  return 0;
}

// Ends the connection after its last answer: a drained close, so that bytes
// the client still sends do not reset it before it read the answer.
void CloseGracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + kLingerTime;
  char sink[4096];
  while (Clock::now() < until) {
    // The wait is cut into slices of 100 ms so that the time limit is looked at even when the
    // client is silent. After a time-out or an interrupted poll revents is still 0, and the loop
    // goes round again.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) return;
    if (p.revents == 0) continue;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    // The status line then reads "HTTP/1.1 299 " with its blank kept, which HTTP wants even
    // without a reason.
    default:
      return "";
  }
}

std::string FormatResponse(const Response& r, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " ";
  out += ReasonPhrase(r.status);
  out += "\r\n";
  bool has_type = false;
  for (const auto& [k, v] : r.headers) {
    // A Content-Type among the headers takes the place of r.content_type. Content-Length has no
    // such test and is written from the body's size, so callers must not list their own.
    has_type = has_type || EqualsIgnoreCase(k, "Content-Type");
    out += k + ": " + v + "\r\n";
  }
  if (!r.content_type.empty() && !has_type) {
    out += "Content-Type: " + r.content_type + "\r\n";
  }
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

Connection::Connection(int fd, int id, std::unique_ptr<Stream> stream)
    : fd_(fd), id_(id), stream_(std::move(stream)) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    remote_port_ = PortOf(peer);
  }
}

Server::Server(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

// The threads work on this object, so its members may go only after Stop has joined them;
// destroying a joinable std::thread would also end the process.
Server::~Server() { Stop(); }

int Server::Accepted() const {
  MutexLock lock(mu_);
  return accepted_;
}

// To be called once per Server: nothing sets stopping_ back to false, and assigning to an
// acceptor_ that still runs would end the process.
Result<int> Server::Start() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Errorf("socket: {}", std::strerror(errno)));
  // SO_REUSEADDR lets a restart bind past TIME_WAIT; SO_REUSEPORT is left
  // off, with which a second server on the same port would silently share
  // the traffic.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, options_.backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    // Saved first, as close may change errno.
    const int err = errno;
    ::close(fd);
    return Unexpected(Errorf("listen on 127.0.0.1:{}: {}", options_.port,
                             std::strerror(err)));
  }
  // Set before the thread starts, because AcceptLoop reads it without a lock. The port comes from
  // getsockname, which tells the one the system picked when 0 was asked for.
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return port_;
}

void Server::Stop() {
  {
    // Flag and shutdowns share one lock, so a connection accepted meanwhile is either in open_fds_
    // and ended here, or finds stopping_ set and is closed by AcceptLoop. Forget closes sockets
    // under the same lock, so no descriptor in the list can already belong to something else.
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Reads, polls and stalls of every connection end here.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    changed_.NotifyAll();
  }
  if (acceptor_.joinable()) {
    // Ends the acceptor's poll at once; otherwise it could sleep on for up to a second.
    const char x = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &x, 1);
    acceptor_.join();
  }
  // With the acceptor gone no worker can be added. They are joined outside the lock because each
  // needs mu_ in Forget to finish, and splicing leaves the nodes where they are, so their `self`
  // pointers stay valid.
  std::list<Worker> workers;
  {
    MutexLock lock(mu_);
    workers.splice(workers.end(), workers_);
  }
  for (auto& w : workers) w.thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  listen_fd_ = -1;
}

void Server::ReapDone() {
  std::list<Worker> done;
  {
    MutexLock lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Taken before the splice, after which `it` belongs to `done` and would lead through the
      // wrong list.
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : done) w.thread.join();
}

void Server::AcceptLoop() {
  for (;;) {
    ReapDone();
    {
      // Connections beyond the limit wait in the backlog.
      MutexLock lock(mu_);
      while (!stopping_ && open_fds_.size() >= options_.max_connections) {
        changed_.Wait(lock);
      }
      if (stopping_) return;
    }
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Wakes now and then to join the threads of ended connections.
    if (::poll(p, 2, 1000) <= 0 || !(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Headers and body may go out in separate writes; without this,
    // Nagle's algorithm and delayed ACKs add 40 ms to answers.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    MutexLock lock(mu_);
    // Stop may have run since the check above. It did not see this socket, so nobody else would
    // end it.
    if (stopping_) {
      ::close(fd);
      return;
    }
    const int id = ++accepted_;
    open_fds_.push_back(fd);
    // A std::list never moves its elements, so the thread may keep a pointer to its entry while
    // others come and go. Holding mu_ keeps a quick worker from marking itself done before
    // `thread` is set.
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([this, fd, id, self = &w] { Serve(fd, id, self); });
  }
}

void Server::Serve(int fd, int id, Worker* self) {
  // A client that hung up must give this thread EPIPE, not end the
  // process: OpenSSL writes to the socket itself.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_ptr<Stream> stream =
      options_.wrap ? options_.wrap(fd) : std::make_unique<PlainStream>(fd);
  if (stream) {
    // The connection and its stream are destroyed at the end of this block, while the socket is
    // still open; Forget closes it afterwards, also when there was no stream.
    Connection conn(fd, id, std::move(stream));
    ServeRequests(conn);
  }
  Forget(fd, self);
}

void Server::ServeRequests(Connection& conn) {
  // One reader for the whole connection, as it may already hold the start of the next request.
  RequestReader reader(conn.fd_, *conn.stream_, options_);
  for (;;) {
    Request req;
    Refusal refusal;
    switch (reader.Next(req, refusal)) {
      case RequestReader::Got::kEnded:
        return;
      case RequestReader::Got::kRefused:
        conn.Write(FormatResponse({.status = refusal.status,
                                   .body = refusal.message + "\n",
                                   .content_type = "text/plain"},
                                  /*close=*/true));
        // A refused request often leaves unread bytes, such as the body after a 413, and closing a
        // socket over unread data resets it.
        CloseGracefully(conn.fd_);
        return;
      case RequestReader::Got::kRequest:
        break;
    }
    ++conn.requests_;
    req.last =
        IsLast(req, conn.requests_, options_.max_requests_per_connection);
    switch (handler_(req, conn)) {
      case Next::kKeepAlive:
        // `continue` goes on with the outer loop. After a last request the connection closes even
        // though the handler asked to keep it.
        if (!req.last) continue;
        [[fallthrough]];
      case Next::kClose:
        CloseGracefully(conn.fd_);
        return;
      case Next::kReset: {
        // A zero linger makes the close send a reset.
        const linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(conn.fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
      }
      // changed_ also fires when other connections end, hence the loop. The stalled socket stays
      // in open_fds_ and counts towards max_connections.
      case Next::kStall: {
        MutexLock lock(mu_);
        while (!stopping_) changed_.Wait(lock);
        return;
      }
    }
  }
}

void Server::Forget(int fd, Worker* self) {
  MutexLock lock(mu_);
  std::erase(open_fds_, fd);
  ::close(fd);
  // The entry must not be touched once the lock is released: the acceptor may then take it out,
  // join this thread and free it.
  self->done = true;
  changed_.NotifyAll();
}

}  // namespace ox::loopback_http
