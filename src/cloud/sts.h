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
  std::string RoleArn;
  std::string RoleSessionName;
  std::optional<std::string> ExternalId;
  std::optional<int> DurationSeconds;
};

struct AssumeRoleWithWebIdentityInput {
  std::string RoleArn;
  std::string RoleSessionName;
  std::string WebIdentityToken;  // the token file's content
  std::optional<int> DurationSeconds;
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
