/*
 * Sends a request and repeats it while the failure looks temporary, attempts remain and the quota
 * can pay. Each pass of the send loop builds and signs a new request, then sorts the outcome into
 * success, retryable failure or final failure. Error codes and statuses decide that for answers,
 * while a failure to get an answer counts as retryable. The token quota is the state that calls on
 * one sender share: a retry must take tokens before its wait, and a success returns some. Service
 * messages pass through scrubbing and then escaping before they become the returned error.
 */
#include "cloud/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "cloud/sigv4.h"
#include "core/clock.h"
#include "core/gotext.h"
#include "core/strings.h"
#include "log/logger.h"

namespace ox::cloud {
namespace {

// Matched exactly, case included. PriorRequestNotComplete is in the transient list too, which
// changes nothing in Send: a match in either list makes the answer retryable.
constexpr std::array<std::string_view, 14> kThrottlingCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};

constexpr std::array<std::string_view, 4> kTransientCodes = {
    "RequestTimeout", "RequestTimeoutException", "PriorRequestNotComplete",
    // STS's answer when the identity provider did not answer in time.
    "IDPCommunicationError"};

}  // namespace

bool IsThrottlingCode(std::string_view code) {
  return std::find(kThrottlingCodes.begin(), kThrottlingCodes.end(), code) !=
         kThrottlingCodes.end();
}

bool IsTransientCode(std::string_view code) {
  return std::find(kTransientCodes.begin(), kTransientCodes.end(), code) !=
         kTransientCodes.end();
}

bool IsTransientStatus(int status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

// The cap applies after the random factor, not before it: attempt 6 with 0.5 waits 0.5 * 32 = 16
// s, while 0.9 gives 28.8 s and is cut to 20 s. An attempt below 1 counts as the first.
std::chrono::nanoseconds BackoffDelay(int attempt, double random) {
  random = std::clamp(random, 0.0, 1.0);
  double seconds = random * std::ldexp(1.0, std::max(attempt, 1) - 1);
  seconds = std::min(seconds, static_cast<double>(kMaxBackoff.count()));
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

// A refusal leaves `cost` as it was. With 5 tokens left, a plain retry still passes and leaves 0,
// but one after a time-out is refused. A full quota pays for 100 plain retries in a row, or 50
// after time-outs.
bool RetryQuota::Acquire(bool timeout, int& cost) {
  MutexLock lock(mu_);
  int want = timeout ? kTimeoutRetryCost : kRetryCost;
  if (available_ < want) return false;
  available_ -= want;
  cost = want;
  return true;
}

void RetryQuota::Release(int cost) {
  MutexLock lock(mu_);
  // At 498 tokens, a cost of 5 brings the quota to 500, not 503.
  available_ =
      std::min(kCapacity, available_ + (cost > 0 ? cost : kNoRetryIncrement));
}

int RetryQuota::Available() const {
  MutexLock lock(mu_);
  return available_;
}

Result<ServiceConfig> MakeServiceConfig(const ServiceInfo& service,
                                        const std::string& region,
                                        ClientOptions opts) {
  Result<ServiceEndpoint> e = ResolveEndpoint(service, region);
  if (!e) return Unexpected(e.error());
  ServiceConfig cfg;
  cfg.endpoint = std::move(*e);
  cfg.signing_name = std::string(service.signing_name);
  // Credentials given by the caller win, and no chain is built then.
  if (opts.credentials) {
    cfg.credentials = std::move(opts.credentials);
  } else {
    // The chain asks STS, when it needs to, in this client's region.
    ChainOptions chain;
    chain.region = region;
    if (opts.transport != nullptr) {
      // Not owned, as the client's own use of it: the caller keeps it alive.
      std::shared_ptr<net::RoundTripper> borrowed(std::shared_ptr<void>(),
                                                  opts.transport);
      chain.transport = borrowed;
      chain.sts_transport = std::move(borrowed);
    }
    cfg.credentials = NewCredentialChain(std::move(chain));
  }
  cfg.transport = opts.transport;
  cfg.clock = opts.clock;
  cfg.random = opts.random;
  return cfg;
}

std::string ScrubServiceMessage(std::string message,
                                const std::vector<std::string>& secrets) {
  // The canonical request and string to sign the service quotes after a
  // blank line are for debugging a signer, not for operators.
  if (size_t cut = message.find("\n\nThe Canonical String");
      cut != std::string::npos) {
    message.erase(cut);
  }
  // Runs after the cut, so it covers secrets quoted in the part that is kept.
  for (const std::string& secret : secrets) {
    // Credentials without a session token yield an empty secret. An empty string is found at every
    // position, so the loop below would insert text without end.
    if (secret.empty()) continue;
    for (size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at)) {
      message.replace(at, secret.size(), "xxxxx");
    }
  }
  return message;
}

Error ServiceErrorToError(const ServiceError& raw, const net::Response& resp) {
  // The service's words reach log lines and events through this error: a
  // line break in them must not start a line of its own.
  const ServiceError e{EscapeControls(raw.code), EscapeControls(raw.message)};
  std::string text;
  if (!e.code.empty()) {
    text =
        e.message.empty() ? e.code : fmt::format("{}: {}", e.code, e.message);
  } else {
    // The status line's reason phrase: "503 Service Unavailable".
    std::string_view reason = resp.status;
    // "503 Service Unavailable" leaves "Service Unavailable" after the first blank. A status line
    // without a blank leaves no reason, and the text is then the bare number.
    size_t sp = reason.find(' ');
    reason = sp == std::string_view::npos ? std::string_view()
                                          : reason.substr(sp + 1);
    std::string_view message = e.message.empty() ? reason : e.message;
    text = message.empty() ? fmt::format("{}", resp.status_code)
                           : fmt::format("{}: {}", resp.status_code, message);
  }
  return Error(std::move(text), ErrorKind::kGeneric, resp.status_code);
}

// The later initializers read `cfg_`, not the moved-from `cfg`, so `cfg_` must stay declared
// first, and `own_transport_` before `transport_`.
ServiceSender::ServiceSender(ServiceConfig cfg)
    : cfg_(std::move(cfg)),
      own_transport_(cfg_.transport != nullptr
                         ? nullptr
                         : std::make_shared<net::Transport>(
                               net::Transport::Options{})),
      transport_(cfg_.transport != nullptr ? cfg_.transport
                                           : own_transport_.get()) {}

Result<net::Response> ServiceSender::Send(const net::Headers& headers,
                                          const std::string& body,
                                          const ErrorParser& parse_error) {
  // A configured value of 0 or less still sends the request once.
  const int max_attempts = std::max(cfg_.max_attempts, 1);
  // Stays 0 until a retry is paid for, which tells Release that the first attempt succeeded.
  int last_cost = 0;
  // The secrets of the credentials used, so that a service message that
  // echoes them (SignatureDoesNotMatch quotes the canonical request, token
  // included) never carries them into an error text or a log line.
  std::optional<Credentials> used;  // of the last attempt
  Clock& clock = cfg_.clock ? *cfg_.clock : Clock::Real();
  Random& random = cfg_.random ? *cfg_.random : Random::Real();
  for (int attempt = 1;; ++attempt) {
    // Built anew each time, so no signature header of an earlier attempt is carried over.
    net::Request req;
    req.method = "POST";
    req.url = cfg_.endpoint.url;
    if (req.url.path.empty() && req.url.raw_path.empty()) req.url.path = "/";
    // Room for the user agent and the signature's headers.
    req.headers.reserve(headers.size() + 4);
    req.headers.assign(headers.begin(), headers.end());
    net::SetHeader(req.headers, "User-Agent", std::string(kUserAgent));
    req.body = body;
    req.timeout = cfg_.timeout;

    if (cfg_.credentials) {
      Result<Credentials> creds = cfg_.credentials->Retrieve();
      if (!creds) return Unexpected(creds.error());
      SigningParams p{cfg_.endpoint.signing_region, cfg_.signing_name,
                      clock.Now()};
      SignV4(req, *creds, p);
      // Moved only after signing, which still needs the credentials.
      used = std::move(*creds);
    }

    Result<net::Response> resp = transport_->RoundTrip(req);

    Error err;
    bool retryable = false;
    bool timeout = false;
    if (!resp) {
      err = resp.error();
      retryable = true;
      // A time-out does not affect whether to retry, only the price: 10 tokens instead of 5.
      timeout = err.Kind() == ErrorKind::kTimeout;
    } else if (resp->status_code >= 200 && resp->status_code < 300) {
      quota_.Release(last_cost);
      return resp;
    } else {
      ServiceError se = parse_error(*resp);
      std::vector<std::string> secrets;
      if (used) secrets = {used->secret_access_key, used->session_token};
      // Must come before ServiceErrorToError: the cut looks for raw line breaks, which escaping is
      // there to remove.
      se.message = ScrubServiceMessage(std::move(se.message), secrets);
      err = ServiceErrorToError(se, *resp);
      // The code can make an answer retryable whatever its status: a 400 with "Throttling" is
      // retried, a 400 with an unlisted code is final.
      retryable = IsTransientStatus(resp->status_code) ||
                  IsThrottlingCode(se.code) || IsTransientCode(se.code);
    }
    // Checked before the quota, so that a last attempt takes no tokens for a retry that will not
    // happen.
    if (!retryable || attempt >= max_attempts) return Unexpected(err);
    // When the quota refuses, the caller gets the failure of the request itself, not an error
    // about the quota.
    if (!quota_.Acquire(timeout, last_cost)) return Unexpected(err);
    // With 3 attempts the waits stay below 1 s and 2 s, so the 20 s cap matters only when more
    // attempts are configured.
    std::chrono::nanoseconds delay = BackoffDelay(attempt, random.Uniform());
    log::Debugf(
        "Cloud request to {} failed (attempt {} of {}), retrying in {}: {}",
        cfg_.endpoint.url.host, attempt, max_attempts,
        gotext::FormatDuration(delay), err);
    clock.SleepUntil(clock.SteadyNow() + delay);
  }
}

}  // namespace ox::cloud
