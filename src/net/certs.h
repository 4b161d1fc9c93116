// The compiled-in root certificates (a selection of Mozilla's public roots,
// kept in certs/roots.pem), used instead of the operating system's trust
// store when --override-os-certs is set.
#pragma once

#include <openssl/types.h>

#include <cstddef>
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

namespace internal {
// Parses `pem` into a new store; stops the process with "invalid PEM" when
// it yields no certificate. `count` receives the number of certificates.
X509_STORE* StoreFromPemOrDie(std::string_view pem, size_t* count);
}  // namespace internal

}  // namespace ox::net
