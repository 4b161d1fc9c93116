/*
 * Reads a credentials document into Credentials or a fault code. ReadCredentialDocument checks the
 * size before parsing, then fetches members through JsonText, which treats a member of the wrong
 * type as absent. The parsed JSON stays in the result even when a member is at fault, so callers
 * can look further.
 */
#include "cloud/credential_document.h"

#include <fmt/format.h>

#include <utility>

#include "core/gotext.h"

namespace ox::cloud {
namespace {

constexpr size_t kMaxShownBytes = 64;

}  // namespace

CredentialDocument ReadCredentialDocument(
    std::string_view text, const CredentialDocumentFormat& format) {
  CredentialDocument doc;
  if (text.size() > kMaxCredentialDocumentBytes) {
    doc.credentials = std::unexpected(CredentialDocumentFault::kTooLarge);
    return doc;
  }
  // The final false turns exceptions off: malformed text gives a discarded value, which is not an
  // object and so becomes kNotObject.
  doc.json = nlohmann::json::parse(text, nullptr, false);
  if (!doc.json.is_object()) {
    doc.credentials = std::unexpected(CredentialDocumentFault::kNotObject);
    return doc;
  }
  auto key = JsonText(doc.json, "AccessKeyId");
  auto secret = JsonText(doc.json, "SecretAccessKey");
  auto token = JsonText(doc.json, format.token_member);
  auto expiration = JsonText(doc.json, "Expiration");
  // The key and secret must be non-empty, but a required token or expiry need only be present
  // here; an empty expiry then fails as a time below.
  if (!key || key->empty() || !secret || secret->empty() ||
      (format.session_required && (!token || !expiration))) {
    doc.credentials = std::unexpected(CredentialDocumentFault::kMissingMember);
    return doc;
  }
  Credentials c;
  c.access_key_id = std::move(*key);
  c.secret_access_key = std::move(*secret);
  if (token) c.session_token = std::move(*token);
  // An empty expiry means none, unless one is required.
  if (expiration && (!expiration->empty() || format.session_required)) {
    auto t = gotext::ParseRFC3339(*expiration);
    if (!t) {
      doc.credentials =
          std::unexpected(CredentialDocumentFault::kBadExpiration);
      return doc;
    }
    c.expiration = *t;
  }
  c.source = format.source;
  doc.credentials = std::move(c);
  return doc;
}

std::optional<std::string> JsonText(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string ClipForError(std::string_view value) {
  // The dots come on top of the limit: 65 bytes become 64 plus "...", 67 in all.
  if (value.size() <= kMaxShownBytes) return std::string(value);
  return fmt::format("{}...", value.substr(0, kMaxShownBytes));
}

}  // namespace ox::cloud
