// The security token service of the cloud: AssumeRole (signed) and
// AssumeRoleWithWebIdentity (unsigned) issue temporary credentials that
// the cloud accepts from then on.
#include <fmt/format.h>

#include <cctype>

#include "core/strings.h"
#include "sandbox/cloud_wire.h"

namespace ox::sandbox {
namespace {

// Answers both role-assuming operations with one method that picks its variant from the operation
// name. A request passes its checks in a fixed order: required fields, ARN shape, duration, web
// token, then the configured role list. The first failed check fills the answer and returns, so a
// refused request leaves the key table and the issue log untouched. Past the checks, the method
// makes a credential, records it in both places and writes it out as XML.
constexpr int64_t kDefaultStsDuration = 3600;

}  // namespace

void CloudService::AssumeRole(const CloudRequest& req, CloudAnswer& answer) {
  const bool web = req.operation == "AssumeRoleWithWebIdentity";
  std::vector<const char*> required = {"RoleArn", "RoleSessionName"};
  if (web) required.push_back("WebIdentityToken");
  for (const char* field : required) {
    if (req.Field(field).empty()) {
      // The message spells the field with a small first letter, so a missing RoleArn is reported
      // at 'roleArn'.
      return answer.Fail(
          400, "ValidationError",
          fmt::format("1 validation error detected: Value null at '{}{}' "
                      "failed to satisfy constraint: Member must not be null",
                      AsciiToLower(field[0]), field + 1));
    }
  }
  const std::string role = req.Field("RoleArn");
  const std::string session = req.Field("RoleSessionName");
  const auto role_parts = StrSplit(role, ':');
  // The account ARN has an empty region, so "arn:aws:iam::123456789012:role/reader" splits into
  // six parts with an empty fourth one. The later code indexes parts 1, 4 and 5 and relies on this
  // check.
  if (role_parts.size() != 6 || role_parts[0] != "arn" ||
      role_parts[2] != "iam" || !role_parts[5].starts_with("role/")) {
    return answer.Fail(400, "ValidationError",
                       fmt::format("{} is invalid", role));
  }
  int64_t duration = kDefaultStsDuration;
  if (req.Has("DurationSeconds")) {
    auto d = ParseInt(req.Field("DurationSeconds"));
    // Both bounds are allowed: 900 and 43200 pass, 899 and text that is no number do not.
    if (!d || *d < 900 || *d > 43200) {
      return answer.Fail(
          400, "ValidationError",
          fmt::format("1 validation error detected: Value '{}' at "
                      "'durationSeconds' failed to satisfy constraint: Member "
                      "must have value between 900 and 43200",
                      req.Field("DurationSeconds")));
    }
    duration = *d;
  }
  // The token is compared just when the options name one; otherwise any non-empty token will do.
  if (web && !options_.sts_web_identity_token.empty() &&
      req.Field("WebIdentityToken") != options_.sts_web_identity_token) {
    return answer.Fail(400, "InvalidIdentityToken",
                       "The web identity token that was passed could not be "
                       "validated by AWS. Get a new identity token from the "
                       "identity provider and then retry the request.");
  }
  // An empty role map lets any well-formed role through. Otherwise the role must be a key of the
  // map, and its value is the external id a signed caller has to send; an empty value asks for
  // none. Web callers skip the external id.
  if (!options_.sts_roles.empty()) {
    auto allowed = options_.sts_roles.find(role);
    const bool ok = allowed != options_.sts_roles.end() &&
                    (web || allowed->second.empty() ||
                     allowed->second == req.Field("ExternalId"));
    if (!ok) {
      const std::string who =
          req.auth ? fmt::format("arn:aws:iam::{}:user/{}", options_.account,
                                 req.auth->access_key)
                   : "web identity";
      return answer.Fail(
          403, "AccessDenied",
          fmt::format("User: {} is not authorized to perform: sts:{} on "
                      "resource: {}",
                      who, req.operation, role));
    }
  }

  cloud::Credentials issued;
  issued.access_key_id = "ASIA" + RandomChars(16, kUpperAlnum);
  issued.secret_access_key =
      RandomChars(40,
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                  "0123456789+/");
  // Session tokens hold "/", "+" and "=": they must survive headers and
  // the signature's canonical form unchanged.
  issued.session_token = "IQoJb3JpZ2luX2VjE" +
                         RandomChars(120, std::string_view(kBase64, 64)) + "==";
  // A positive configured lifetime wins over the requested duration, which has still been
  // range-checked by then.
  const auto lifetime = options_.sts_lifetime.count() > 0
                            ? options_.sts_lifetime
                            : std::chrono::seconds(duration);
  // Rounding down to whole seconds keeps the stored expiry equal to the printed one, at the cost
  // of up to a second of life.
  issued.expiration = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() + lifetime);
  issued.source = "sts";
  keys_[issued.access_key_id] = issued;
  issued_.push_back(issued);

  pugi::xml_document doc;
  pugi::xml_node result =
      Envelope(doc, kStsNamespace, req.operation, answer.request_id);
  pugi::xml_node creds = result.append_child("Credentials");
  Add(creds, "AccessKeyId", issued.access_key_id);
  Add(creds, "SecretAccessKey", issued.secret_access_key);
  Add(creds, "SessionToken", issued.session_token);
  Add(creds, "Expiration", IsoTime(*issued.expiration));
  if (web) Add(result, "SubjectFromWebIdentityToken", "sandbox-subject");
  pugi::xml_node user = result.append_child("AssumedRoleUser");
  // Drops the five characters of "role/", so "role/reader" becomes "reader".
  const std::string role_name = std::string(role_parts[5].substr(5));
  Add(user, "AssumedRoleId",
      fmt::format("AROA{}:{}", DerivedChars(role, 17, kUpperAlnum), session));
  // Partition and account come from the requested ARN, not from the options: role "reader" with
  // session "agent" gives "arn:aws:sts::123456789012:assumed-role/reader/agent".
  Add(user, "Arn",
      fmt::format("arn:{}:sts::{}:assumed-role/{}/{}", role_parts[1],
                  role_parts[4], role_name, session));
  if (web) {
    Add(result, "Provider", "sandbox.identity.provider");
    Add(result, "Audience", "sts.amazonaws.com");
  } else {
    Add(result, "PackedPolicySize", int64_t{0});
  }
  answer.body = XmlText(doc);
}

}  // namespace ox::sandbox
