// A small HTTP/1.1 server on loopback for the sandbox and the transport
// tests: an accept loop, requests read with bounded sizes, keep-alive, and
// a handler that is handed the connection itself, so that misbehaving is a
// plain write, close, reset or stall rather than a work-around.
//
//   loopback_http::Server server({}, [](const Request& r, Connection& c) {
//     c.Write(FormatResponse({.status = 200, .body = "ok"}, r.last));
//     return Next::kKeepAlive;
//   });
//   auto port = server.Start();  // 127.0.0.1, a free port
//
// Requests the server cannot read (a broken head, a head or body over the
// bounds) are answered by the server itself (400, 413, 431, 501) and their
// connection is closed; the handler never sees them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace ox::loopback_http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it was sent.
struct Request {
  std::string method;
  std::string target;   // as sent, query included
  std::string version;  // "HTTP/1.1"
  Headers headers;      // in the order sent, values without outer blanks
  std::string body;     // as sent (chunked framing removed)
  // The last request the connection carries: the client asked to close,
  // spoke HTTP/1.0 without keep-alive, or the connection reached its
  // request limit. An answer to it should say "Connection: close".
  bool last = false;

  // The first value of the header `name` (any case), "" when none.
  std::string Header(std::string_view name) const;
  // The target's path without the query, percent escapes undone.
  std::string Path() const;
};

// The bytes of one connection, plain or wrapped (TLS). The server owns the
// socket; a stream never closes it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to `n` bytes; 0 or less when the peer closed or the read failed.
  virtual long Read(char* buf, size_t n) = 0;
  // All of `bytes`; false when the peer went away.
  virtual bool Write(std::string_view bytes) = 0;
  // Whether bytes were already taken off the socket and wait in the
  // stream (a TLS record read whole): poll would not see them.
  virtual bool Buffered() const { return false; }
};

// One accepted connection, as its handler sees it.
class Connection {
 public:
  Connection(int fd, int id, std::unique_ptr<Stream> stream);
  // Writes all of `bytes`; false when the peer went away.
  bool Write(std::string_view bytes) { return stream_->Write(bytes); }
  int Id() const { return id_; }  // 1 for the server's first connection
  int Requests() const { return requests_; }  // 1 during the first request
  int RemotePort() const { return remote_port_; }
  int Fd() const { return fd_; }

 private:
  friend class Server;
  int fd_;
  int id_;
  int requests_ = 0;
  int remote_port_ = 0;
  std::unique_ptr<Stream> stream_;
};

// What becomes of the connection once the handler returns.
enum class Next {
  kKeepAlive,  // read the next request (closed instead after a last one)
  kClose,      // close it: the client sees the end after what was written
  kReset,      // abort it: the client sees a reset
  kStall,      // neither read nor close until the server stops
};

using Handler = std::function<Next(const Request&, Connection&)>;

struct Response {
  int status = 200;
  Headers headers{};  // sent as they are, after the status line
  std::string body{};
  std::string content_type{};  // sent when not ""
};

// The response as bytes: status line with its usual reason, the headers,
// Content-Type, Content-Length, "Connection: close" when `close`, the body.
std::string FormatResponse(const Response& r, bool close);
// The usual reason text of a status ("Not Found"), "" for unknown ones.
std::string_view ReasonPhrase(int status);

class Server {
 public:
  struct Options {
    int port = 0;  // 0: a free port the system picks
    int backlog = 64;
    // Connections served at once; more wait in the backlog until one ends.
    size_t max_connections = 64;
    size_t max_head_bytes = size_t{64} << 10;
    size_t max_body_bytes = size_t{64} << 20;
    size_t max_requests_per_connection = 0;  // 0: no limit
    // Waiting for a request on an open connection (0: no limit).
    std::chrono::milliseconds idle_timeout{0};
    // Waiting for more of a request once it began (0: no limit).
    std::chrono::milliseconds read_timeout{0};
    // Wraps each accepted socket (a TLS handshake); null when the
    // connection cannot be used. Plain bytes when not set.
    std::function<std::unique_ptr<Stream>(int fd)> wrap{};
  };

  Server(Options options, Handler handler);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 on the configured port (never shared with another
  // socket) and accepts on a thread of its own; the port.
  Result<int> Start();
  // Stops accepting, ends every connection (a handler still running must
  // return by itself) and waits for the threads. Idempotent.
  void Stop();

  int Port() const { return port_; }
  int Accepted() const;  // connections accepted so far

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void AcceptLoop();
  void Serve(int fd, int id, Worker* self);
  // Reads and answers requests until the connection ends.
  void ServeRequests(Connection& conn) EXCLUDES(mu_);
  void Forget(int fd, Worker* self) EXCLUDES(mu_);
  void ReapDone() EXCLUDES(mu_);

  const Options options_;
  const Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written to end the accept loop's poll
  int port_ = 0;
  std::thread acceptor_;

  mutable Mutex mu_;
  CondVar changed_;  // a connection ended, or the server stops
  bool stopping_ GUARDED_BY(mu_) = false;
  int accepted_ GUARDED_BY(mu_) = 0;
  std::vector<int> open_fds_ GUARDED_BY(mu_);
  std::list<Worker> workers_ GUARDED_BY(mu_);
};

}  // namespace ox::loopback_http
