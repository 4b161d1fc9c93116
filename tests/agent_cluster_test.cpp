// The agent's main job, end to end: the real agent binary against the
// sandbox playing both the monitoring service and the cloud, with a cluster
// of three instances that the test changes while the agent runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <set>
#include <thread>

#include "sandbox/sandbox.h"
#include "support/agent_env.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/process.h"
#include "support/steady_cluster.h"
#include "support/temp_dir.h"

namespace ox::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kAgent = OX_AGENT_PATH;
constexpr char kToken[] = "tok-c1u5t3r";
constexpr uint64_t kClusterHost = 5;
constexpr char kPassword[] = "pw-0ld-8e2f";
constexpr char kNewPassword[] = "pw-n3w-77a1";

class AgentClusterTest : public ::testing::Test {
 protected:
  // A sandbox with the cluster host, its parent, and a cloud cluster "docs"
  // with instances docs-1 (the writer), docs-2 and docs-3. `arn` replaces
  // the cluster's ARN in the cluster host's credentials.
  void StartSandbox(std::optional<std::string> arn = std::nullopt,
                    const std::string& region = "us-east-1") {
    cluster_ = std::make_unique<SteadyCluster>(SteadyClusterSpec{
        .agent = kAgent,
        .token = kToken,
        .host = kClusterHost,
        .instances = 3,
        .tags = {{"env", "prod"}, {"Name", "demo cluster"}, {"owner", "a@b"}},
        .region = region,
        .credentials = {{"user", "admin"},
                        {"pass", kPassword},
                        {"sslEnabled", "true"}},
        .arn = std::move(arn)});
    ASSERT_TRUE(cluster_->Start());
    sb_ = &cluster_->Sandbox();
    cluster_arn_ = cluster_->ClusterArn();
  }

  // `overrides` replace variables of the cloud environment.
  std::unique_ptr<Process> StartAgent(
      const SteadyCluster::Env& overrides = {}) {
    return cluster_->StartAgent(
        {"--log-level=6", "--poll-interval=1s", "--enable-cloud-tags=true"},
        overrides);
  }
  const TempDir& Dir() const { return cluster_->Dir(); }

  // The instance hosts of the cluster host, by name.
  std::map<std::string, sandbox::Json> InstanceHosts() const {
    std::map<std::string, sandbox::Json> out;
    for (const auto& h : sb_->Monitoring().Hosts()) {
      if (h.value("cluster", uint64_t{0}) == kClusterHost) {
        out[h.value("name", "")] = h;
      }
    }
    return out;
  }

  std::vector<std::string> EventMessages(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& e : sb_->Monitoring().Events()) {
      if (e.value("type", "") == type) out.push_back(e.value("message", ""));
    }
    return out;
  }

  // Every instance host holds the cluster's common credentials with `pass`.
  bool CredentialsCopied(const std::string& pass) const {
    const auto hosts = InstanceHosts();
    if (hosts.empty()) return false;
    for (const auto& [name, h] : hosts) {
      const auto c = sb_->Monitoring().Credentials(h.at("id"), "docdb");
      if (!c.contains("host") || !c.contains("port") || c.count("pass") == 0 ||
          c.at("pass") != pass || c.count("user") == 0 ||
          c.at("user") != "admin" || c.count("sslEnabled") == 0 ||
          c.at("sslEnabled") != "true") {
        return false;
      }
    }
    return true;
  }

  std::unique_ptr<SteadyCluster> cluster_;
  sandbox::Sandbox* sb_ = nullptr;
  std::string cluster_arn_;
};

TEST_F(AgentClusterTest, MirrorsTheClusterAndFollowsItsChanges) {
  StartSandbox();
  auto agent = StartAgent();
  auto& mon = sb_->Monitoring();
  auto& cloud = sb_->Cloud();

  // Registration: a docdb host per instance, with both collectors bound to
  // its address and the instance's own and the common credentials.
  ASSERT_TRUE(Eventually([&] { return InstanceHosts().size() == 3; }))
      << agent->ErrSoFar();
  ASSERT_TRUE(Eventually([&] { return CredentialsCopied(kPassword); }))
      << agent->ErrSoFar();
  const auto state = sb_->State().at("monitoring");
  for (const auto& [name, h] : InstanceHosts()) {
    EXPECT_EQ(h.at("type"), "docdb");
    const auto agents =
        state.at("agents").at(std::to_string(h.at("id").get<uint64_t>()));
    ASSERT_EQ(agents.size(), 2u) << agents.dump();
    EXPECT_EQ(agents[0].at("agent"), "ox-docdb-query");
    EXPECT_EQ(agents[1].at("agent"), "ox-docdb-metrics");
    const auto creds = mon.Credentials(h.at("id"), "docdb");
    EXPECT_EQ(agents[0].at("config").at("binding"),
              creds.at("host") + ":" + creds.at("port"));
  }

  // The cluster changes: one event and a held registration, then another
  // event and the new instance registered.
  auto cluster = *cloud.Cluster("docs");
  cluster.status = "modifying";
  cloud.PutCluster(cluster);
  ASSERT_TRUE(Eventually([&] {
    return EventMessages("DocumentDB cluster status changed").size() == 1;
  })) << agent->ErrSoFar();
  cloud.PutInstance({.identifier = "docs-4", .cluster = "docs"});
  std::this_thread::sleep_for(2500ms);  // two cycles behind the gate
  EXPECT_EQ(InstanceHosts().count("docs-4"), 0u);
  cluster.status = "available";
  cloud.PutCluster(cluster);
  ASSERT_TRUE(Eventually([&] { return InstanceHosts().count("docs-4") == 1; }))
      << agent->ErrSoFar();
  EXPECT_EQ(EventMessages("DocumentDB cluster status changed"),
            (std::vector<std::string>{
                "Cluster status changed from available to modifying",
                "Cluster status changed from modifying to available"}));

  // An instance removed from the cloud loses its host.
  const uint64_t gone = InstanceHosts().at("docs-2").at("id");
  ASSERT_TRUE(cloud.RemoveInstance("docs-2"));
  ASSERT_TRUE(Eventually([&] {
    auto d = mon.DeletedHosts();
    return std::find(d.begin(), d.end(), gone) != d.end();
  })) << agent->ErrSoFar();

  // A new password on the cluster host reaches every instance host.
  auto creds = mon.Credentials(kClusterHost, "docdb");
  creds["pass"] = kNewPassword;
  mon.SetCredentials(kClusterHost, "docdb", creds);
  ASSERT_TRUE(Eventually([&] { return CredentialsCopied(kNewPassword); }))
      << agent->ErrSoFar();

  // Variables and the cloud tags that fit (the syncer sends once a minute).
  ASSERT_TRUE(Eventually([&] {
    return mon.Variables(kClusterHost).contains("docdb.DBClusterWriter");
  })) << agent->ErrSoFar();
  const auto vars = mon.Variables(kClusterHost);
  EXPECT_EQ(vars.at("docdb.DBClusterWriter"), "docs-1");
  EXPECT_EQ(vars.at("docdb.DBClusterArn"), cluster_arn_);
  ASSERT_TRUE(Eventually([&] { return !mon.Tags(kClusterHost).empty(); }, 75s))
      << agent->ErrSoFar();
  const auto tags = mon.Tags(kClusterHost);
  EXPECT_EQ(tags.count("env"), 1u);
  EXPECT_EQ(tags.count("owner"), 0u);

  // The cluster task is in the check-in table, healthy.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& c : mon.CheckIns()) {
          for (const auto& t :
               c.status.value("tasks", sandbox::Json::array())) {
            if (t.value("name", "") == "MonitorDocumentDBCluster" &&
                t.value("status", "") == "OK") {
              return true;
            }
          }
        }
        return false;
      },
      70s));

  agent->Signal(SIGTERM);
  auto r = agent->Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err,
              HasSubstr("exiting on terminated [event:sent] [extra:clean]\n"));

  // No secret in any log line, even at DEBUG; every cloud call signed
  // correctly for the cluster's region.
  for (const char* secret : {kPassword, kNewPassword, kCloudSecret, kToken}) {
    EXPECT_THAT(r.err, Not(HasSubstr(secret))) << secret;
  }
  const auto calls = cloud.Calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) {
    EXPECT_EQ(c.error_code, "") << c.operation;
    EXPECT_EQ(c.region, "us-east-1") << c.operation;
  }
}

// Credentials from a role are asked for in the cluster's region (the
// sandbox plays eu-west-1 and refuses signatures scoped elsewhere), not in
// the region the environment names nor at the global endpoint.
TEST_F(AgentClusterTest, RoleCredentialsAreAskedForInTheClustersRegion) {
  StartSandbox(std::nullopt, "eu-west-1");
  WriteFile(Dir() / "aws-config",
            "[profile reader]\n"
            "role_arn = arn:aws:iam::123456789012:role/reader\n"
            "source_profile = base\n");
  WriteFile(Dir() / "aws-credentials",
            std::string("[base]\naws_access_key_id = ") + kCloudKeyId +
                "\naws_secret_access_key = " + kCloudSecret + "\n");
  auto agent =
      StartAgent({{"AWS_ACCESS_KEY_ID", std::nullopt},
                  {"AWS_SECRET_ACCESS_KEY", std::nullopt},
                  {"AWS_PROFILE", "reader"},
                  {"AWS_REGION", "us-east-1"},
                  {"AWS_CONFIG_FILE", Dir() / "aws-config"},
                  {"AWS_SHARED_CREDENTIALS_FILE", Dir() / "aws-credentials"},
                  {"AWS_ENDPOINT_URL_STS", sb_->CloudUrl()}});
  ASSERT_TRUE(Eventually([&] { return InstanceHosts().size() == 3; }))
      << agent->ErrSoFar();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait().exit_code, 0);
  const auto calls = sb_->Cloud().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().operation, "AssumeRole");
  for (const auto& c : calls) {
    EXPECT_EQ(c.error_code, "") << c.operation;
    EXPECT_EQ(c.region, "eu-west-1") << c.operation;
  }
}

TEST_F(AgentClusterTest, WithoutAClusterIdentityTheAgentShutsDownInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> arn;  // in the cluster host's credentials
    bool no_cluster_host;
    std::string warning;
  };
  const Case cases[] = {
      {"empty arn", "", false, "] DocumentDB cluster ARN is empty\n"},
      {"no cluster host", std::nullopt, true,
       "] Failed to fetch the cluster host " + std::to_string(kClusterHost) +
           ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSandbox(c.arn);
    if (c.no_cluster_host) {
      sb_->AddFault({.method = "GET",
                     .path = "/v2/hosts?host=" + std::to_string(kClusterHost),
                     .status = 404,
                     .body = R"({"error":"no such host"})"});
    }
    auto agent = StartAgent();
    auto r = agent->Wait(15s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr(c.warning));
    EXPECT_THAT(r.err,
                HasSubstr("exiting on interrupt [event:sent] [extra:clean]\n"));
    EXPECT_EQ(EventMessages("Agent Startup").size(), 1u);
    EXPECT_EQ(EventMessages("Agent Shutdown").size(), 1u);
  }
}

}  // namespace
}  // namespace ox::testsupport
