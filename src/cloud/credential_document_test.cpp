// The credentials document as each source spells it, its faults, and the
// size limit at its edge.
#include "cloud/credential_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/gotext.h"

namespace ox::cloud {
namespace {

// The container and process formats differ in the token's member name, the container and role
// formats in whether token and expiry are required. Between them the table can test each setting
// apart from the other.
constexpr CredentialDocumentFormat kContainer = {
    .token_member = "Token", .session_required = false, .source = "container"};
constexpr CredentialDocumentFormat kProcess = {.token_member = "SessionToken",
                                               .session_required = false,
                                               .source = "process"};
constexpr CredentialDocumentFormat kRole = {.token_member = "Token",
                                            .session_required = true,
                                            .source = "instance-metadata"};

TEST(CredentialDocumentTest, ReadsEachSourcesSpellingAndNamesTheFault) {
  using enum CredentialDocumentFault;
  struct Case {
    const char* name;
    // A reference is enough, since the formats are constants at namespace scope and outlive the
    // table.
    const CredentialDocumentFormat& format;
    std::string text;
    std::optional<CredentialDocumentFault> fault;  // none: credentials
    std::string token = "";
    std::string expiration = "";  // "" for none
  };
  // Some rows matter as pairs. An empty expiry is accepted for the container format but is
  // kBadExpiration for the role, which requires one. The oversized text is all spaces and would be
  // kNotObject if it were parsed, so getting kTooLarge shows that the size is checked first.
  const Case cases[] = {
      {"container, all members", kContainer,
       R"({"AccessKeyId":"AK","SecretAccessKey":"s","Token":"t",
           "Expiration":"2100-01-02T03:04:05Z"})",
       std::nullopt, "t", "2100-01-02T03:04:05Z"},
      {"container, long-term keys", kContainer,
       R"({"AccessKeyId":"AK","SecretAccessKey":"s","Expiration":""})",
       std::nullopt},
      {"process reads SessionToken, not Token", kProcess,
       R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"s",
           "Token":"other","SessionToken":"t"})",
       std::nullopt, "t"},
      {"role, an empty token", kRole,
       R"({"AccessKeyId":"AK","SecretAccessKey":"s","Token":"",
           "Expiration":"2100-01-02T03:04:05Z"})",
       std::nullopt, "", "2100-01-02T03:04:05Z"},
      {"role without a token", kRole,
       R"({"AccessKeyId":"AK","SecretAccessKey":"s",
           "Expiration":"2100-01-02T03:04:05Z"})",
       kMissingMember},
      {"role without an expiry", kRole,
       R"({"AccessKeyId":"AK","SecretAccessKey":"s","Token":"t"})",
       kMissingMember},
      {"role, an empty expiry", kRole,
       R"({"AccessKeyId":"AK","SecretAccessKey":"s","Token":"t",
           "Expiration":""})",
       kBadExpiration},
      {"an empty key", kContainer,
       R"({"AccessKeyId":"","SecretAccessKey":"s"})", kMissingMember},
      {"a secret that is not text", kProcess,
       R"({"AccessKeyId":"AK","SecretAccessKey":7})", kMissingMember},
      {"an unreadable expiry", kProcess,
       R"({"AccessKeyId":"AK","SecretAccessKey":"s","Expiration":"soon"})",
       kBadExpiration},
      {"not JSON", kContainer, "AccessKeyId=AK", kNotObject},
      {"an array", kRole, R"([{"AccessKeyId":"AK"}])", kNotObject},
      {"one byte over the limit", kContainer,
       std::string(kMaxCredentialDocumentBytes + 1, ' '), kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CredentialDocument doc = ReadCredentialDocument(c.text, c.format);
    // A row with a fault ends here; the checks below are for rows that must yield credentials,
    // which all use the key "AK" and the secret "s".
    if (c.fault) {
      ASSERT_FALSE(doc.credentials);
      EXPECT_EQ(doc.credentials.error(), *c.fault);
      continue;
    }
    ASSERT_TRUE(doc.credentials);
    EXPECT_EQ(doc.credentials->access_key_id, "AK");
    EXPECT_EQ(doc.credentials->secret_access_key, "s");
    EXPECT_EQ(doc.credentials->session_token, c.token);
    EXPECT_EQ(doc.credentials->source, c.format.source);
    // Presence is compared first, so an expiry that was lost, or one that appeared from nowhere,
    // fails even though the text comparison below is then skipped or has nothing to match.
    EXPECT_EQ(doc.credentials->expiration.has_value(), !c.expiration.empty());
    if (doc.credentials->expiration) {
      // Formatting the parsed time back must give the text in the document, so a shift in the
      // parsed value would show.
      EXPECT_EQ(gotext::FormatRFC3339(*doc.credentials->expiration),
                c.expiration);
    }
  }
}

// A document of exactly the limit is read, and what only one source has
// stays there for it to check.
TEST(CredentialDocumentTest, KeepsTheDocumentForTheSourcesOwnMembers) {
  std::string text =
      R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"s"})";
  // Pads the text with spaces to exactly 65536 bytes; JSON allows whitespace after the value, so
  // it still parses. Together with the 65537-byte row above, this pins the limit from both sides.
  text.append(kMaxCredentialDocumentBytes - text.size(), ' ');
  const CredentialDocument doc = ReadCredentialDocument(text, kProcess);
  ASSERT_TRUE(doc.credentials);
  EXPECT_EQ(doc.json.at("Version"), 1);

  // This answer is an object without keys, so it fails as credentials while its JSON is kept. That
  // lets a caller report the "Code" the source sent instead of just a missing member.
  const CredentialDocument refused = ReadCredentialDocument(
      R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"no"})", kRole);
  EXPECT_FALSE(refused.credentials);
  EXPECT_EQ(JsonText(refused.json, "Code"), "AssumeRoleUnauthorizedAccess");
  EXPECT_EQ(JsonText(refused.json, "Message"), "no");
  EXPECT_EQ(JsonText(refused.json, "Absent"), std::nullopt);
}

// Covers both sides of the limit: 64 bytes come back unchanged, and the 65th is replaced by the
// dots.
TEST(CredentialDocumentTest, ClipForErrorKeepsSixtyFourBytes) {
  EXPECT_EQ(ClipForError(""), "");
  EXPECT_EQ(ClipForError(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(ClipForError(std::string(65, 'x')), std::string(64, 'x') + "...");
}

}  // namespace
}  // namespace ox::cloud
