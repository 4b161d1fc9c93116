// The world of a process-level test that runs the agent against a steady
// cluster: the sandbox holds the cluster host with the "docdb" credentials
// naming a cloud cluster that stays as it is, so that the agent runs until
// it is told to stop; a scratch directory for its lock and files; and the
// agent's command line and environment against both.
//
//   SteadyCluster cluster({.agent = OX_AGENT_PATH, .token = kToken});
//   ASSERT_TRUE(cluster.Start());
//   auto agent = cluster.StartAgent({"--enable-cloud-tags=true"});
//   ...
//   agent->Signal(SIGTERM);
//
// Thread safety: as the sandbox's; set it up on the test's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "sandbox/sandbox.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ox::testsupport {

struct SteadyClusterSpec {
  std::string agent;   // the agent's program
  std::string token;   // the service's API token
  uint64_t host = 12;  // the cluster host's id
  int instances = 1;   // of cluster "docs", the first one the writer
  std::vector<sandbox::CloudTag> tags = {};
  std::string region = {};  // the cloud's; the sandbox's own when empty
  // The cluster host's credentials beside "arn".
  sandbox::StringMap credentials = {};
  // Written as the credentials' "arn" in place of the cluster's own.
  std::optional<std::string> arn = std::nullopt;
};

class SteadyCluster {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  // Seeds the sandbox (not yet started) and writes an empty configuration
  // file for the agent.
  explicit SteadyCluster(SteadyClusterSpec spec);
  SteadyCluster(const SteadyCluster&) = delete;
  SteadyCluster& operator=(const SteadyCluster&) = delete;

  // Starts the sandbox: its port, or why it did not start.
  Result<int> Start();

  sandbox::Sandbox& Sandbox() const { return *sb_; }
  const TempDir& Dir() const { return dir_; }
  // The ARN of the cloud cluster "docs".
  const std::string& ClusterArn() const { return arn_; }

  // The service's URL, the cluster host, the log on standard error and the
  // lock in the scratch directory; then `more`.
  std::vector<std::string> Args(std::vector<std::string> more = {}) const;
  // The empty configuration file, the token, no host id or supervisor from
  // the caller's environment, and the cloud keys and endpoint of the
  // sandbox (CloudEnv); `overrides` replace any of them.
  Env Environment(const Env& overrides = {}) const;
  // Runs the agent with Args(more) and Environment(overrides) and waits
  // until it has logged its start line.
  std::unique_ptr<Process> StartAgent(std::vector<std::string> more = {},
                                      const Env& overrides = {}) const;

 private:
  const SteadyClusterSpec spec_;
  TempDir dir_;
  std::string arn_;
  std::unique_ptr<sandbox::Sandbox> sb_;
};

}  // namespace ox::testsupport
