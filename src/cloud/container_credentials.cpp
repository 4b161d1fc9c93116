/*
 * Asks a container's credentials endpoint for keys with one HTTP GET and turns the answer into
 * Credentials. The URL is settled first, then the authorization token, and only then is anything
 * sent, so bad settings fail without a request. A status below 500 ends the retry loop, and a 200
 * body goes to ReadCredentialDocument, whose fault code is put into words here without quoting the
 * body. Nothing is kept between calls.
 */
#include "cloud/container_credentials.h"

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <string_view>

#include "cloud/credential_document.h"
#include "core/clock.h"
#include "core/gotext.h"
#include "core/file.h"
#include "net/transport.h"
#include "net/url.h"

namespace ox::cloud {
namespace {

using namespace std::chrono_literals;
using gotext::Quote;

constexpr auto kContainerTimeout = 2s;
constexpr int kContainerAttempts = 3;
constexpr auto kContainerRetryDelay = 1s;
constexpr CredentialDocumentFormat kContainerDocument = {
    .token_member = "Token", .session_required = false, .source = "container"};

// Returns a view into the caller's bytes, so it must be copied before they go away. The cast keeps
// isspace defined for bytes above 127.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

// Plain http is allowed only to this machine and to the container agents'
// link-local addresses; anything else must be https.
bool AllowedHttpHost(const std::string& host) {
  if (host == "localhost" || host == "169.254.170.2" ||
      host == "169.254.170.23" || host == "fd00:ec2::23" || host == "::1") {
    return true;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
    return (ntohl(a.s_addr) >> 24) == 127;
  }
  return false;
}

}  // namespace

Result<std::optional<Credentials>> FetchContainerCredentials(
    const std::function<std::string(const char*)>& getenv,
    const std::string& endpoint, net::RoundTripper& transport, Clock& clock) {
  const std::string relative = getenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  const std::string full = getenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (relative.empty() && full.empty()) return std::nullopt;
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string text = relative.empty() ? full : base + relative;
  auto url = net::ParseUrl(text);
  if (!url || url->host.empty() ||
      (url->scheme != "http" && url->scheme != "https")) {
    return Unexpected(Errorf("container credentials: invalid URL {}",
                             Quote(net::RedactUrlText(text))));
  }
  // This check covers only the full URI; with a relative one the host comes from `endpoint`.
  if (relative.empty() && url->scheme == "http" &&
      !AllowedHttpHost(url->Hostname())) {
    return Unexpected(Errorf(
        "container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI host {} "
        "is not allowed: use https, a loopback address or the container "
        "agent's address",
        Quote(url->Hostname())));
  }
  // The token file wins and is read on every fetch: it is rotated.
  std::string auth;
  if (std::string file = getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
      !file.empty()) {
    auto t = ReadFileText(file, kMaxTokenFileBytes);
    // A token file that is named but can't be read ends the fetch; the token variable is not tried
    // instead.
    if (!t) return Unexpected(t.error().Wrap("container credentials"));
    // Trimming must come before the line-break check, which would otherwise refuse a file that
    // merely ends in a newline.
    auth = std::string(TrimRight(*t));
  } else {
    auth = getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // A line break inside a header value could start another header. The variable's token is not
  // trimmed, so even a trailing newline there is refused.
  if (auth.find_first_of("\r\n") != std::string::npos) {
    return Unexpected(
        Error("container credentials: the authorization token holds a line "
              "break"));
  }

  net::Request req;
  req.method = "GET";
  req.url = *url;
  req.timeout = kContainerTimeout;
  net::SetHeader(req.headers, "Accept", "application/json");
  if (!auth.empty()) net::SetHeader(req.headers, "Authorization", auth);
  const std::string where = url->Redacted();
  Result<net::Response> r = Unexpected(Error("no attempt"));
  for (int attempt = 1; attempt <= kContainerAttempts; ++attempt) {
    // Waits come only before attempts 2 and 3, so the last failure is returned at once.
    if (attempt > 1) clock.SleepUntil(clock.SteadyNow() + kContainerRetryDelay);
    r = transport.RoundTrip(req);
    // A refusal (4xx) stays a refusal; only failures that may pass are
    // tried again.
    if (r && r->status_code < 500) break;
  }
  if (!r) return Unexpected(r.error().Wrap("container credentials"));
  // A 5xx from the last attempt lands here too, as does any other status but 200. The number
  // travels in the error beside the text.
  if (r->status_code != 200) {
    return Unexpected(
        Error(fmt::format("container credentials: GET {}: {}", where,
                          r->status.empty() ? std::to_string(r->status_code)
                                            : r->status),
              ErrorKind::kGeneric, r->status_code));
  }
  auto doc = ReadCredentialDocument(r->body, kContainerDocument);
  if (doc.credentials) return std::move(*doc.credentials);
  const CredentialDocumentFault fault = doc.credentials.error();
  if (fault == CredentialDocumentFault::kTooLarge) {
    return Unexpected(
        Errorf("container credentials: the answer of {} exceeds {} bytes",
               where, kMaxCredentialDocumentBytes));
  }
  if (fault == CredentialDocumentFault::kBadExpiration) {
    return Unexpected(
        Errorf("container credentials: the answer of {} has an unreadable "
               "Expiration",
               where));
  }
  // Reached for kMissingMember and also for kNotObject, which share this wording.
  return Unexpected(
      Errorf("container credentials: the answer of {} lacks AccessKeyId or "
             "SecretAccessKey",
             where));
}

}  // namespace ox::cloud
