// The instance metadata service (IMDS) client: the instance role's
// temporary credentials and the instance's region.
//
// Every call first asks for an IMDSv2 session token (PUT /latest/api/token
// with "X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 21600") and sends it with
// each GET as "X-Aws-Ec2-Metadata-Token". As the SDKs do, a token call that
// answers 403, 404 or 405, times out, or cannot connect falls back to
// IMDSv1 (GETs without a token) unless that is disabled; a 400 is an error.
//
// Settings come from the environment as the SDKs read it:
//   AWS_EC2_METADATA_DISABLED=true          no requests at all
//   AWS_EC2_METADATA_SERVICE_ENDPOINT        base URL (default
//                                            http://169.254.169.254)
//   AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE   "IPv6": http://[fd00:ec2::254]
//   AWS_METADATA_SERVICE_TIMEOUT             seconds per request (1)
//   AWS_METADATA_SERVICE_NUM_ATTEMPTS        attempts per request (1)
//   AWS_EC2_METADATA_V1_DISABLED=true        no IMDSv1 fallback
//
// Errors never carry a response body (the credentials document holds the
// secret key and session token) and do not begin with "instance metadata":
// callers say where they were looking.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/credentials.h"
#include "core/error.h"
#include "net/transport.h"

namespace ox::cloud {

struct ImdsConfig {
  bool disabled = false;
  std::string endpoint = "http://169.254.169.254";
  std::chrono::milliseconds timeout{1000};  // whole request, each attempt
  int attempts = 1;
  bool v1_disabled = false;
};

// Reads the settings above through `getenv` (which returns "" for unset
// variables). Unparsable numbers keep the defaults.
ImdsConfig ImdsConfigFromEnv(
    const std::function<std::string(const char*)>& getenv);

// Not thread-safe: make one per lookup (it keeps that lookup's session
// token).
class ImdsClient {
 public:
  // REQUIRES: transport is not null.
  ImdsClient(ImdsConfig config, std::shared_ptr<net::RoundTripper> transport);

  // The body of a GET of `path` ("/latest/meta-data/placement/region").
  // Non-200 answers and empty bodies count as failures (retried while
  // attempts remain); the error names the path and the status.
  Result<std::string> Get(std::string_view path);

  // The credentials of the instance's role: the first line of
  // /latest/meta-data/iam/security-credentials/ names the role, whose
  // document gives AccessKeyId, SecretAccessKey, Token and Expiration.
  // Source is "instance-metadata". A document without those fields (IMDS
  // answers some failures with a 200 carrying Code and Message) is an
  // error.
  Result<Credentials> RoleCredentials();

  // /latest/meta-data/placement/region, else the "region" of
  // /latest/dynamic/instance-identity/document.
  Result<std::string> Region();

  const ImdsConfig& Config() const { return config_; }

 private:
  // The IMDSv2 token; absent when the GETs go without one.
  Result<std::optional<std::string>> SessionToken();
  Result<net::Response> Send(const std::string& method, std::string_view path,
                             const std::optional<std::string>& token);

  const ImdsConfig config_;
  const std::shared_ptr<net::RoundTripper> transport_;
  bool token_fetched_ = false;
  std::optional<std::string> token_;
};

}  // namespace ox::cloud
