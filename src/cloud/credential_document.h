// The credentials documents that the container endpoint, instance metadata
// and a credential_process answer with: a JSON object holding an access key
// pair, perhaps a session token and an expiry.
//
//   auto doc = ReadCredentialDocument(body, kContainerDocument);
//   if (!doc.credentials) ... say why, in the source's own words
//
// The three spell the document alike but for the token's member name and
// which members must be there; what only one of them has ("Version" of
// credential_process, "Code" of instance metadata) the caller checks on
// `json`. Faults carry no text of the document: it holds the secret key and
// the session token, so each source words its own error from the fault.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/credentials.h"

namespace ox::cloud {

// A credentials document is a few kilobytes at most (a session token is the
// largest member); more is a misbehaving peer.
inline constexpr size_t kMaxCredentialDocumentBytes = 64 * 1024;

// How a source spells its document.
struct CredentialDocumentFormat {
  const char* token_member;  // "Token", or "SessionToken" (credential_process)
  // The token and "Expiration" must be present (an empty token is allowed,
  // an empty expiry is unreadable); else either may be missing.
  bool session_required;
  const char* source;  // Credentials::Source of what is read
};

enum class CredentialDocumentFault {
  kTooLarge,       // over kMaxCredentialDocumentBytes
  kNotObject,      // not JSON, or JSON but not an object
  kMissingMember,  // no AccessKeyId or SecretAccessKey (or an empty one), or
                   // no token or expiry where the format requires them
  kBadExpiration,  // "Expiration" is not an RFC 3339 time
};

struct CredentialDocument {
  // The parsed document, for members only one source has; not an object
  // when the fault is kTooLarge or kNotObject.
  nlohmann::json json;
  std::expected<Credentials, CredentialDocumentFault> credentials;
};

// Reads `text` as `format` spells it. Checks in this order: size, object,
// members, expiry.
CredentialDocument ReadCredentialDocument(
    std::string_view text, const CredentialDocumentFormat& format);

// The member `key` of the object `j` as text; absent when `j` is not an
// object or the member is missing or not a string.
std::optional<std::string> JsonText(const nlohmann::json& j, const char* key);

// A member that holds no secret (an error code, an expiry), cut to its
// first 64 bytes with "..." after, to show in an error: a hostile peer must
// not fill the log through it.
std::string ClipForError(std::string_view value);

}  // namespace ox::cloud
