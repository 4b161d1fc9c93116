// The HTTP/1.1 transport: our own connections (direct, SOCKS5
// or through an HTTP proxy), TLS, time-outs and a keep-alive pool; Beast
// turns messages into bytes and back. Redirects are never followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/conn.h"
#include "net/url.h"

namespace ox {
class Clock;
}  // namespace ox

namespace ox::net {

struct Header {
  std::string name;  // canonical form: "Content-Type"
  std::string value;
};
using Headers = std::vector<Header>;

// Case-insensitive lookup; "" when absent.
std::string_view HeaderValue(const Headers& h, std::string_view name);
// Replaces every value of `name` by one entry (name put in canonical form).
void SetHeader(Headers& h, std::string_view name, std::string value);
// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

struct Request {
  std::string method;  // sent as given
  Url url;
  Headers headers;
  std::optional<std::string>
      body;  // absent: no body; else sent with a known length
  // Overall limit for the whole exchange, 0 for none. When it runs out the
  // request is cancelled with the warnings "Cancelling request with uri %q"
  // and "Request with uri %q successfully cancelled after %v", and fails
  // with an error of kind kTimeout.
  std::chrono::nanoseconds timeout{0};
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"
  Headers headers;
  int64_t content_length = -1;  // declared length, -1 when unknown (chunked)
  std::string body;             // read whole
};

// What sends requests; the API and cloud clients take one so that tests can
// put a fake in its place.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends the request and reads the whole response. Errors read as Go's
  // client errors: `Post "https://host/v2/events": <cause>`, the URL with
  // any password redacted; time-outs are kind kTimeout and their text
  // contains "timeout".
  virtual Result<Response> RoundTrip(const Request& req) = 0;
};

// The proxy for a request's target: absent for a direct connection.
using ProxyFunc = std::function<Result<std::optional<Url>>(const Url& target)>;

class Transport : public RoundTripper {
 public:
  struct Options {
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds response_header_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(15);
    std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(180);
    // The inactivity limit of a direct connection (ToConn); 0: none.
    std::chrono::nanoseconds rw_timeout{0};
    ProxyFunc proxy;                 // null: never an HTTP proxy
    std::shared_ptr<Dialer> dialer;  // null: the direct dialer
    bool skip_verify = false;        // accept any certificate and host name
    bool embedded_roots = false;  // trust the compiled-in roots, not the OS's
    // How long a kept-alive connection has idled is read from this clock's
    // steady time; null: the real clock. (Time-outs of a request are real
    // time: they bound waits on sockets.)
    Clock* clock = nullptr;
  };

  explicit Transport(Options opts);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Result<Response> RoundTrip(const Request& req) override;
  void CloseIdleConnections();

  // Connections opened so far (for tests of connection reuse).
  uint64_t ConnectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ox::net
