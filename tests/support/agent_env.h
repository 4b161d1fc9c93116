// What a process-level test gives the agent so that it finds a whole
// cluster in the sandbox: cloud keys the sandbox accepts, a cloud cluster,
// the cluster host's "docdb" credentials naming it, and an environment that
// sends every cloud call to the sandbox and nothing to the developer's own
// cloud set-up or the instance metadata service.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "sandbox/sandbox.h"
#include "support/temp_dir.h"

namespace ox::testsupport {

inline constexpr char kCloudKeyId[] = "AKIDSANDBOXAGENT";
inline constexpr char kCloudSecret[] = "sandbox-secret-4a7c";

// Seeds `opts` with a cluster `id` of `instances` instances (the first the
// writer) and the cloud keys; returns the cluster's ARN. The caller puts the
// ARN into the cluster host's credentials.
inline std::string SeedCloudCluster(sandbox::Options& opts,
                                    const std::string& id, int instances,
                                    std::vector<sandbox::CloudTag> tags = {}) {
  cloud::Credentials keys;
  keys.access_key_id = kCloudKeyId;
  keys.secret_access_key = kCloudSecret;
  opts.cloud.credentials = {keys};
  return sandbox::AddClusterSeed(opts.cloud, id, instances, std::move(tags));
}

// The agent's cloud environment against `sb`; `dir` holds no AWS files.
inline std::map<std::string, std::optional<std::string>> CloudEnv(
    const sandbox::Sandbox& sb, const TempDir& dir) {
  return {{"AWS_ACCESS_KEY_ID", kCloudKeyId},
          {"AWS_SECRET_ACCESS_KEY", kCloudSecret},
          {"AWS_SESSION_TOKEN", std::nullopt},
          {"AWS_PROFILE", std::nullopt},
          {"AWS_DEFAULT_PROFILE", std::nullopt},
          {"AWS_REGION", std::nullopt},
          {"AWS_DEFAULT_REGION", std::nullopt},
          {"AWS_ENDPOINT_URL", std::nullopt},
          {"AWS_ENDPOINT_URL_DOCDB", sb.CloudUrl()},
          {"AWS_CONFIG_FILE", dir / "no-aws-config"},
          {"AWS_SHARED_CREDENTIALS_FILE", dir / "no-aws-credentials"},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
}

}  // namespace ox::testsupport
