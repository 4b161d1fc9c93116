#include "net/certs.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "core/mutex.h"

namespace ox::net {

// Generated from certs/roots.pem at build time (certs/embed.cmake).
extern const unsigned char kCaBundle[];
extern const std::size_t kCaBundleSize;

namespace {

// Process-wide because the compiled-in roots are: parsed once for every
// transport that trusts them.
Mutex g_mu;
X509_STORE* g_store GUARDED_BY(g_mu) = nullptr;  // loaded once, never freed
size_t g_count GUARDED_BY(g_mu) = 0;

void LoadOnceLocked() REQUIRES(g_mu) {
  if (g_store != nullptr) return;
  g_store = internal::StoreFromPemOrDie(EmbeddedRootsPem(), &g_count);
}

// A name OpenSSL's directory lookup reads: eight hexadecimal digits, ".",
// and a sequence number.
bool IsHashLink(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  for (size_t i = 9; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool HasHashLinks(const std::string& dirs) {
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str())) {
      bool found = false;
      while (dirent* e = ::readdir(d)) {
        if (IsHashLink(e->d_name)) {
          found = true;
          break;
        }
      }
      ::closedir(d);
      if (found) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

SystemRootSource ChooseSystemRoots(
    const std::function<const char*(const char*)>& getenv_fn) {
  auto env = [&](const char* name) -> std::string {
    const char* v = getenv_fn ? getenv_fn(name) : std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  const std::string file = env(X509_get_default_cert_file_env());
  std::string dir = env(X509_get_default_cert_dir_env());
  if (!file.empty()) return {file, dir};
  if (dir.empty()) dir = X509_get_default_cert_dir();
  if (HasHashLinks(dir)) return {"", dir};
  return {X509_get_default_cert_file(), ""};
}

bool UseSystemRoots(SSL_CTX* ctx) {
  const SystemRootSource src = ChooseSystemRoots();
  // One store per source for the whole process: a bundle is parsed once,
  // at the first handshake that needs it, however many transports ask.
  // Never destroyed, like the stores it holds, so that no thread still
  // handshaking at exit finds it gone.
  static Mutex mu;
  static auto& stores GUARDED_BY(mu) =
      *new std::map<std::pair<std::string, std::string>, X509_STORE*>;
  MutexLock lock(mu);
  X509_STORE*& store = stores[{src.file, src.dir}];
  if (store == nullptr) {
    X509_STORE* made = X509_STORE_new();
    bool loaded = false;
    if (!src.file.empty() &&
        X509_STORE_load_file(made, src.file.c_str()) == 1) {
      loaded = true;
    }
    if (!src.dir.empty() && X509_STORE_load_path(made, src.dir.c_str()) == 1) {
      loaded = true;
    }
    // A file or directory that is missing leaves its reason in OpenSSL's
    // queue; it must not surface as the error of a later call.
    ERR_clear_error();
    if (!loaded) {
      X509_STORE_free(made);
      stores.erase({src.file, src.dir});
      return false;
    }
    store = made;  // kept for the life of the process
  }
  X509_STORE_up_ref(store);
  SSL_CTX_set_cert_store(ctx, store);
  return true;
}

std::string_view EmbeddedRootsPem() {
  return {reinterpret_cast<const char*>(kCaBundle), kCaBundleSize};
}

X509_STORE* EmbeddedRootStore() {
  MutexLock lock(g_mu);
  LoadOnceLocked();
  X509_STORE_up_ref(g_store);
  return g_store;
}

size_t EmbeddedRootCount() {
  MutexLock lock(g_mu);
  LoadOnceLocked();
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
