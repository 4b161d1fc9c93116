/*
 * Fetches the instance role's credentials and the instance's region over HTTP from the metadata
 * service. RoleCredentials and Region both go through Get, which obtains a session token first and
 * then sends the GET, retrying up to the configured number of attempts. The token, or the finding
 * that there is none, is kept in the client, so one lookup normally settles it once. Send makes a
 * single request and leaves judging the status to its callers.
 */
#include "cloud/imds.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cloud/credential_document.h"
#include "core/gotext.h"
#include "core/strings.h"
#include "net/url.h"

namespace ox::cloud {
namespace {

constexpr std::string_view kTokenPath = "/latest/api/token";
constexpr std::string_view kRolesPath =
    "/latest/meta-data/iam/security-credentials/";
constexpr std::string_view kRegionPath = "/latest/meta-data/placement/region";
constexpr std::string_view kIdentityPath =
    "/latest/dynamic/instance-identity/document";
// Six hours, the longest the service grants and what the SDKs ask for.
constexpr std::string_view kTokenTtl = "21600";
constexpr CredentialDocumentFormat kRoleDocument = {
    .token_member = "Token",
    .session_required = true,
    .source = "instance-metadata"};

// The result is a view into the argument, so the argument must outlive it. The casts are needed
// because std::isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

std::string StatusText(const net::Response& r) {
  return r.status.empty() ? std::to_string(r.status_code) : r.status;
}

}  // namespace

ImdsConfig ImdsConfigFromEnv(
    const std::function<std::string(const char*)>& getenv) {
  ImdsConfig c;
  // The string that getenv returns lives until the end of the full expression, so the view Trim
  // makes of it is still valid while it is lower-cased.
  c.disabled =
      AsciiStrToLower(Trim(getenv("AWS_EC2_METADATA_DISABLED"))) == "true";
  c.v1_disabled =
      AsciiStrToLower(Trim(getenv("AWS_EC2_METADATA_V1_DISABLED"))) == "true";
  // An explicit endpoint wins; the mode is read only when none is set.
  if (std::string e = getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT"); !e.empty()) {
    c.endpoint = e;
  } else if (AsciiStrToLower(Trim(
                 getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"))) == "ipv6") {
    c.endpoint = "http://[fd00:ec2::254]";
  }
  if (std::string t = getenv("AWS_METADATA_SERVICE_TIMEOUT"); !t.empty()) {
    char* end = nullptr;
    const double secs = std::strtod(t.c_str(), &end);
    // The whole text must be a number: "2.5" gives 2500 ms, while "5s" keeps the default. The
    // range test also turns away NaN and infinity, which strtod accepts, before the cast to an
    // integer.
    if (end != t.c_str() && *end == '\0' && secs > 0 && secs < 3600) {
      c.timeout = std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
    }
  }
  if (std::string a = getenv("AWS_METADATA_SERVICE_NUM_ATTEMPTS"); !a.empty()) {
    int n = 0;
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), n);
    // Text left over after the digits, an overflow or a count outside 1 to 10 keeps the default.
    // At least one attempt matters, since the request loops would otherwise send nothing.
    if (ec == std::errc() && p == a.data() + a.size() && n >= 1 && n <= 10) {
      c.attempts = n;
    }
  }
  return c;
}

ImdsClient::ImdsClient(ImdsConfig config,
                       std::shared_ptr<net::RoundTripper> transport)
    : config_(std::move(config)), transport_(std::move(transport)) {}

Result<net::Response> ImdsClient::Send(
    const std::string& method, std::string_view path,
    const std::optional<std::string>& token) {
  std::string base = config_.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto url = net::ParseUrl(base + std::string(path));
  if (!url || (url->scheme != "http" && url->scheme != "https") ||
      url->host.empty()) {
    return Unexpected(Errorf("invalid instance metadata endpoint {}",
                             gotext::Quote(net::RedactUrlText(base))));
  }
  net::Request req;
  req.method = method;
  req.url = *url;
  req.timeout = config_.timeout;
  // Only the token request uses PUT, and it has to state the lifetime it wants.
  if (method == "PUT") {
    net::SetHeader(req.headers, "X-Aws-Ec2-Metadata-Token-Ttl-Seconds",
                   std::string(kTokenTtl));
  }
  if (token) net::SetHeader(req.headers, "X-Aws-Ec2-Metadata-Token", *token);
  return transport_->RoundTrip(req);
}

Result<std::optional<std::string>> ImdsClient::SessionToken() {
  // This flag may be set while token_ is empty: that records the fallback to IMDSv1, so later GETs
  // do not repeat the PUT.
  if (token_fetched_) return token_;
  for (int attempt = 0; attempt < config_.attempts; ++attempt) {
    auto r = Send("PUT", kTokenPath, std::nullopt);
    if (!r) {
      // A timeout ends the loop even with attempts left, so with three attempts a silent service
      // costs one timeout here, not three. Other transport errors are retried.
      if (r.error().Kind() == ErrorKind::kTimeout) break;  // IMDSv1 may work
      continue;
    }
    if (r->status_code == 200 && !r->body.empty()) {
      token_fetched_ = true;
      token_ = std::move(r->body);
      return token_;
    }
    // Services that only speak IMDSv1 (and some proxies in front of it)
    // answer these.
    if (r->status_code == 403 || r->status_code == 404 ||
        r->status_code == 405) {
      break;
    }
    // Returns without setting token_fetched_, so the next Get asks for a token again. Statuses not
    // handled here, such as 500, use up an attempt and loop.
    if (r->status_code == 400) {
      return Unexpected(
          Errorf("the session token request was refused ({})", StatusText(*r)));
    }
  }
  // Reached by a break or when the attempts run out; both mean there is no token.
  if (config_.v1_disabled) {
    return Unexpected(
        Error("no IMDSv2 session token, and the fallback to IMDSv1 is "
              "disabled"));
  }
  token_fetched_ = true;
  token_.reset();
  return token_;
}

Result<std::string> ImdsClient::Get(std::string_view path) {
  // Tested before SessionToken, so a disabled client sends no request, not even the PUT.
  if (config_.disabled) {
    return Unexpected(Error("instance metadata is disabled"));
  }
  auto token = SessionToken();
  if (!token) return Unexpected(token.error());
  Error last;
  // Any failure is retried, a 404 included, and the last one is reported: a 500 followed by a 404
  // ends as kNotFound.
  for (int attempt = 0; attempt < config_.attempts; ++attempt) {
    auto r = Send("GET", path, *token);
    if (!r) {
      last = r.error();
      continue;
    }
    if (r->status_code == 200 && !r->body.empty()) return std::move(r->body);
    last = Error(
        fmt::format("GET {}: {}", path,
                    r->status_code == 200 ? std::string("empty answer")
                                          : StatusText(*r)),
        r->status_code == 404 ? ErrorKind::kNotFound : ErrorKind::kGeneric,
        r->status_code);
  }
  return Unexpected(last);
}

Result<Credentials> ImdsClient::RoleCredentials() {
  // The listing may lack a newline: find then returns npos and substr takes the whole text.
  auto roles = Get(kRolesPath);
  if (!roles) return Unexpected(roles.error());
  // The listing holds one role per line; an instance has at most one.
  const std::string role(
      Trim(std::string_view(*roles).substr(0, roles->find('\n'))));
  if (role.empty()) {
    return Unexpected(Error("no instance role"));
  }
  // One path segment, whatever the listing holds: a role of "../x?y" must
  // not name another path or add a query.
  auto doc = Get(std::string(kRolesPath) + net::PathEscape(role));
  if (!doc) return Unexpected(doc.error());
  auto read = ReadCredentialDocument(*doc, kRoleDocument);
  // On failure the parsed JSON in `read` is still used below to explain what went wrong.
  if (read.credentials) return std::move(*read.credentials);
  const std::string shown_role = gotext::Quote(ClipForError(role));
  const CredentialDocumentFault fault = read.credentials.error();
  if (fault == CredentialDocumentFault::kTooLarge) {
    return Unexpected(
        Errorf("the credentials document of role {} exceeds {} bytes",
               shown_role, kMaxCredentialDocumentBytes));
  }
  // Tested before Code, so an unreadable Expiration is reported as such whatever Code says.
  if (fault == CredentialDocumentFault::kBadExpiration) {
    return Unexpected(Errorf(
        "the credentials of role {} have an unreadable Expiration {}",
        shown_role,
        gotext::Quote(
            ClipForError(JsonText(read.json, "Expiration").value_or("")))));
  }
  // The service reports some failures (the role does not trust EC2) as a
  // 200 with Code and Message; the code is safe to show.
  if (auto code = JsonText(read.json, "Code"); code && *code != "Success") {
    return Unexpected(Errorf("no credentials for role {}: {}", shown_role,
                             EscapeControls(ClipForError(*code))));
  }
  // Left for documents whose Code is absent or "Success" but which still gave no credentials.
  return Unexpected(
      Errorf("the credentials document of role {} lacks "
             "AccessKeyId, SecretAccessKey, Token or Expiration",
             shown_role));
}

Result<std::string> ImdsClient::Region() {
  auto region = Get(kRegionPath);
  // A blank answer counts as no region and leads on to the identity document. Each Get has its own
  // attempts, so three attempts can mean six GETs.
  if (region && !Trim(*region).empty()) return std::string(Trim(*region));
  auto doc = Get(kIdentityPath);
  if (doc) {
    // With exceptions off, malformed JSON gives a discarded value, for which is_object() is false,
    // so it ends in the errors below.
    const auto j = nlohmann::json::parse(*doc, nullptr, false);
    if (j.is_object()) {
      auto it = j.find("region");
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
        return it->get<std::string>();
      }
    }
  }
  // The first request's error is preferred; a failure of the identity document is not reported
  // itself.
  if (!region) return Unexpected(region.error());
  return Unexpected(Error("no region in the instance metadata"));
}

}  // namespace ox::cloud
