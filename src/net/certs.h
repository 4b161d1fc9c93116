// Trust anchors: the compiled-in root certificates (a selection of
// Mozilla's public roots, kept in certs/roots.pem), used instead of the
// operating system's trust store when --override-os-certs is set, and the
// operating system's own, found without parsing a whole bundle where a
// hashed directory allows.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ox::net {

// The bundle's PEM text (with its comment lines).
std::string_view EmbeddedRootsPem();

// The bundle as a certificate store, parsed at most once per process under
// a lock. Each call returns a new reference: the caller frees it with
// X509_STORE_free (or hands it to SSL_CTX_set_cert_store). A bundle that
// yields no certificate is a programming error: the process stops with
// "invalid PEM".
X509_STORE* EmbeddedRootStore();

// How many certificates the bundle holds.
size_t EmbeddedRootCount();

// Where the operating system's trust anchors are taken from.
struct SystemRootSource {
  std::string file;  // a PEM bundle parsed whole; empty: none
  std::string dir;   // hashed directories (":"-separated); empty: none
};

// The choice, made without reading a certificate: SSL_CERT_FILE when set
// (the operator's choice, with SSL_CERT_DIR if set too); else the hashed
// directory (SSL_CERT_DIR, or OpenSSL's default such as /etc/ssl/certs)
// when it holds "<hash>.<n>" links, from which OpenSSL reads only the
// certificates a chain needs, when it needs them (under a millisecond,
// where parsing the whole bundle costs 20 to 35); else OpenSSL's default
// bundle file. `getenv` reads the environment (null: the process's).
SystemRootSource ChooseSystemRoots(
    const std::function<const char*(const char*)>& getenv = nullptr);

// Makes `ctx` trust the system's roots as ChooseSystemRoots says, through
// a store built once per process for each source and shared (read-only)
// by every context. False when nothing could be loaded.
bool UseSystemRoots(SSL_CTX* ctx);

namespace internal {
// Parses `pem` into a new store; stops the process with "invalid PEM" when
// it yields no certificate. `count` receives the number of certificates.
X509_STORE* StoreFromPemOrDie(std::string_view pem, size_t* count);
}  // namespace internal

}  // namespace ox::net
