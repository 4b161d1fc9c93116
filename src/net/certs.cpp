#include "net/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ox::net {

// Generated from certs/roots.pem at build time (certs/embed.cmake).
extern const unsigned char kCaBundle[];
extern const std::size_t kCaBundleSize;

namespace {

std::mutex g_mu;
X509_STORE* g_store = nullptr;  // guarded by g_mu; loaded once, never freed
size_t g_count = 0;             // guarded by g_mu

void LoadOnce() {
  std::lock_guard lock(g_mu);
  if (g_store != nullptr) return;
  g_store = internal::StoreFromPemOrDie(EmbeddedRootsPem(), &g_count);
}

}  // namespace

std::string_view EmbeddedRootsPem() {
  return {reinterpret_cast<const char*>(kCaBundle), kCaBundleSize};
}

X509_STORE* EmbeddedRootStore() {
  LoadOnce();
  std::lock_guard lock(g_mu);
  X509_STORE_up_ref(g_store);
  return g_store;
}

size_t EmbeddedRootCount() {
  LoadOnce();
  std::lock_guard lock(g_mu);
  return g_count;
}

namespace internal {

X509_STORE* StoreFromPemOrDie(std::string_view pem, size_t* count) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  size_t n = 0;
  if (store != nullptr && bio != nullptr) {
    // Text between the blocks (our comment lines) is skipped by the reader.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++n;
      X509_free(cert);
    }
  }
  BIO_free(bio);
  // The reader ends on "no start line" at the end of the text; drop that
  // so it cannot surface as the error of a later TLS call on this thread.
  ERR_clear_error();
  if (n == 0) {
    // The bundle is compiled in: no certificate in it is a build fault,
    // never a condition to run on with.
    std::fputs("invalid PEM\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  if (count != nullptr) *count = n;
  return store;
}

}  // namespace internal
}  // namespace ox::net
