/*
 * Exercises the TLS client end to end over real loopback sockets, plus the root stores it verifies
 * against. A throw-away CA and a leaf it signs are made in memory; a background-thread server
 * presents the leaf, and the client dials it with different options, names and deadlines. The CA
 * also goes to a PEM file, which is how a test makes the client trust it. Tests then check exact
 * error text and kind, or swap a ping for a pong to prove that data flows. Server callbacks that
 * wait on a flag need it set before the server is destroyed, since its destructor joins the
 * thread.
 */
#include "net/tls.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "net/certs.h"
#include "net/dial.h"
#include "support/scoped_env.h"
#include "support/tcp_listener.h"
#include "support/temp_dir.h"

namespace ox::net {

using std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Throw-away certificates made with OpenSSL: a CA and leaves it signs.

struct KeyAndCert {
  // Owned by this struct and freed with it, so it is passed by reference or pointer; a copy would
  // free both twice. Null is fine for the OpenSSL free functions, so a half-built pair can be
  // destroyed.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyAndCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". A failed
// ASSERT leaves this helper only; MakeCert carries on after it.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the parser the issuer and subject certificates, which some values are computed from:
  // "hash" reads the subject's public key, so the key must be set on the certificate first.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  // Position -1 appends. The certificate stores its own copy, so the extension is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null, else a server certificate for `sans` signed
// by it, valid from `from` to `to` seconds relative to now.
void MakeCert(KeyAndCert& out, const char* cn, const KeyAndCert* issuer,
              const char* sans, long from = -3600, long to = 86400) {
  // Shared by all calls, so certificates signed by the same CA get distinct serial numbers.
  static long serial = 1;
  out.key = EVP_EC_gen("P-256");
  ASSERT_NE(out.key, nullptr);
  out.cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  // Offsets are in seconds from now. The defaults give a certificate valid from an hour ago
  // (-3600) until a day ahead (86400), which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), from);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), to);
  // This is the certificate's own name object, not a copy, so adding an entry edits the
  // certificate in place.
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  X509_set_pubkey(out.cert, out.key);
  // Without an issuer the certificate names itself as issuer and is signed with its own key below,
  // which makes it a self-signed root.
  X509* issuer_cert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
  if (issuer == nullptr) {
    AddExt(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(out.cert, issuer_cert, NID_key_usage,
           "critical,keyCertSign,cRLSign");
  } else {
    AddExt(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExt(out.cert, issuer_cert, NID_subject_alt_name, sans);
  }
  AddExt(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it. The result is the signature's length, or 0 on failure.
  ASSERT_GT(X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()),
            0);
}

// ---------------------------------------------------------------------------
// A loopback TLS server: each accepted connection runs the handshake and
// then `serve` (default: answer one line with "pong\n").

class TlsServer {
 public:
  using Serve = std::function<void(SSL*)>;

  TlsServer(const KeyAndCert& leaf, const KeyAndCert& ca,
            Serve serve = EchoPong)
      : serve_(std::move(serve)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.cert);
    SSL_CTX_use_PrivateKey(ctx_, leaf.key);
    // SSL_CTX_add_extra_chain_cert takes over the caller's reference. The extra one taken here is
    // released with the context, while `ca` keeps its own.
    X509_up_ref(ca.cert);
    SSL_CTX_add_extra_chain_cert(ctx_, ca.cert);
    EXPECT_TRUE(listener_.Ok());
    // Started last, because Run uses the context and the listener at once.
    thread_ = std::thread([this] { Run(); });
  }

  ~TlsServer() {
    // The order matters: raise the flag, wait for Run to leave its loop, then free the context it
    // was using. An idle loop notices within about 50 ms, but a `serve_` call in progress has to
    // return first.
    stop_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  std::string Addr() const { return listener_.Addr(); }
  int Handshakes() const { return handshakes_.load(); }

  // One successful read of up to 64 bytes triggers the reply; the content and the newline are not
  // checked.
  static void EchoPong(SSL* ssl) {
    char buf[64];
    if (SSL_read(ssl, buf, sizeof buf) > 0) SSL_write(ssl, "pong\n", 5);
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_.Fd(), POLLIN, 0};
      // The 50 ms limit lets the loop look at `stop_` again when no client comes. A timeout (0)
      // and an error (-1) are handled alike.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = listener_.Accept();
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // Clients that reject the certificate can make this fail. That is expected in several tests,
      // so the loop just cleans up and waits for the next connection.
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        serve_(ssl);
        SSL_shutdown(ssl);
      }
      // SSL_set_fd does not hand over the descriptor, so it is closed separately after the SSL
      // object is gone.
      SSL_free(ssl);
      ::close(c);
      // OpenSSL's error queue belongs to the thread; entries left by a failed handshake could be
      // mistaken for errors of the next connection.
      ERR_clear_error();
    }
  }

  Serve serve_;
  SSL_CTX* ctx_ = nullptr;
  testsupport::TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// Holds one CA and leaf for the whole suite, so keys are generated once. Tests treat them as
// read-only and make their own pair when they need a different certificate.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = new KeyAndCert;
    leaf = new KeyAndCert;
    MakeCert(*ca, "ox test CA", nullptr, nullptr);
    MakeCert(*leaf, "localhost", ca, "DNS:localhost,IP:127.0.0.1");
    // The process id keeps test processes running side by side from overwriting or deleting each
    // other's file.
    ca_file = (std::filesystem::temp_directory_path() /
               ("ox_tls_test_ca_" + std::to_string(::getpid()) + ".pem"))
                  .string();
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, ca->cert);
    std::fclose(f);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove(ca_file);
    delete leaf;
    delete ca;
  }

  // Dials `addr` and runs the handshake for `name`.
  static Result<ConnPtr> Connect(const std::string& addr,
                                 const TlsOptions& opts,
                                 const std::string& name,
                                 Deadline deadline = steady_clock::now() +
                                                     kTlsHandshakeTimeout) {
    // The default deadline is computed at the call, before this line, so building the context and
    // dialling use up part of the handshake's time.
    auto ctx = TlsContext::Create(opts);
    if (!ctx) return Unexpected(ctx.error());
    auto tcp = Dial(nullptr, "tcp", addr, kConnectTimeout, 0s);
    if (!tcp) return Unexpected(tcp.error());
    return TlsClient(std::move(*tcp), *ctx, name, deadline);
  }

  static void ExpectPong(Conn& conn) {
    ASSERT_FALSE(conn.Write("ping\n", steady_clock::now() + 5s));
    std::string got;
    char buf[16];
    // A Read may return fewer bytes than were sent, so pieces are gathered until the five bytes of
    // "pong\n" are in. The check for more than zero stops the loop from spinning on an empty read.
    while (got.size() < 5) {
      auto r = conn.Read(buf, sizeof buf, steady_clock::now() + 5s);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ASSERT_GT(*r, 0u);
      got.append(buf, *r);
    }
    EXPECT_EQ(got, "pong\n");
  }

  static inline KeyAndCert* ca = nullptr;
  static inline KeyAndCert* leaf = nullptr;
  static inline std::string ca_file;
};

TEST_F(TlsTest, UnknownAuthorityIsRefusedByBothTrustStores) {
  TlsServer server(*leaf, *ca);
  for (bool embedded : {false, true}) {
    SCOPED_TRACE(embedded ? "embedded roots" : "system roots");
    auto conn =
        Connect(server.Addr(),
                {.embedded_roots = embedded, .extra_ca_file = {}}, "localhost");
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(),
              "tls: failed to verify certificate: x509: certificate signed by "
              "unknown authority");
  }
}

// Both checks would fail here: the CA is not trusted and the leaf does not cover "wrong.example".
TEST_F(TlsTest, SkipVerifyAcceptsAnything) {
  TlsServer server(*leaf, *ca);
  for (bool embedded : {false, true}) {
    auto conn = Connect(
        server.Addr(),
        {.skip_verify = true, .embedded_roots = embedded, .extra_ca_file = {}},
        "wrong.example");
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    ExpectPong(**conn);
  }
}

TEST_F(TlsTest, TrustedCaIsAcceptedForNameAndAddress) {
  TlsServer server(*leaf, *ca);
  for (bool embedded : {false, true}) {
    for (const char* name : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(name);
      auto conn =
          Connect(server.Addr(),
                  {.embedded_roots = embedded, .extra_ca_file = ca_file}, name);
      ASSERT_TRUE(conn.has_value()) << conn.error().Message();
      ExpectPong(**conn);
    }
  }
}

TEST_F(TlsTest, WrongNameIsRefused) {
  TlsServer server(*leaf, *ca);
  const TlsOptions trusted{.extra_ca_file = ca_file};
  // The message lists the entries of the kind that was asked for: a host name is answered with the
  // DNS entry, an address with the IP entry.
  const std::pair<std::string, std::string> cases[] = {
      {"example.com",
       "x509: certificate is valid for localhost, not example.com"},
      {"127.0.0.2", "x509: certificate is valid for 127.0.0.1, not 127.0.0.2"},
  };
  for (const auto& [name, why] : cases) {
    auto conn = Connect(server.Addr(), trusted, name);
    ASSERT_FALSE(conn.has_value()) << name;
    EXPECT_EQ(conn.error().Message(),
              "tls: failed to verify certificate: " + why);
  }

  // Go reports the name before the authority: an untrusted certificate for
  // another name fails on the name.
  auto untrusted = Connect(server.Addr(), {}, "example.com");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().Message(),
              HasSubstr("certificate is valid for localhost, not example.com"));
}

TEST_F(TlsTest, ExpiredCertificateIsRefused) {
  KeyAndCert expired;
  // Valid from two hours ago until one hour ago. The CA itself is current and trusted, so the
  // leaf's dates are the only reason to refuse.
  MakeCert(expired, "localhost", ca, "DNS:localhost", -7200, -3600);
  TlsServer server(expired, *ca);
  auto conn = Connect(server.Addr(), {.extra_ca_file = ca_file}, "localhost");
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().Message(),
              StartsWith("tls: failed to verify certificate: x509: certificate "
                         "has expired or is not yet valid: current time "));
  // This wording tells a certificate that has run out from one that is not valid yet, as the first
  // part of the message covers both.
  EXPECT_THAT(conn.error().Message(), HasSubstr(" is after "));
}

TEST_F(TlsTest, HandshakeTimesOutAgainstASilentServer) {
  // Accepts (through the kernel's queue) and never says a word.
  testsupport::TcpListener listener({.backlog = 4});
  ASSERT_TRUE(listener.Ok());
  const std::string addr = listener.Addr();

  const auto start = steady_clock::now();
  // Dialling succeeds without an accept, so the wait falls in the handshake. The bounds below
  // allow 50 ms of slack under the 300 ms deadline, and 5 s is well short of the 15 s default,
  // which shows the given deadline was the one applied.
  auto conn = Connect(addr, {}, "localhost", steady_clock::now() + 300ms);
  const auto took = steady_clock::now() - start;
  listener.Close();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "net/http: TLS handshake timeout");
  EXPECT_EQ(conn.error().Kind(), ErrorKind::kTimeout);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

// A plain HTTP server on the port (a wrong port, a proxy) answers with
// text; the error says so instead of quoting OpenSSL's internals.
TEST_F(TlsTest, PlainTextPeerIsNamedAsSuch) {
  testsupport::TcpListener listener({.backlog = 4});
  ASSERT_TRUE(listener.Ok());
  std::thread server([&listener] {
    const int c = listener.Accept();
    const char kReply[] =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    ::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    // Keeps the socket open while the client reads the reply. Closing with the client's hello
    // still unread can reset the connection and lose the text.
    std::this_thread::sleep_for(200ms);
    ::close(c);
  });
  auto conn = Connect(listener.Addr(), {}, "localhost");
  server.join();
  listener.Close();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(),
            "tls: first record does not look like a TLS handshake");
}

TEST_F(TlsTest, IdleCheckTellsSessionTicketsFromAClosedPeer) {
  std::atomic<bool> release{false};
  // Holds the connection open after the pong, so the client sees a peer that is silent but alive
  // until `release` is set.
  TlsServer server(*leaf, *ca, [&](SSL* ssl) {
    TlsServer::EchoPong(ssl);
    while (!release) std::this_thread::sleep_for(5ms);
  });
  auto conn = Connect(server.Addr(), {.extra_ca_file = ca_file}, "localhost");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ExpectPong(**conn);
  // TLS 1.3 servers send session tickets after the handshake; they must not
  // make an idle connection look broken.
  std::this_thread::sleep_for(50ms);
  // Asked twice, so that a first check that disturbs the connection would show in the second.
  EXPECT_FALSE((*conn)->IdleBroken());
  EXPECT_FALSE((*conn)->IdleBroken());

  release = true;  // the server closes its end
  bool broken = false;
  // The close reaches the client some time after the flag is set, so this polls for up to about a
  // second (100 rounds of 10 ms).
  for (int i = 0; i < 100 && !broken; ++i) {
    std::this_thread::sleep_for(10ms);
    broken = (*conn)->IdleBroken();
  }
  EXPECT_TRUE(broken);
}

TEST_F(TlsTest, ReadHonoursItsDeadline) {
  std::atomic<bool> release{false};
  TlsServer server(*leaf, *ca, [&](SSL*) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  auto conn = Connect(server.Addr(), {.extra_ca_file = ca_file}, "localhost");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  char buf[8];
  auto r = (*conn)->Read(buf, sizeof buf, steady_clock::now() + 200ms);
  // Set before the assertions: a failing ASSERT returns at once, and the server's destructor would
  // then wait for a callback that never ends.
  release = true;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kTimeout);
  EXPECT_THAT(r.error().Message(), HasSubstr("i/o timeout"));
}

// The system's roots come from the hashed directory when it has hash
// links (read on demand), from SSL_CERT_FILE when the operator names one,
// else from the default bundle; a CA placed in either is trusted.
TEST_F(TlsTest, SystemRootsFromTheHashedDirectoryOrTheNamedFile) {
  const testsupport::TempDir roots;
  const std::string hashed = roots / "hashed";
  const std::string empty = roots / "empty";
  std::filesystem::create_directories(hashed);
  std::filesystem::create_directories(empty);
  // OpenSSL finds a CA in a directory by file name: the subject name's hash as eight hex digits,
  // then a counter, with ".0" for the first certificate with that hash.
  std::filesystem::copy_file(
      ca_file,
      hashed + "/" + fmt::format("{:08x}.0", X509_subject_name_hash(ca->cert)));

  struct Case {
    const char* file;  // SSL_CERT_FILE, null: unset
    const char* dir;   // SSL_CERT_DIR, null: unset
    std::string want_file, want_dir;
    bool trusted;  // the throw-away CA verifies
  };
  // A directory without hash links is dropped for the default bundle when no file is named (second
  // case), yet kept beside a named file (fourth case).
  const Case cases[] = {
      {nullptr, hashed.c_str(), "", hashed, true},
      {nullptr, empty.c_str(), X509_get_default_cert_file(), "", false},
      {ca_file.c_str(), nullptr, ca_file, "", true},
      {ca_file.c_str(), empty.c_str(), ca_file, empty, true},
  };
  const char* file_var = X509_get_default_cert_file_env();
  const char* dir_var = X509_get_default_cert_dir_env();
  testsupport::ScopedEnv vars;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "-") + " " +
                 (c.dir ? c.dir : "-"));
    // Stands in for the process environment, so the choice of source can be checked apart from the
    // real variables.
    auto env = [&](const char* name) -> const char* {
      if (std::string_view(name) == file_var) return c.file;
      if (std::string_view(name) == dir_var) return c.dir;
      return nullptr;
    };
    const SystemRootSource src = ChooseSystemRoots(env);
    EXPECT_EQ(src.file, c.want_file);
    EXPECT_EQ(src.dir, c.want_dir);

    // The same through the process environment and a real handshake.
    c.file ? vars.Set(file_var, c.file) : vars.Unset(file_var);
    c.dir ? vars.Set(dir_var, c.dir) : vars.Unset(dir_var);
    TlsServer server(*leaf, *ca);
    auto conn = Connect(server.Addr(), {}, "localhost");
    vars.Unset(file_var);
    vars.Unset(dir_var);
    if (c.trusted) {
      ASSERT_TRUE(conn.has_value()) << conn.error().Message();
      ExpectPong(**conn);
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_THAT(conn.error().Message(), HasSubstr("unknown authority"));
    }
  }
  // Without the variables, the machine's own directory is used when it is
  // hashed (Debian's /etc/ssl/certs is).
  const SystemRootSource plain =
      ChooseSystemRoots([](const char*) -> const char* { return nullptr; });
  // On two bools, != means exactly one is set: either a file or a directory, not both and not
  // neither.
  EXPECT_TRUE(plain.file.empty() != plain.dir.empty());
}

TEST(CertsTest, EmbeddedBundleLoadsOnce) {
  // Pins the size of the compiled-in bundle; changing the bundle's certificates means updating
  // this number.
  EXPECT_EQ(EmbeddedRootCount(), 127u);
  EXPECT_THAT(std::string(EmbeddedRootsPem()), HasSubstr("MPL-2.0"));
  // Both calls give the same store, but each result carries its own reference, hence the two
  // frees.
  X509_STORE* a = EmbeddedRootStore();
  X509_STORE* b = EmbeddedRootStore();
  EXPECT_EQ(a, b);
  X509_STORE_free(a);
  X509_STORE_free(b);
}

TEST(CertsDeathTest, BundleWithoutCertificatesIsFatal) {
  // The death test runs the statement in a child process and matches its stderr, so the exit does
  // not end the test run. The input is a PEM comment with no certificate block.
  EXPECT_DEATH(internal::StoreFromPemOrDie("# no certificates here\n", nullptr),
               "invalid PEM");
}

}  // namespace
}  // namespace ox::net
