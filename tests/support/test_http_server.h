// Test helpers for the transport: a small HTTP/1.1 (optionally TLS) server
// on loopback whose answers are scripted per request, so that tests can make
// it hang, drop connections or answer oddly; a throw-away certificate; and
// the real proxies the tests start.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/tcp_listener.h"
#include "support/temp_dir.h"

namespace ox::net::testing {

// A self-signed certificate for "localhost" and 127.0.0.1.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  TestCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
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
    X509_EXTENSION* san = X509V3_EXT_conf_nid(
        nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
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

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  std::string raw;     // bytes sent as they are
  bool close = false;  // close the connection after sending `raw`
  bool hang = false;   // send `raw`, then neither answer nor close
};

inline Reply Ok(const std::string& body) {
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                      body.size(), body)};
}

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
  TestServer(Handler handler, Config config)
      : handler_(std::move(handler)), config_(config) {
    if (config_.tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, cert_.cert);
      SSL_CTX_use_PrivateKey(ctx_, cert_.key);
    }
    if (!listener_.ok()) {
      throw std::runtime_error("test server: bind/listen failed");
    }
    port_ = listener_.port();
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    listener_.Close();
    if (ctx_) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string HostPort() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string Url(const std::string& path) const {
    return fmt::format("{}://127.0.0.1:{}{}", config_.tls ? "https" : "http",
                       port_, path);
  }
  int Accepted() const { return accepted_.load(); }
  // The certificate a TLS server presents (self-signed).
  X509* cert() const { return cert_.cert; }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // One accepted connection, plain or TLS.
  struct Peer {
    int fd = -1;
    SSL* ssl = nullptr;
    ~Peer() {
      if (ssl) SSL_free(ssl);
    }
    long Read(char* buf, size_t n) {
      if (ssl) {
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : 0;
      }
      return ::read(fd, buf, n);
    }
    bool WriteAll(const std::string& s) {
      size_t off = 0;
      while (off < s.size()) {
        long w = ssl ? SSL_write(ssl, s.data() + off,
                                 static_cast<int>(s.size() - off))
                     : ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
      }
      return true;
    }
    bool Pending() const { return ssl && SSL_pending(ssl) > 0; }
  };

  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = listener_.Accept();
      if (fd < 0) continue;
      // As servers commonly do: a TLS answer written in several records
      // must not wait for the client's delayed acknowledgement.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int id = ++accepted_;
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  // Waits until the peer has bytes for us. False when the server stops,
  // the idle limit passes (only when `idle` is set) or the peer is gone.
  bool WaitReadable(Peer& peer, bool idle) {
    if (peer.Pending()) return true;
    auto start = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd p{peer.fd, POLLIN, 0};
      int r = ::poll(&p, 1, 10);
      if (r > 0) return true;
      if (r < 0) return false;
      if (idle && config_.idle_close.count() > 0 &&
          std::chrono::steady_clock::now() - start >= config_.idle_close) {
        return false;
      }
    }
    return false;
  }

  void Serve(int fd, int id) {
    // OpenSSL writes to the socket itself; a client that hung up must give
    // this thread EPIPE, not end the test binary. The client side keeps
    // the default, so a SIGPIPE there still shows.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Peer peer;
    peer.fd = fd;
    if (ctx_) {
      peer.ssl = SSL_new(ctx_);
      SSL_set_fd(peer.ssl, fd);
      if (SSL_accept(peer.ssl) != 1) {
        Forget(fd);
        return;
      }
    }
    std::string buf;
    char chunk[16384];
    for (int n = 1;; ++n) {
      // Headers.
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!WaitReadable(peer, buf.empty())) return Forget(fd);
        long r = peer.Read(chunk, sizeof chunk);
        if (r <= 0) return Forget(fd);
        buf.append(chunk, static_cast<size_t>(r));
      }
      SeenRequest req;
      req.conn = id;
      req.on_conn = n;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
          std::string name = h.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(),
                         [](unsigned char c) { return std::tolower(c); });
          size_t v = h.find_first_not_of(' ', colon + 1);
          req.headers[name] = v == std::string::npos ? "" : h.substr(v);
        }
        pos = e + 2;
      }
      // Body.
      size_t want = 0;
      if (auto cl = req.Header("content-length"); !cl.empty()) {
        want = std::stoul(cl);
      }
      while (buf.size() < want) {
        if (!WaitReadable(peer, false)) return Forget(fd);
        long r = peer.Read(chunk, sizeof chunk);
        if (r <= 0) return Forget(fd);
        buf.append(chunk, static_cast<size_t>(r));
      }
      req.body = buf.substr(0, want);
      buf.erase(0, want);
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(req);
      }
      Reply reply = handler_(req);
      if (!reply.raw.empty() && !peer.WriteAll(reply.raw)) return Forget(fd);
      if (reply.hang) {
        while (!stop_)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Forget(fd);
      }
      if (reply.close) return Forget(fd);
    }
  }

  void Forget(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd),
                    open_fds_.end());
    ::close(fd);
  }

  Handler handler_;
  Config config_;
  TestCert cert_;
  SSL_CTX* ctx_ = nullptr;
  testsupport::TcpListener listener_{{.backlog = 64}};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

// Starts tinyproxy on a free loopback port with Basic authentication
// `user`:`password`, its configuration in `dir`. Null when it is not
// installed.
inline std::unique_ptr<testsupport::Process> StartTinyproxy(
    const testsupport::TempDir& dir, const std::string& user,
    const std::string& password, int* port) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) return nullptr;
  *port = testsupport::FreePort();
  testsupport::WriteFile(
      dir / "tinyproxy.conf",
      fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                  "MaxClients 20\nLogLevel Info\nBasicAuth {} {}\n",
                  *port, user, password));
  auto p = std::make_unique<testsupport::Process>(
      "/usr/bin/tinyproxy",
      std::vector<std::string>{"-d", "-c", dir / "tinyproxy.conf"});
  if (!testsupport::WaitForPort(*port))
    throw std::runtime_error("tinyproxy did not start");
  return p;
}

// Starts microsocks on a free loopback port, requiring `user`:`password`.
// Null when it is not installed.
inline std::unique_ptr<testsupport::Process> StartMicrosocks(
    const std::string& user, const std::string& password, int* port) {
  if (::access("/usr/bin/microsocks", X_OK) != 0) return nullptr;
  *port = testsupport::FreePort();
  auto p = std::make_unique<testsupport::Process>(
      "/usr/bin/microsocks",
      std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(*port),
                               "-u", user, "-P", password});
  if (!testsupport::WaitForPort(*port))
    throw std::runtime_error("microsocks did not start");
  return p;
}

}  // namespace ox::net::testing
