// The two STS operations the credential chain needs for assume-role
// profiles and web identity (Query protocol, Version 2011-06-15).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/credentials.h"
#include "core/error.h"

namespace ox::cloud {

struct AssumeRoleInput {
  std::string role_arn;
  std::string role_session_name;
  std::optional<std::string> external_id;
  std::optional<int> duration_seconds;
};

struct AssumeRoleWithWebIdentityInput {
  std::string role_arn;
  std::string role_session_name;
  std::string web_identity_token;  // the token file's content
  std::optional<int> duration_seconds;
};

class StsClient {
 public:
  virtual ~StsClient() = default;
  // Signed with `source` credentials.
  virtual Result<Credentials> AssumeRole(const AssumeRoleInput& in,
                                         const Credentials& source) = 0;
  // Unsigned, as the SDKs send it.
  virtual Result<Credentials> AssumeRoleWithWebIdentity(
      const AssumeRoleWithWebIdentityInput& in) = 0;
};

// STS for `region` at its regional endpoint (endpoint overrides
// AWS_ENDPOINT_URL_STS / AWS_ENDPOINT_URL honoured; the global endpoint
// when the region is empty), over `transport` (null: a direct transport
// with stock settings), which the client keeps alive.
std::shared_ptr<StsClient> NewStsClient(
    const std::string& region,
    std::shared_ptr<net::RoundTripper> transport = nullptr);

}  // namespace ox::cloud
