// Signature checks of the cloud: every signed request is signed again with
// the secret the sandbox knows for its access key and compared, and the
// refusals come in the shape the services answer them.
#include <fmt/format.h>

#include "cloud/sigv4.h"
#include "core/strings.h"
#include "net/transport.h"
#include "net/url.h"
#include "sandbox/cloud_wire.h"

namespace ox::sandbox {
namespace {

// Decides whether a request to the emulated cloud may go on, by repeating the client's AWS
// Signature Version 4 calculation and comparing results. The parser splits an Authorization header
// into its scope, signed header list and signature, and the same parser later reads the header
// computed here. Authentication first checks the timestamp, key, token, expiry and scope, then
// rebuilds the request from what the client says it signed and signs that. The stored keys are
// shared state, read under a mutex. The first failing check fills the answer and ends the
// sequence, so the order of checks decides which error a client sees.
constexpr char kBadSignature[] =
    "The request signature we calculated does not match the signature you "
    "provided. Check your AWS Secret Access Key and signing method. Consult "
    "the service documentation for details.";
constexpr char kInvalidToken[] =
    "The security token included in the request is invalid.";
constexpr char kExpiredToken[] =
    "The security token included in the request is expired";

// Strips spaces and tabs only, from both ends; a blank input gives an empty string.
// ParseAuthorization needs this because clients may write a space after each comma.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// "20150830T123600Z".
std::optional<TimePoint> ParseAmzDate(std::string_view s) {
  // The fixed length and the two letters are checked first, so the substr offsets below stay in
  // range. In "20150830T123600Z" the month is the two characters at 4, "08", and the hour the two
  // at 9, "12".
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  auto num = [&](size_t at, size_t n) { return ParseInt(s.substr(at, n)); };
  auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2),
       mi = num(11, 2), sec = num(13, 2);
  // A second of 60 is let through, which leaves room for a leap second. The day is checked against
  // 31 whatever the month.
  if (!y || !mo || !d || !h || !mi || !sec || *mo < 1 || *mo > 12 || *d < 1 ||
      *d > 31 || *h > 23 || *mi > 59 || *sec > 60) {
    return std::nullopt;
  }
  return MakeTime(static_cast<int>(*y), static_cast<unsigned>(*mo),
                  static_cast<unsigned>(*d), static_cast<int>(*h),
                  static_cast<int>(*mi), static_cast<int>(*sec), 0);
}

// The reverse of ParseAmzDate, used here for the clock skew messages. The time is floored to whole
// seconds, then dashes and colons go: 2015-08-30T12:36:00Z becomes 20150830T123600Z.
std::string AmzDate(TimePoint t) {
  std::string iso = IsoTime(std::chrono::floor<std::chrono::seconds>(t));
  std::erase(iso, '-');
  std::erase(iso, ':');
  return iso;
}

}  // namespace

// Gives nullopt for another algorithm, a field without '=', a credential of the wrong shape or a
// missing part. Fields may come in any order, unknown ones are ignored, and a repeated one
// overwrites the earlier value.
std::optional<AuthHeader> ParseAuthorization(std::string_view header) {
  constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256 ";
  if (!header.starts_with(kAlgorithm)) return std::nullopt;
  AuthHeader a;
  bool credential = false;
  for (std::string_view part :
       StrSplit(header.substr(kAlgorithm.size()), ',')) {
    const std::string field = Trim(part);
    // Splits at the first '=', so any further '=' stays in the value.
    const size_t eq = field.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = field.substr(0, eq);
    const std::string value = field.substr(eq + 1);
    if (key == "Credential") {
      const auto scope = StrSplit(value, '/');
      // The scope must have exactly five parts: "AKID/20150830/us-east-1/rds/aws4_request" gives
      // key, date, region, service and terminator in that order. Their contents are not judged
      // here; Authenticate does that.
      if (scope.size() != 5) return std::nullopt;
      a.access_key = scope[0];
      a.date = scope[1];
      a.region = scope[2];
      a.service = scope[3];
      a.terminator = scope[4];
      credential = true;
    } else if (key == "SignedHeaders") {
      a.signed_headers = value;
    } else if (key == "Signature") {
      a.signature = value;
    }
  }
  if (!credential || a.signed_headers.empty() || a.signature.empty()) {
    return std::nullopt;
  }
  return a;
}

// Returns true when the request may go on. On false, `answer` already holds the refusal, so the
// caller must not run the operation.
bool CloudService::Authenticate(const Call& call, CloudRequest& req,
                                CloudAnswer& answer) {
  // The SDKs send the web-identity exchange unsigned: the token is the
  // proof.
  if (req.service == "sts" && req.operation == "AssumeRoleWithWebIdentity") {
    return true;
  }
  // With checking switched off, even a request with no Authorization header passes.
  if (!options_.check_signatures) return true;
  const bool json = req.service == "ssm";
  // Takes both spellings of an error, because the JSON service and the Query services name the
  // same refusal differently. JSON refusals always go out as 400; query_status counts only for the
  // others. It returns false so that a check can fail the answer and leave in one statement.
  auto refuse = [&](const char* query_code, int query_status,
                    const char* json_code, std::string message) {
    if (json) {
      answer.Fail(400, json_code, std::move(message));
    } else {
      answer.Fail(query_status, query_code, std::move(message));
    }
    return false;
  };

  if (call.Header("Authorization").empty()) {
    return refuse("MissingAuthenticationToken", 403,
                  "MissingAuthenticationTokenException",
                  "Request is missing Authentication Token");
  }
  // The header is present but did not yield a parsed credential, which is a different error from
  // sending none.
  if (!req.auth) {
    return refuse("IncompleteSignature", 400, "IncompleteSignatureException",
                  "Authorization header requires 'Credential', 'Signature' "
                  "and 'SignedHeaders' parameters.");
  }
  const AuthHeader& auth = *req.auth;
  const std::string amz_date = call.Header("X-Amz-Date");
  const auto signed_at = ParseAmzDate(amz_date);
  if (!signed_at) {
    return refuse("IncompleteSignature", 400, "IncompleteSignatureException",
                  "Authorization header requires existence of either a "
                  "'X-Amz-Date' or a 'Date' header.");
  }
  std::optional<cloud::Credentials> creds;
  {
    // The lock covers only the lookup and the copy. The remaining checks and the signing use the
    // copy, so they do not hold up other users of the key table.
    MutexLock lock(mu_);
    if (auto it = keys_.find(auth.access_key); it != keys_.end()) {
      creds = it->second;
    }
  }
  // An unknown key and a wrong session token get the same refusal. For a key stored without a
  // token the header has to be empty too, so a stray token is refused.
  if (!creds || call.Header("X-Amz-Security-Token") != creds->session_token) {
    return refuse("InvalidClientTokenId", 403, "UnrecognizedClientException",
                  kInvalidToken);
  }
  const auto now = std::chrono::system_clock::now();
  // A credential is already expired at the exact moment of its expiration; one without an
  // expiration never runs out.
  if (creds->expiration && *creds->expiration <= now) {
    return refuse("ExpiredToken", 403, "ExpiredTokenException", kExpiredToken);
  }
  // The same name is used for the scope check and for the new signature below, so the two cannot
  // disagree about the service.
  const std::string expected = req.SigningName();
  if (auth.service != expected || auth.terminator != "aws4_request") {
    return refuse(
        "SignatureDoesNotMatch", 403, "InvalidSignatureException",
        fmt::format("Credential should be scoped to correct service: '{}'. ",
                    expected));
  }
  // Each region's endpoint accepts only signatures scoped to it: a client
  // that signs for another region (the global STS endpoint's us-east-1,
  // say) is refused as the cloud refuses it.
  if (auth.region != options_.region) {
    return refuse("SignatureDoesNotMatch", 403, "InvalidSignatureException",
                  fmt::format("Credential should be scoped to a valid region, "
                              "not '{}'. ",
                              auth.region));
  }
  // The scope carries its own date, which must be the day of X-Amz-Date: 20150830 goes with
  // 20150830T123600Z. ParseAmzDate has already ensured that there are 16 characters to cut from.
  if (auth.date != amz_date.substr(0, 8)) {
    return refuse(
        "SignatureDoesNotMatch", 403, "InvalidSignatureException",
        fmt::format("Date in Credential scope does not match YYYYMMDD from "
                    "ISO-8601 version of date from HTTP: '{}' != '{}', from "
                    "'{}'.",
                    auth.date, amz_date.substr(0, 8), amz_date));
  }
  // A skew of zero or less turns off both time checks. The limits themselves are accepted: with
  // 300 seconds at 12:40:00, a request signed at 12:35:00 passes and one from 12:34:59 is refused.
  // The messages divide by 60 to show minutes, here 5.
  const auto skew = options_.max_clock_skew;
  if (skew.count() > 0 && *signed_at < now - skew) {
    return refuse("SignatureDoesNotMatch", 403, "InvalidSignatureException",
                  fmt::format("Signature expired: {} is now earlier than {} "
                              "({} - {} min.)",
                              amz_date, AmzDate(now - skew), AmzDate(now),
                              skew.count() / 60));
  }
  if (skew.count() > 0 && *signed_at > now + skew) {
    return refuse("SignatureDoesNotMatch", 403, "InvalidSignatureException",
                  fmt::format("Signature not yet current: {} is still later "
                              "than {} ({} + {} min.)",
                              amz_date, AmzDate(now + skew), AmzDate(now),
                              skew.count() / 60));
  }

  // The request again, with only the headers the client says it signed,
  // signed again with the secret we know.
  net::Request signed_req;
  signed_req.method = call.method;
  // The URL takes the Host the client sent, since the host is part of what it signed. The scheme
  // only makes the text parse; it does not enter the signature.
  auto url = net::ParseUrl("http://" + call.Header("Host") + call.target);
  if (!url) {
    return refuse("SignatureDoesNotMatch", 403, "InvalidSignatureException",
                  kBadSignature);
  }
  signed_req.url = std::move(*url);
  for (std::string_view name : StrSplit(auth.signed_headers, ';')) {
    if (name == "host") continue;  // taken from the URL
    // Names match without regard to case, and a header sent several times is added once per
    // occurrence. A listed name that was not sent adds nothing here.
    for (const auto& [k, v] : call.headers) {
      if (EqualsIgnoreCase(k, name)) {
        signed_req.headers.push_back({net::CanonicalHeaderKey(k), v});
      }
    }
  }
  signed_req.body = call.body;
  // Signs with the client's timestamp, not the current time, because the time is part of the
  // signed text and any other value would give a different signature.
  const cloud::Signature sig = cloud::ComputeSignature(
      signed_req, *creds,
      {.region = auth.region, .service = expected, .time = *signed_at});
  const auto ours = ParseAuthorization(sig.authorization);
  // The header lists are compared as well as the signatures, as exact text, so a difference in
  // which headers were signed or in their order is refused.
  if (!ours || ours->signed_headers != auth.signed_headers ||
      ours->signature != auth.signature) {
    return refuse("SignatureDoesNotMatch", 403, "InvalidSignatureException",
                  kBadSignature);
  }
  return true;
}

}  // namespace ox::sandbox
