/*
 * Runs a scripted loopback server and starts real proxies for transport tests. The loopback server
 * core accepts connections and parses requests; with TLS on, the wrap callback first turns each
 * socket into a TlsStream. Requests then reach TestServer::Answer, which records them in seen_
 * under mu_, calls the test's handler, and translates its Reply into bytes and a decision about
 * the connection.
 */
#include "support/test_http_server.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/files.h"
#include "support/ports.h"

namespace ox::net::testing {
namespace {

// A connection after the TLS handshake. The server owns the socket.
class TlsStream : public loopback_http::Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  // Frees the SSL object but leaves the descriptor open, because SSL_set_fd attaches it without
  // taking ownership.
  ~TlsStream() override { SSL_free(ssl_); }
  long Read(char* buf, size_t n) override {
    const int r = SSL_read(ssl_, buf, static_cast<int>(n));
    // A closed connection and a read error both come back as 0, so the caller cannot tell them
    // apart.
    return r > 0 ? r : 0;
  }
  bool Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const int w =
          SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  // Decrypted bytes can wait inside the SSL object while the socket has nothing to read, so
  // polling the descriptor alone would miss them.
  bool Buffered() const override { return SSL_pending(ssl_) > 0; }

 private:
  SSL* ssl_;
};

}  // namespace

TestCert::TestCert() {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                            "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields and the extension set above.
  X509_sign(cert, key, EVP_sha256());
}

TestCert::~TestCert() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

Reply Ok(const std::string& body) {
  // The length is counted in bytes: Ok("hi") sends Content-Length: 2.
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                      body.size(), body)};
}

TestServer::TestServer(Handler handler, Config config)
    : handler_(std::move(handler)), config_(config) {
  loopback_http::Server::Options options{.idle_timeout = config_.idle_close};
  if (config_.tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_.cert);
    SSL_CTX_use_PrivateKey(ctx_, cert_.key);
    options.wrap = [this](int fd) -> std::unique_ptr<loopback_http::Stream> {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // The handshake happens here. On failure the SSL object is freed and null returned; on
      // success TlsStream takes it over.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return nullptr;
      }
      return std::make_unique<TlsStream>(ssl);
    };
  }
  server_ = std::make_unique<loopback_http::Server>(
      std::move(options),
      [this](const loopback_http::Request& r, loopback_http::Connection& c) {
        return Answer(r, c);
      });
  auto port = server_->Start();
  if (!port) {
    throw std::runtime_error("test server: " + port.error().Message());
  }
  port_ = *port;
}

TestServer::~TestServer() {
  // Stop first: the server's callbacks hold `this` and use ctx_, the handler and seen_.
  server_->Stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string TestServer::HostPort() const {
  return fmt::format("127.0.0.1:{}", port_);
}

std::string TestServer::Url(const std::string& path) const {
  return fmt::format("{}://127.0.0.1:{}{}", config_.tls ? "https" : "http",
                     port_, path);
}

std::vector<SeenRequest> TestServer::Requests() const {
  MutexLock lock(mu_);
  return seen_;
}

loopback_http::Next TestServer::Answer(const loopback_http::Request& r,
                                       loopback_http::Connection& conn) {
  SeenRequest req{.method = r.method,
                  .target = r.target,
                  .headers = {},
                  .body = r.body,
                  .conn = conn.Id(),
                  .on_conn = conn.Requests()};
  // Header() looks names up in lower case. Names that differ in case alone share one entry, and
  // the later value wins.
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
    req.headers[lower] = value;
  }
  {
    // Recorded before the handler runs, so Requests() already shows a request that is still being
    // answered. The lock is released first, so a handler may itself call Requests().
    MutexLock lock(mu_);
    seen_.push_back(req);
  }
  const Reply reply = handler_(req);
  // The order sets the precedence: a failed write closes the connection whatever the flags say,
  // and hang wins over close. An empty raw skips the write.
  if (!reply.raw.empty() && !conn.Write(reply.raw)) {
    return loopback_http::Next::kClose;
  }
  if (reply.hang) return loopback_http::Next::kStall;
  if (reply.close) return loopback_http::Next::kClose;
  return loopback_http::Next::kKeepAlive;
}

std::unique_ptr<testsupport::Process> StartTinyproxy(
    const testsupport::TempDir& dir, const std::string& user,
    const std::string& password, int* port) {
  // A missing program gives null and leaves *port untouched; one that is installed but does not
  // come up throws.
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) return nullptr;
  *port = testsupport::FreePort();
  testsupport::WriteFile(
      dir / "tinyproxy.conf",
      fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                  "MaxClients 20\nLogLevel Info\nBasicAuth {} {}\n",
                  *port, user, password));
  // The -d flag keeps tinyproxy in the foreground, so the Process stands for the proxy itself and
  // not for a parent that exits at once.
  auto p = std::make_unique<testsupport::Process>(
      "/usr/bin/tinyproxy",
      std::vector<std::string>{"-d", "-c", dir / "tinyproxy.conf"});
  if (!testsupport::WaitForPort(*port))
    throw std::runtime_error("tinyproxy did not start");
  return p;
}

std::unique_ptr<testsupport::Process> StartMicrosocks(
    const std::string& user, const std::string& password, int* port) {
  if (::access("/usr/bin/microsocks", X_OK) != 0) return nullptr;
  *port = testsupport::FreePort();
  // The address, port and credentials all go on the command line, so no configuration file or
  // directory is needed.
  auto p = std::make_unique<testsupport::Process>(
      "/usr/bin/microsocks",
      std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(*port),
                               "-u", user, "-P", password});
  if (!testsupport::WaitForPort(*port))
    throw std::runtime_error("microsocks did not start");
  return p;
}

}  // namespace ox::net::testing
