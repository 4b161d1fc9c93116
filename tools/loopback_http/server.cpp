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
#include <charconv>
#include <cstring>
#include <optional>

#include "core/strings.h"

namespace ox::loopback_http {
namespace {

using Clock = std::chrono::steady_clock;

// The longest chunk-size line read, extensions included.
constexpr size_t kMaxChunkLine = 1024;
// A closing connection is drained this long at most, so that what the
// client still sends cannot turn the close into a reset that destroys
// the answer before it is read.
constexpr auto kLingerTime = std::chrono::seconds(1);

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
  bool Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n =
          ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, IsTokenChar);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether the comma-separated header value lists `token` (any case).
bool ListsToken(std::string_view value, std::string_view token) {
  for (std::string_view item : StrSplit(value, ',')) {
    if (EqualsIgnoreCase(TrimBlanks(item), token)) return true;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why a request cannot be read: the status the server answers with.
struct Refusal {
  int status;
  std::string message;
};

// Parses the head (request line and headers, without the blank line).
std::optional<Refusal> ParseHead(std::string_view head, Request& req) {
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) {
    return Refusal{400, "malformed request line"};
  }
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (!IsToken(req.method) || req.target.empty() ||
      req.target.find(' ') != std::string::npos ||
      (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
    return Refusal{400, "malformed request line"};
  }
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    const std::string_view h = head.substr(pos, e - pos);
    pos = e + 2;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || !IsToken(h.substr(0, colon))) {
      return Refusal{400, "malformed header line"};
    }
    req.headers.emplace_back(h.substr(0, colon),
                             TrimBlanks(h.substr(colon + 1)));
  }
  return std::nullopt;
}

// Reads the requests of one connection, within the server's bounds and
// time-outs.
class RequestReader {
 public:
  // What reading one request came to.
  enum class Got { kRequest, kEnded, kRefused };

  RequestReader(int fd, Stream& stream, const Server::Options& options)
      : fd_(fd), stream_(stream), options_(options) {}

  // The next request into `req`; with kRefused, `refusal` says why.
  Got Next(Request& req, Refusal& refusal) {
    deadline_.reset();
    if (Got got = ReadHead(req, refusal); got != Got::kRequest) return got;
    if (options_.read_timeout.count() > 0) {
      deadline_ = Clock::now() + options_.read_timeout;
    }
    return ReadBody(req, refusal);
  }

 private:
  // More bytes, waiting up to the idle limit before a request begins and
  // the read limit within one. False when none came.
  bool Fill() {
    std::chrono::milliseconds limit{0};
    if (deadline_) {
      limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                           *deadline_ - Clock::now()),
                       std::chrono::milliseconds(1));
    } else if (buf_.empty()) {
      limit = options_.idle_timeout;
    }
    if (!stream_.Buffered()) {
      pollfd p{fd_, POLLIN, 0};
      int r;
      do {
        r = ::poll(&p, 1, limit.count() > 0 ? static_cast<int>(limit.count())
                                             : -1);
      } while (r < 0 && errno == EINTR);
      if (r <= 0) return false;
    }
    char chunk[16384];
    const long n = stream_.Read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  Got Refuse(Refusal& out, int status, std::string message) {
    out = {status, std::move(message)};
    return Got::kRefused;
  }

  Got ReadHead(Request& req, Refusal& refusal) {
    size_t end;
    for (;;) {
      // Blank lines before a request are skipped, as clients may send one
      // after a body.
      while (buf_.starts_with("\r\n")) buf_.erase(0, 2);
      end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) break;
      if (buf_.size() > options_.max_head_bytes) {
        return Refuse(refusal, 431, "request head too large");
      }
      if (!buf_.empty() && !deadline_ && options_.read_timeout.count() > 0) {
        deadline_ = Clock::now() + options_.read_timeout;
      }
      if (!Fill()) return Got::kEnded;
    }
    if (end > options_.max_head_bytes) {
      return Refuse(refusal, 431, "request head too large");
    }
    if (auto bad = ParseHead(std::string_view(buf_).substr(0, end), req)) {
      refusal = *bad;
      return Got::kRefused;
    }
    buf_.erase(0, end + 4);
    return Got::kRequest;
  }

  Got ReadBody(Request& req, Refusal& refusal) {
    std::optional<size_t> length;
    for (const auto& [k, v] : req.headers) {
      if (!EqualsIgnoreCase(k, "Content-Length")) continue;
      size_t n = 0;
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      const bool whole = p == v.data() + v.size() && !v.empty();
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() && whole && n > options_.max_body_bytes)) {
        return Refuse(refusal, 413, "request body too large");
      }
      if (ec != std::errc() || !whole || (length && *length != n)) {
        return Refuse(refusal, 400, "malformed Content-Length");
      }
      length = n;
    }
    const std::string te = req.Header("Transfer-Encoding");
    const bool chunked = !te.empty();
    if (chunked && length) {
      return Refuse(refusal, 400, "both Content-Length and Transfer-Encoding");
    }
    if (chunked && !EqualsIgnoreCase(te, "chunked")) {
      return Refuse(refusal, 501, "unsupported Transfer-Encoding");
    }
    if ((chunked || length.value_or(0) > 0) && req.version == "HTTP/1.1" &&
        EqualsIgnoreCase(req.Header("Expect"), "100-continue")) {
      stream_.Write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (chunked) return ReadChunks(req, refusal);
    // Without either header a request has no body.
    const size_t want = length.value_or(0);
    while (buf_.size() < want) {
      if (!Fill()) return Got::kEnded;
    }
    req.body = buf_.substr(0, want);
    buf_.erase(0, want);
    return Got::kRequest;
  }

  Got ReadChunks(Request& req, Refusal& refusal) {
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (buf_.size() > kMaxChunkLine) {
          return Refuse(refusal, 400, "malformed chunk");
        }
        if (!Fill()) return Got::kEnded;
      }
      const std::string_view line =
          std::string_view(buf_).substr(0, std::min(eol, buf_.find(';')));
      size_t size = 0;
      const auto [p, ec] =
          std::from_chars(line.data(), line.data() + line.size(), size, 16);
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() &&
           size > options_.max_body_bytes - req.body.size())) {
        return Refuse(refusal, 413, "request body too large");
      }
      if (ec != std::errc() || p != line.data() + line.size()) {
        return Refuse(refusal, 400, "malformed chunk");
      }
      buf_.erase(0, eol + 2);
      if (size == 0) return SkipTrailers(refusal);
      while (buf_.size() < size + 2) {
        if (!Fill()) return Got::kEnded;
      }
      if (buf_.compare(size, 2, "\r\n") != 0) {
        return Refuse(refusal, 400, "malformed chunk");
      }
      req.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
    }
  }

  // The trailer lines after the last chunk, up to the blank line; dropped.
  Got SkipTrailers(Refusal& refusal) {
    size_t eol;
    while ((eol = buf_.find("\r\n")) != 0) {
      if (eol != std::string::npos) {
        buf_.erase(0, eol + 2);
      } else if (buf_.size() > options_.max_head_bytes) {
        return Refuse(refusal, 431, "request trailers too large");
      } else if (!Fill()) {
        return Got::kEnded;
      }
    }
    buf_.erase(0, 2);
    return Got::kRequest;
  }

  const int fd_;
  Stream& stream_;
  const Server::Options& options_;
  std::string buf_;  // read and not yet used: pipelined requests stay here
  std::optional<Clock::time_point> deadline_;  // of the request begun
};

// Ends the connection after its last answer: a drained close, so that bytes
// the client still sends do not reset it before it read the answer.
void CloseGracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + kLingerTime;
  char sink[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) return;
    if (p.revents == 0) continue;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

// Whether the request is the last its connection carries.
bool IsLast(const Request& req, int served, size_t max_requests) {
  const std::string connection = req.Header("Connection");
  return ListsToken(connection, "close") ||
         (req.version == "HTTP/1.0" && !ListsToken(connection, "keep-alive")) ||
         (max_requests > 0 && static_cast<size_t>(served) >= max_requests);
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

std::string Request::Path() const {
  const std::string_view raw =
      std::string_view(target).substr(0, target.find('?'));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int hi = HexDigit(raw[i + 1]), lo = HexDigit(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string FormatResponse(const Response& r, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " ";
  out += ReasonPhrase(r.status);
  out += "\r\n";
  bool has_type = false;
  for (const auto& [k, v] : r.headers) {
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

Server::~Server() { Stop(); }

int Server::Accepted() const {
  MutexLock lock(mu_);
  return accepted_;
}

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
    const int err = errno;
    ::close(fd);
    return Unexpected(Errorf("listen on 127.0.0.1:{}: {}", options_.port,
                             std::strerror(err)));
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return port_;
}

void Server::Stop() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Reads, polls and stalls of every connection end here.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    changed_.NotifyAll();
  }
  if (acceptor_.joinable()) {
    const char x = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &x, 1);
    acceptor_.join();
  }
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
    if (stopping_) {
      ::close(fd);
      return;
    }
    const int id = ++accepted_;
    open_fds_.push_back(fd);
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
    Connection conn(fd, id, std::move(stream));
    ServeRequests(conn);
  }
  Forget(fd, self);
}

void Server::ServeRequests(Connection& conn) {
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
  self->done = true;
  changed_.NotifyAll();
}

}  // namespace ox::loopback_http
