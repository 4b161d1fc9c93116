// Cloud credentials and the default provider chain, as the official SDKs
// look for them: environment, shared credentials/config files (static keys,
// credential_process, assume-role profiles), web identity, container
// credentials, instance metadata (IMDSv2). Temporary credentials are
// refreshed before they expire. Secrets never appear in an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace ox {
class Clock;
namespace net {
class RoundTripper;
}  // namespace net
}  // namespace ox

namespace ox::cloud {

class Random;
class StsClient;

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When temporary credentials stop working; absent for long-term keys.
  std::optional<std::chrono::system_clock::time_point> expiration;
  std::string source;  // "environment", "shared-credentials-file", ... for logs
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Credentials valid for at least a few more minutes. Thread-safe.
  virtual Result<Credentials> Retrieve() = 0;
};

// The region for clients that are not told one: AWS_REGION,
// AWS_DEFAULT_REGION, the profile's region in the config file, then
// instance metadata (through a direct transport with stock settings). A
// clear error when none is found.
Result<std::string> DefaultRegion();

// --- The chain's parts, and what tests replace -----------------------------
//
// Order, as the reference SDK resolves it (the first that answers wins):
//   1. environment: AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (both needed),
//      AWS_SESSION_TOKEN, AWS_CREDENTIAL_EXPIRATION;
//   2. an assume-role profile: role_arn with source_profile (chains of
//      profiles, loops refused) or credential_source (Environment,
//      Ec2InstanceMetadata, EcsContainer), external_id, role_session_name,
//      duration_seconds, through STS AssumeRole;
//   3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN
//      [+ AWS_ROLE_SESSION_NAME], or the profile's web_identity_token_file,
//      role_arn, role_session_name, through STS AssumeRoleWithWebIdentity;
//   4. static keys of the profile in the credentials file;
//   5. the profile's credential_process (run without a shell, its JSON
//      Version 1 answer read from standard output);
//   6. static keys of the profile in the config file;
//   7. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, else
//      AWS_CONTAINER_CREDENTIALS_FULL_URI (https, or http to a loopback or
//      the container agent's address), with
//      AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or
//      AWS_CONTAINER_AUTHORIZATION_TOKEN as the Authorization header;
//   8. instance metadata (IMDSv2, see cloud/imds.h).
// The profile is AWS_DEFAULT_PROFILE, else AWS_PROFILE, else "default" (the
// reference SDK reads them in this order); the files are AWS_CONFIG_FILE
// (~/.aws/config) and AWS_SHARED_CREDENTIALS_FILE (~/.aws/credentials). A
// file that is missing or cannot be read is skipped (the latter with a
// debug line naming it); a malformed one is an error. A profile with SSO
// settings is an error naming the profile: the agent cannot sign in
// through SSO, and falling through to another identity would be worse.
// A source that is configured but fails (a bad profile, a failing process,
// a refused STS call, an unreachable container endpoint) ends the search
// with its error; an unreachable instance metadata service only counts as
// "not found". Temporary credentials are refreshed 5 minutes before they
// expire (instance metadata: 7 to 15 minutes, at random); while a refresh
// fails, the old ones are handed out until 1 minute before they expire.
struct ChainOptions {
  // An environment variable's value, "" when unset. Null: the process
  // environment.
  std::function<std::string(const char*)> getenv;
  // Home directory for "~/.aws/...". Empty: $HOME, else the password
  // database.
  std::string home;
  // A profile chosen by the program rather than by AWS_PROFILE. As in the
  // SDKs, it also turns off the environment's keys (step 1) and web
  // identity variables, so that the profile alone decides.
  std::string profile;
  // The region of the client these credentials are for. STS (assume-role
  // and web identity) is asked at that region's endpoint, as the SDKs do:
  // in an opt-in region the global endpoint's tokens are refused, and
  // aws-cn and aws-us-gov have no global endpoint. Empty: the region
  // AWS_REGION, AWS_DEFAULT_REGION or the profile names, else the global
  // endpoint.
  std::string region;
  // STS for a region ("" for the global endpoint). Null: NewStsClient over
  // `sts_transport`.
  std::function<std::shared_ptr<StsClient>(const std::string& region)> sts;
  // HTTP for container credentials and instance metadata (the agent passes
  // its network's transport). Null: a direct transport with stock settings,
  // the chain's own.
  std::shared_ptr<net::RoundTripper> transport;
  // HTTP for STS (it may go through a proxy). Null: `transport`.
  std::shared_ptr<net::RoundTripper> sts_transport;
  // The base that AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is added to.
  std::string container_endpoint = "http://169.254.170.2";
  // How long a credential_process may run before it is killed.
  std::chrono::milliseconds process_timeout{60'000};
  // The wall clock that expiry is measured with, and the steady clock that
  // the waits between container credential attempts are measured in. Null:
  // the real clock.
  Clock* clock = nullptr;
  // Spreads instance metadata refreshes. Null: Random::Real().
  Random* random = nullptr;
};

// The chain (environment first, instance metadata last) with its own
// cache, refreshing temporary credentials before they expire. Keep the
// pointer to reuse what it found.
std::shared_ptr<CredentialsProvider> NewCredentialChain(ChainOptions opts);

// DefaultRegion() with the environment, files and transport of `opts`.
Result<std::string> ResolveRegion(const ChainOptions& opts);

}  // namespace ox::cloud
