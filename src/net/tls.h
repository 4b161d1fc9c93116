// TLS client connections (OpenSSL) layered on another Conn: SNI, host-name
// verification, and trust in either the system's store or the compiled-in
// roots. Errors read as Go's crypto/tls ones:
//   "tls: failed to verify certificate: x509: certificate signed by unknown
//    authority"
//   "tls: failed to verify certificate: x509: certificate is valid for
//    localhost, not example.com"
//   "net/http: TLS handshake timeout" (kind kTimeout)
//
//   auto tls = TlsContext::Create({.embedded_roots = true});
//   auto conn = TlsClient(std::move(tcp), tls.value(), "example.com",
//                         std::chrono::steady_clock::now() +
//                         kTlsHandshakeTimeout);
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "net/conn.h"

namespace ox::net {

inline constexpr std::chrono::nanoseconds kTlsHandshakeTimeout =
    std::chrono::seconds(15);

struct TlsOptions {
  // Accept any certificate and any host name in it (--skip-certs).
  bool skip_verify = false;
  // Trust the compiled-in roots only, not the system's (--override-os-certs).
  bool embedded_roots = false;
  // A PEM file whose certificates are trusted as well; for tests that run a
  // server with a throw-away CA. Empty: none.
  std::string extra_ca_file;
};

// One client configuration (an SSL_CTX), built once and shared by every
// connection made with it; immutable and safe to share between threads.
class TlsContext {
 public:
  // Errors: the extra CA file cannot be read, or OpenSSL fails to set up.
  static Result<std::shared_ptr<const TlsContext>> Create(
      const TlsOptions& opts);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const TlsOptions& Options() const { return opts_; }
  SSL_CTX* Native() const { return ctx_; }

 private:
  TlsContext(TlsOptions opts, SSL_CTX* ctx)
      : opts_(std::move(opts)), ctx_(ctx) {}
  const TlsOptions opts_;
  SSL_CTX* const ctx_;
};

// Runs the client handshake over `lower` (which the result then owns) for
// `server_name` (a host name or an IP literal, without port or brackets):
// SNI for names, verification of the chain and of the name or address
// unless skip_verify. The handshake must finish by `handshake_deadline`,
// else "net/http: TLS handshake timeout" (kTimeout). On any failure
// `lower` is closed.
//
// The result's Read and Write honour their deadlines (a passed one gives
// "i/o timeout", kTimeout). One Read or Write at a time; Close may come
// from another thread and then skips the close-notify alert.
Result<ConnPtr> TlsClient(ConnPtr lower, std::shared_ptr<const TlsContext> ctx,
                          std::string_view server_name,
                          Deadline handshake_deadline);

}  // namespace ox::net
