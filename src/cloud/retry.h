// Sending one cloud operation: a POST to the service's endpoint, signed
// afresh for every attempt (new time stamp, credentials asked again, so a
// refresh between attempts is picked up), with a time-out per attempt and
// the SDKs' standard retry mode:
//
// - at most 3 attempts in all;
// - retried: transport failures (no answer: connect, reset, time-out),
//   HTTP 500/502/503/504, the transient codes (RequestTimeout,
//   RequestTimeoutException, PriorRequestNotComplete, and STS's
//   IDPCommunicationError) and the throttling codes; every other answer,
//   a plain 429 included, is final;
// - before retry n (n = 1, 2) the sender waits random(0..1) * 2^(n-1)
//   seconds, at most 20 s;
// - a retry quota per client (500 tokens; a retry costs 5, or 10 after a
//   time-out; a success gives back what its retry cost, or 1) stops retry
//   storms when the service is down for everyone.
//
// The protocol (query.h, jsonproto.h) reads the code and message of a
// failed answer; the error returned reads "Code: Message".
//
// Thread safety: a ServiceSender may be used from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/credentials.h"
#include "cloud/endpoints.h"
#include "cloud/random.h"
#include "core/error.h"
#include "core/mutex.h"
#include "net/transport.h"

namespace ox::cloud {

// Sent with every cloud request (not signed).
inline constexpr std::string_view kUserAgent =
    "ombrivex-cpp-cloud-client/v1.0.0";
// Limit of one attempt, answer included.
inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr int kMaxAttempts = 3;
inline constexpr std::chrono::seconds kMaxBackoff{20};

bool IsThrottlingCode(std::string_view code);
bool IsTransientCode(std::string_view code);
bool IsTransientStatus(int status);  // 500, 502, 503, 504

// The wait before retrying after failed attempt `attempt` (1-based):
// min(random * 2^(attempt-1) s, 20 s), random in [0, 1).
std::chrono::nanoseconds BackoffDelay(int attempt, double random);

class RetryQuota {
 public:
  static constexpr int kCapacity = 500;
  static constexpr int kRetryCost = 5;
  static constexpr int kTimeoutRetryCost = 10;
  static constexpr int kNoRetryIncrement = 1;

  // Takes the cost of one retry; false (nothing taken) when the quota
  // cannot pay it.
  bool Acquire(bool timeout, int& cost);
  // After a successful call: gives back `cost`, what its last retry took,
  // or kNoRetryIncrement when it needed none (cost 0); never above
  // kCapacity.
  void Release(int cost);
  int Available() const;

 private:
  mutable Mutex mu_;
  int available_ GUARDED_BY(mu_) = kCapacity;
};

// A failed answer as the protocol reads it.
struct ServiceError {
  std::string code;  // "" when the answer names none
  std::string message;
};

// "Code: Message", or "Code" when there is no message; without a code,
// "<status>: <reason phrase>" ("503: Service Unavailable"). The error
// carries the HTTP status.
// A service's error message without what it may echo of the request's
// secrets: the quoted canonical request is cut off and every occurrence of
// a secret replaced by "xxxxx".
std::string ScrubServiceMessage(std::string message,
                                const std::vector<std::string>& secrets);

Error ServiceErrorToError(const ServiceError& e, const net::Response& resp);

struct ServiceConfig {
  ServiceEndpoint endpoint;
  std::string signing_name;  // "rds", "ssm", "sts"
  // Null: requests go unsigned (STS AssumeRoleWithWebIdentity).
  std::shared_ptr<CredentialsProvider> credentials;
  // What sends the requests. Not owned; it must outlive every client made
  // with it. Null: a direct transport with stock settings, the sender's
  // own (the agent always passes its network's).
  net::RoundTripper* transport = nullptr;
  std::chrono::nanoseconds timeout = kRequestTimeout;
  int max_attempts = kMaxAttempts;
  // The clock that requests are signed with and back-off waits are
  // measured in; null: the real clock. Not owned.
  Clock* clock = nullptr;
  // What draws the back-off; null: Random::Real(). Not owned.
  Random* random = nullptr;
};

// What a service client may be given; null members mean the real thing.
struct ClientOptions {
  // Null: the default chain for the client's region (STS asked there),
  // reaching the network through `transport`.
  std::shared_ptr<CredentialsProvider> credentials;
  // What sends the requests, the default chain's included. Not owned; it
  // must outlive every client made with it. Null: as in ServiceConfig.
  net::RoundTripper* transport = nullptr;
  // As in ServiceConfig: null means the real clock and generator.
  Clock* clock = nullptr;
  Random* random = nullptr;
};

// The configuration of a client of `service` in `region`: its endpoint
// (overrides honoured), signing name and the options.
Result<ServiceConfig> MakeServiceConfig(const ServiceInfo& service,
                                        const std::string& region,
                                        ClientOptions opts);

// Reads the code and message of a non-2xx answer.
using ErrorParser = std::function<ServiceError(const net::Response&)>;

class ServiceSender {
 public:
  explicit ServiceSender(ServiceConfig cfg);
  ServiceSender(const ServiceSender&) = delete;
  ServiceSender& operator=(const ServiceSender&) = delete;

  // POSTs `body` with `headers` (Content-Type, X-Amz-Target, ...) and a
  // User-Agent to the endpoint; returns the first 2xx answer. Otherwise
  // the error of the last attempt: the transport's error as is, or the
  // service's error read by `parse_error`. Failing to get credentials ends
  // the call at once with the provider's error.
  Result<net::Response> Send(const net::Headers& headers,
                             const std::string& body,
                             const ErrorParser& parse_error);

  const ServiceConfig& Config() const { return cfg_; }
  RetryQuota& Quota() { return quota_; }

 private:
  const ServiceConfig cfg_;
  // Made only when the configuration names no transport.
  const std::shared_ptr<net::RoundTripper> own_transport_;
  net::RoundTripper* const transport_;
  RetryQuota quota_;
};

}  // namespace ox::cloud
