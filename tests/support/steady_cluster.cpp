/*
 * Builds sandbox options from the spec, seeds a cloud cluster into them and makes the sandbox from
 * the result. Start comes next, then StartAgent, which combines Args and Environment to launch the
 * agent against that sandbox.
 */
#include "support/steady_cluster.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/agent_env.h"
#include "support/files.h"

namespace ox::testsupport {

SteadyCluster::SteadyCluster(SteadyClusterSpec spec) : spec_(std::move(spec)) {
  WriteFile(dir_ / "empty.conf", "{}");
  sandbox::Options opts;
  if (!spec_.region.empty()) opts.cloud.region = spec_.region;
  opts.monitoring.token = spec_.token;
  opts.monitoring.cluster_host = spec_.host;
  arn_ = SeedCloudCluster(opts, "docs", spec_.instances, spec_.tags);
  opts.monitoring.cluster_credentials = spec_.credentials;
  // Assigned after the spec's credentials are copied, so it replaces an "arn" given among them.
  opts.monitoring.cluster_credentials["arn"] = spec_.arn.value_or(arn_);
  sb_ = std::make_unique<sandbox::Sandbox>(opts);
}

Result<int> SteadyCluster::Start() { return sb_->Start(); }

std::vector<std::string> SteadyCluster::Args(
    std::vector<std::string> more) const {
  std::vector<std::string> args{
      "--api-uri=" + sb_->BaseUrl(), "--host-id=" + std::to_string(spec_.host),
      "--log-type=stderr", "--lock-dir=" + dir_ / "lock"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

SteadyCluster::Env SteadyCluster::Environment(const Env& overrides) const {
  Env env{{"OX_CONFIG_FILE", dir_ / "empty.conf"},
          {"OX_API_TOKEN", spec_.token},
          {"OX_HOST_ID", std::nullopt},
          {"__OX_SUPERVISOR", std::nullopt}};
  // map::merge keeps entries already present, so the four above win over equal names from
  // CloudEnv; the overrides are assigned afterwards and win over both.
  env.merge(CloudEnv(*sb_, dir_));
  for (const auto& [name, value] : overrides) env[name] = value;
  return env;
}

std::unique_ptr<Process> SteadyCluster::StartAgent(
    std::vector<std::string> more, const Env& overrides) const {
  auto p = std::make_unique<Process>(spec_.agent, Args(std::move(more)),
                                     Environment(overrides));
  // A missing start line marks the test as failed, but the process is still returned.
  EXPECT_TRUE(p->WaitForErr(" starting, sending to ")) << p->ErrSoFar();
  return p;
}

}  // namespace ox::testsupport
