// Test helpers for the transport: a small HTTP/1.1 (optionally TLS) server
// on loopback whose answers are scripted per request, so that tests can make
// it hang, drop connections or answer oddly; a throw-away certificate; and
// the real proxies the tests start. The server is the sandbox's loopback
// core (loopback_http/server.h) with a scripted handler.
#pragma once

// The socket headers and ports.h come along for the tests that play a
// peer by hand beside the server.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/types.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "core/strings.h"
#include "loopback_http/server.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ox::net::testing {

// A self-signed certificate for "localhost" and 127.0.0.1.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  TestCert();
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  int conn = 0;     // 1 for the first accepted connection
  int on_conn = 0;  // 1 for the first request on its connection

  // The header's value under any spelling of its name ("" when absent).
  std::string Header(std::string_view name) const {
    auto it = headers.find(AsciiStrToLower(name));
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  std::string raw;     // bytes sent as they are
  bool close = false;  // close the connection after sending `raw`
  bool hang = false;   // send `raw`, then neither answer nor close
};

// 200 with `body`.
Reply Ok(const std::string& body);

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  struct Config {
    bool tls = false;
    // Close a keep-alive connection after this long without a request
    // (0: never).
    std::chrono::milliseconds idle_close{0};
  };

  explicit TestServer(Handler handler) : TestServer(std::move(handler), {}) {}
  // Listening once constructed; throws when it cannot.
  TestServer(Handler handler, Config config);
  ~TestServer();

  int Port() const { return port_; }
  std::string HostPort() const;
  std::string Url(const std::string& path) const;
  int Accepted() const { return server_->Accepted(); }
  // The certificate a TLS server presents (self-signed).
  X509* Cert() const { return cert_.cert; }
  std::vector<SeenRequest> Requests() const EXCLUDES(mu_);

 private:
  loopback_http::Next Answer(const loopback_http::Request& r,
                             loopback_http::Connection& conn) EXCLUDES(mu_);

  Handler handler_;
  Config config_;
  TestCert cert_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<loopback_http::Server> server_;
  int port_ = 0;
  mutable Mutex mu_;
  std::vector<SeenRequest> seen_ GUARDED_BY(mu_);
};

// Starts tinyproxy on a free loopback port with Basic authentication
// `user`:`password`, its configuration in `dir`. Null when it is not
// installed.
std::unique_ptr<testsupport::Process> StartTinyproxy(
    const testsupport::TempDir& dir, const std::string& user,
    const std::string& password, int* port);

// Starts microsocks on a free loopback port, requiring `user`:`password`.
// Null when it is not installed.
std::unique_ptr<testsupport::Process> StartMicrosocks(
    const std::string& user, const std::string& password, int* port);

}  // namespace ox::net::testing
