#include "net/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>

#include "core/gotext.h"
#include "core/mutex.h"
#include "net/certs.h"

namespace ox::net {

using std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// A BIO that moves the TLS records through the Conn below, so that TLS runs
// over any connection (plain, wrapped with time-outs, or a proxy tunnel)
// and every wait honours the deadline of the operation in progress.

struct BioState {
  Conn* lower = nullptr;
  Deadline deadline;
  Error err;         // the last failure of the Conn below
  bool eof = false;  // the Conn below reached its end
};

int BioRead(BIO* b, char* buf, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  auto r = st->lower->Read(buf, static_cast<size_t>(len), st->deadline);
  if (!r) {
    st->err = r.error();
    // A time-out is a retry for OpenSSL, which keeps its state intact, so a
    // later read (or an idle check) can go on where this one stopped.
    if (st->err.Kind() == ErrorKind::kTimeout) BIO_set_retry_read(b);
    return -1;
  }
  if (*r == 0) st->eof = true;
  return static_cast<int>(*r);
}

int BioWrite(BIO* b, const char* buf, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  Error err = st->lower->Write(std::string_view(buf, static_cast<size_t>(len)),
                               st->deadline);
  if (err) {
    st->err = err;
    if (err.Kind() == ErrorKind::kTimeout) BIO_set_retry_write(b);
    return -1;
  }
  return len;
}

long BioCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight through, so there is never anything to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ox conn");
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// ---------------------------------------------------------------------------
// Certificate verification with Go's error texts. OpenSSL stops at the first
// problem it meets, in its own order; Go reports an expired leaf first, then
// a name mismatch, then an unknown authority. So every problem is noted and
// the handshake fails afterwards with the one Go would name.

struct VerifyState {
  std::string host;  // the name or IP literal the certificate must match
  bool is_ip = false;
  int expiry_err = 0;  // X509_V_ERR_* met at the leaf, 0 when none
  int name_err = 0;
  int authority_err = 0;
  int other_err = 0;
  X509* leaf = nullptr;  // referenced while verifying only
  std::string message;   // the text of the failure, "" when none
};

int SslIndex() {
  static const int kIndex =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}

VerifyState* StateOf(X509_STORE_CTX* sctx) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return nullptr;
  return static_cast<VerifyState*>(SSL_get_ex_data(ssl, SslIndex()));
}

bool IsAuthorityError(int e) {
  switch (e) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return true;
    default:
      return false;
  }
}

int RecordProblem(int ok, X509_STORE_CTX* sctx) {
  if (ok) return 1;
  VerifyState* vs = StateOf(sctx);
  if (vs == nullptr) return 0;
  const int e = X509_STORE_CTX_get_error(sctx);
  const int depth = X509_STORE_CTX_get_error_depth(sctx);
  int* slot = &vs->other_err;
  if ((e == X509_V_ERR_CERT_HAS_EXPIRED ||
       e == X509_V_ERR_CERT_NOT_YET_VALID) &&
      depth == 0) {
    slot = &vs->expiry_err;
  } else if (e == X509_V_ERR_HOSTNAME_MISMATCH ||
             e == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    slot = &vs->name_err;
  } else if (IsAuthorityError(e)) {
    slot = &vs->authority_err;
  }
  if (*slot == 0) *slot = e;
  return 1;  // go on, to meet the problems Go would name first
}

std::string Asn1TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  return gotext::FormatRFC3339Unix(static_cast<int64_t>(::timegm(&tm)));
}

std::string ExpiryText(int e, X509* leaf) {
  const std::string now =
      gotext::FormatRFC3339(std::chrono::system_clock::now());
  std::string detail;
  if (leaf != nullptr && e == X509_V_ERR_CERT_HAS_EXPIRED) {
    detail = fmt::format(": current time {} is after {}", now,
                         Asn1TimeText(X509_get0_notAfter(leaf)));
  } else if (leaf != nullptr) {
    detail = fmt::format(": current time {} is before {}", now,
                         Asn1TimeText(X509_get0_notBefore(leaf)));
  }
  return "x509: certificate has expired or is not yet valid" + detail;
}

std::string IpText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int len = ASN1_STRING_length(ip);
  const unsigned char* data = ASN1_STRING_get0_data(ip);
  if (len == 4) ::inet_ntop(AF_INET, data, buf, sizeof buf);
  if (len == 16) ::inet_ntop(AF_INET6, data, buf, sizeof buf);
  return buf;
}

std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i < 0) return "";
  const ASN1_STRING* s =
      X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string NameMismatchText(const VerifyState& vs) {
  X509* leaf = vs.leaf;
  if (leaf == nullptr) return "x509: certificate is not valid for " + vs.host;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr &&
      strcasecmp(CommonName(leaf).c_str(), vs.host.c_str()) == 0) {
    return "x509: certificate relies on legacy Common Name field, use SANs "
           "instead";
  }
  std::string valid;
  bool any_ip = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    std::string item;
    if (vs.is_ip && n->type == GEN_IPADD) {
      any_ip = true;
      item = IpText(n->d.iPAddress);
    } else if (!vs.is_ip && n->type == GEN_DNS) {
      item.assign(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
          static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
    } else {
      continue;
    }
    if (!valid.empty()) valid += ", ";
    valid += item;
  }
  GENERAL_NAMES_free(names);
  if (vs.is_ip && !any_ip) {
    return fmt::format(
        "x509: cannot validate certificate for {} because it doesn't contain "
        "any IP SANs",
        vs.host);
  }
  if (valid.empty()) {
    return "x509: certificate is not valid for any names, but wanted to "
           "match " +
           vs.host;
  }
  return fmt::format("x509: certificate is valid for {}, not {}", valid,
                     vs.host);
}

int VerifyChain(X509_STORE_CTX* sctx, void*) {
  VerifyState* vs = StateOf(sctx);
  if (vs == nullptr) return 0;
  X509_STORE_CTX_set_verify_cb(sctx, RecordProblem);
  vs->leaf = X509_STORE_CTX_get0_cert(sctx);
  const int ok = X509_verify_cert(sctx);
  if (vs->expiry_err != 0) {
    vs->message = ExpiryText(vs->expiry_err, vs->leaf);
  } else if (vs->name_err != 0) {
    vs->message = NameMismatchText(*vs);
  } else if (vs->authority_err != 0) {
    vs->message = "x509: certificate signed by unknown authority";
  } else if (vs->other_err != 0) {
    vs->message =
        std::string("x509: ") + X509_verify_cert_error_string(vs->other_err);
  } else if (ok != 1) {
    vs->message = std::string("x509: ") +
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx));
  }
  vs->leaf = nullptr;
  if (vs->message.empty()) return 1;
  const int first = vs->expiry_err      ? vs->expiry_err
                    : vs->name_err      ? vs->name_err
                    : vs->authority_err ? vs->authority_err
                    : vs->other_err     ? vs->other_err
                                        : X509_V_ERR_UNSPECIFIED;
  X509_STORE_CTX_set_error(sctx, first);
  return 0;
}

// ---------------------------------------------------------------------------

// Go's names of TLS alerts, for "remote error: tls: <name>".
std::string AlertText(int alert) {
  switch (alert) {
    case 0:
      return "close notify";
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 21:
      return "decryption failed";
    case 22:
      return "record overflow";
    case 30:
      return "decompression failure";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "revoked certificate";
    case 45:
      return "expired certificate";
    case 46:
      return "unknown certificate";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 49:
      return "access denied";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 60:
      return "export restriction";
    case 70:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case 80:
      return "internal error";
    case 86:
      return "inappropriate fallback";
    case 90:
      return "user canceled";
    case 100:
      return "no renegotiation";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 111:
      return "certificate unobtainable";
    case 112:
      return "unrecognized name";
    case 113:
      return "bad certificate status response";
    case 114:
      return "bad certificate hash value";
    case 115:
      return "unknown PSK identity";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    default:
      return fmt::format("alert({})", alert);
  }
}

// The text of the OpenSSL error on top of this thread's queue.
std::string SslErrorText() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "tls: internal error";
  const int reason = ERR_GET_REASON(e);
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      return "remote error: tls: " + AlertText(reason - SSL_AD_REASON_OFFSET);
    }
    if (reason == SSL_R_WRONG_VERSION_NUMBER) {
      return "tls: first record does not look like a TLS handshake";
    }
  }
  const char* text = ERR_reason_error_string(e);
  return fmt::format("tls: {}", text != nullptr ? text : "internal error");
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  const std::string bare = host.substr(0, host.find('%'));
  return ::inet_pton(AF_INET, bare.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

class TlsConn : public Conn {
 public:
  TlsConn(ConnPtr lower, std::shared_ptr<const TlsContext> ctx)
      : lower_(std::move(lower)), ctx_(std::move(ctx)) {
    state_.lower = lower_.get();
  }

  ~TlsConn() override {
    Close();
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees the BIO too
  }

  Error Handshake(std::string_view server_name, Deadline deadline)
      EXCLUDES(op_mu_) {
    // Nobody else has the connection yet; the lock only says what it guards.
    MutexLock lock(op_mu_);
    ssl_ = SSL_new(ctx_->Native());
    BIO* bio = ssl_ != nullptr ? BIO_new(ConnBioMethod()) : nullptr;
    if (bio == nullptr) return Error(SslErrorText());
    BIO_set_data(bio, &state_);
    SSL_set_bio(ssl_, bio, bio);

    verify_.host = std::string(server_name);
    verify_.is_ip = IsIpLiteral(verify_.host);
    SSL_set_ex_data(ssl_, SslIndex(), &verify_);
    if (!ctx_->Options().skip_verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      if (verify_.is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(
            param, verify_.host.substr(0, verify_.host.find('%')).c_str());
      } else {
        // Names only from the subject alternative names, as browsers do.
        X509_VERIFY_PARAM_set_hostflags(
            param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                       X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        X509_VERIFY_PARAM_set1_host(param, verify_.host.c_str(), 0);
      }
    }
    // Server name indication carries names only, never addresses.
    if (!verify_.is_ip && !verify_.host.empty()) {
      SSL_set_tlsext_host_name(ssl_, verify_.host.c_str());
    }

    state_.deadline = deadline;
    state_.err = Error();
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) {
      ERR_clear_error();
      return {};
    }
    failed_ = true;
    if (!verify_.message.empty()) {
      ERR_clear_error();
      return Error("tls: failed to verify certificate: " + verify_.message);
    }
    if (state_.err.Kind() == ErrorKind::kTimeout ||
        (deadline && steady_clock::now() >= *deadline)) {
      ERR_clear_error();
      return Error("net/http: TLS handshake timeout", ErrorKind::kTimeout);
    }
    if (state_.err) {
      ERR_clear_error();
      return state_.err;
    }
    if (state_.eof) {
      ERR_clear_error();
      return Error("EOF");
    }
    return Error(SslErrorText());
  }

  Result<size_t> Read(char* buf, size_t n, Deadline deadline) override
      EXCLUDES(op_mu_) {
    MutexLock lock(op_mu_);
    if (closed_.load()) return Unexpected(ClosedError());
    if (failed_) return Unexpected(Error("tls: connection failed earlier"));
    state_.deadline = deadline;
    state_.err = Error();
    ERR_clear_error();
    const int r =
        SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (r > 0) return static_cast<size_t>(r);
    Error err = IoFailure(r);
    if (!err) return size_t{0};  // end of stream
    return Unexpected(err);
  }

  Error Write(std::string_view data, Deadline deadline) override
      EXCLUDES(op_mu_) {
    MutexLock lock(op_mu_);
    if (closed_.load()) return ClosedError();
    if (failed_) return Error("tls: connection failed earlier");
    state_.deadline = deadline;
    while (!data.empty()) {
      state_.err = Error();
      ERR_clear_error();
      const int len = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
      const int r = SSL_write(ssl_, data.data(), len);
      if (r <= 0) {
        Error err = IoFailure(r);
        // A write cut short cannot be resumed with other data; the
        // connection is done for.
        failed_ = true;
        if (!err) return Error("tls: connection closed");
        return err;
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return {};
  }

  void Close() override EXCLUDES(op_mu_) {
    if (closed_.exchange(true)) return;
    // Say goodbye only when no other thread is inside OpenSSL; one that is
    // will be woken by closing the connection below.
    if (op_mu_.TryLock()) {
      if (ssl_ != nullptr && !failed_ && SSL_is_init_finished(ssl_)) {
        state_.deadline = steady_clock::now() + 1s;
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
      }
      op_mu_.Unlock();
    }
    lower_->Close();
  }

  int Fd() const override { return lower_->Fd(); }

  std::string RemoteAddr() const override { return lower_->RemoteAddr(); }

  bool IdleBroken() const override {
    return const_cast<TlsConn*>(this)->CheckIdle();
  }

 private:
  Error ClosedError() const {
    return Error("tls: use of closed connection", ErrorKind::kClosed);
  }

  // Sets last_io_error_ for a failed SSL_read/SSL_write; an empty error
  // stands for a clean end of stream.
  Error IoFailure(int r) REQUIRES(op_mu_) {
    const int e = SSL_get_error(ssl_, r);
    last_io_error_ = Error();
    switch (e) {
      case SSL_ERROR_ZERO_RETURN:
        break;  // the peer's close-notify: end of stream
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        last_io_error_ =
            state_.err ? state_.err : Error("i/o timeout", ErrorKind::kTimeout);
        break;
      case SSL_ERROR_SYSCALL:
        failed_ = true;
        if (state_.err) {
          last_io_error_ = state_.err;
        } else if (!state_.eof) {
          last_io_error_ = Error(SslErrorText());
        }
        break;
      default:
        failed_ = true;
        last_io_error_ = Error(SslErrorText());
        break;
    }
    ERR_clear_error();
    return last_io_error_;
  }

  bool CheckIdle() EXCLUDES(op_mu_) {
    if (closed_.load()) return true;
    if (!op_mu_.TryLock()) return false;  // in use, so not idle
    const bool broken = CheckIdleLocked();
    op_mu_.Unlock();
    return broken;
  }

  bool CheckIdleLocked() REQUIRES(op_mu_) {
    if (failed_) return true;
    if (SSL_has_pending(ssl_)) return true;
    const int f = lower_->Fd();
    if (f < 0) return true;
    pollfd p{f, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return false;
    // Readable: a session ticket the server sent after the handshake is
    // harmless and consumed here; data, an alert or the end are not.
    state_.deadline = steady_clock::now();
    state_.err = Error();
    ERR_clear_error();
    char c;
    const int r = SSL_peek(ssl_, &c, 1);
    if (r > 0) return true;
    const int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ && state_.err.Kind() == ErrorKind::kTimeout) {
      return false;
    }
    failed_ = true;
    return true;
  }

  const ConnPtr lower_;
  const std::shared_ptr<const TlsContext> ctx_;
  Mutex op_mu_;  // one OpenSSL call at a time
  SSL* ssl_ GUARDED_BY(op_mu_) = nullptr;
  BioState state_ GUARDED_BY(op_mu_);
  VerifyState verify_ GUARDED_BY(op_mu_);
  Error last_io_error_ GUARDED_BY(op_mu_);
  // OpenSSL reported a fatal error: no more I/O.
  bool failed_ GUARDED_BY(op_mu_) = false;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::shared_ptr<const TlsContext>> TlsContext::Create(
    const TlsOptions& opts) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Unexpected(Error(SslErrorText()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without close-notify ends the stream, as HTTP
  // servers commonly do; renegotiation is never wanted by this client.
  SSL_CTX_set_options(ctx,
                      SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Any certificate of the trusted set is an anchor, not only self-signed
  // roots.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx),
                              X509_V_FLAG_PARTIAL_CHAIN);

  auto fail = [&](std::string why) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return Unexpected(Error(std::move(why)));
  };
  if (opts.embedded_roots) {
    if (opts.extra_ca_file.empty()) {
      SSL_CTX_set_cert_store(ctx, EmbeddedRootStore());
    } else {
      // The shared store must not change: copy it for this context.
      X509_STORE* roots = EmbeddedRootStore();
      X509_STORE* store = X509_STORE_new();
      STACK_OF(X509)* certs = X509_STORE_get1_all_certs(roots);
      for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509_STORE_add_cert(store, sk_X509_value(certs, i));
      }
      sk_X509_pop_free(certs, X509_free);
      X509_STORE_free(roots);
      SSL_CTX_set_cert_store(ctx, store);
    }
  } else if (!UseSystemRoots(ctx)) {
    return fail("tls: can't load the system's root certificates");
  }
  if (!opts.extra_ca_file.empty() &&
      SSL_CTX_load_verify_file(ctx, opts.extra_ca_file.c_str()) != 1) {
    return fail(fmt::format("tls: can't load CA file {}", opts.extra_ca_file));
  }
  if (opts.skip_verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyChain, nullptr);
  }
  ERR_clear_error();
  return std::shared_ptr<const TlsContext>(new TlsContext(opts, ctx));
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Result<ConnPtr> TlsClient(ConnPtr lower, std::shared_ptr<const TlsContext> ctx,
                          std::string_view server_name,
                          Deadline handshake_deadline) {
  auto conn = std::make_unique<TlsConn>(std::move(lower), std::move(ctx));
  if (Error err = conn->Handshake(server_name, handshake_deadline)) {
    conn->Close();
    return Unexpected(err);
  }
  return ConnPtr(std::move(conn));
}

}  // namespace ox::net
