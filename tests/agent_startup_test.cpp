// The agent's start-up against the sandbox: the configuration it fetches
// from the service, the report it sends back, and the exits for an
// unreachable service and a bad proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <nlohmann/json.hpp>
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

std::string RuntimeSignalText(int sig) {
  return sig == SIGTERM ? "terminated" : sig == SIGHUP ? "hangup" : "interrupt";
}

size_t CountOf(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1))
    ++n;
  return n;
}
constexpr char kToken[] = "tok-5d1f0c77e2";

// A steady cluster, so that the agent runs until it is told to stop.
class AgentStartupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster_.Start()); }

  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    return cluster_.Args(std::move(more));
  }
  SteadyCluster::Env Env() { return cluster_.Environment(); }
  // Starts the agent and waits until it has logged its start line.
  std::unique_ptr<Process> Start(std::vector<std::string> more = {}) {
    return cluster_.StartAgent(std::move(more));
  }

  SteadyCluster cluster_{{.agent = kAgent, .token = kToken}};
  const TempDir& dir_ = cluster_.Dir();
  sandbox::Sandbox* const sb_ = &cluster_.Sandbox();
};

TEST_F(AgentStartupTest, FetchesConfigAppliesItAsApiAndReportsIt) {
  // The service's values fill what no local source set; a value set on the
  // command line wins, and a proxy from the service never applies.
  sb_->Monitoring().SetAgentConfig({{"log-level", "6"},
                                    {"poll-interval", "30s"},
                                    {"run-dir", "/from/api"},
                                    {"no-such-option", "x"}});
  auto p = Start({"--run-dir=/from/cmdline"});
  // The report (PUT) comes after the signal handler is in place; the fetch
  // (GET) on the same path comes before, when SIGTERM still ends the
  // process by its default action.
  ASSERT_TRUE(sb_->WaitForRequests(
      {.method = "PUT",
       .path_prefix = "/v2/hosts/12/agents/ox-rivur-izodida/config/current"},
      1, 20s));
  p->Signal(SIGTERM);
  auto r = p->Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("[DEBUG]"))
      << "log-level 6 from the service applies";

  auto reports = sb_->Monitoring().ConfigReports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& elems = reports[0].report.at("Elems");
  // Members in the record's order; empty source and false flag left out.
  EXPECT_EQ(elems.at("log-level").dump(), R"({"value":"6","source":"api"})");
  EXPECT_EQ(elems.at("poll-interval").at("source"), "api");
  EXPECT_EQ(elems.at("run-dir").dump(),
            R"({"value":"/from/cmdline","source":"cmdline"})");
  EXPECT_EQ(elems.at("api-token").dump(),
            R"({"value":null,"source":"environ","sensitive":true})");
  EXPECT_EQ(elems.at("lock-dir").at("source"), "cmdline");
  EXPECT_EQ(elems.at("dry-run").dump(), R"({"value":"false"})");

  // The token travels only in the Authorization header of the service's
  // requests (the cloud's are signed with the cloud keys).
  for (const auto& req : sb_->Requests({.path_prefix = "/v2/"})) {
    EXPECT_THAT(req.target + req.body, Not(HasSubstr(kToken))) << req.target;
    bool authorized = false;
    for (auto& [k, v] : req.headers) {
      if (k == "Authorization")
        authorized = v == std::string("Bearer ") + kToken;
    }
    EXPECT_TRUE(authorized) << req.target;
  }
  EXPECT_THAT(r.err, Not(HasSubstr(kToken)));
}

TEST_F(AgentStartupTest, WithoutFetchConfigNothingIsSentBeforeTheLog) {
  auto p = Start({"--fetch-config=false"});
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait().exit_code, 0);
  EXPECT_TRUE(sb_->Monitoring().ConfigReports().empty());
  EXPECT_TRUE(sb_->Requests({.path_prefix =
                                 "/v2/hosts/12/agents/ox-rivur-izodida/config"})
                  .empty());
}

TEST_F(AgentStartupTest, ReportFailureIsOnlyAWarning) {
  sb_->AddFault({.method = "PUT",
                 .path = "/v2/hosts/12/agents/ox-rivur-izodida/config/current",
                 .status = 503,
                 .body = "{}"});
  auto p = Start();
  EXPECT_TRUE(p->WaitForErr("[WARN] pid[")) << p->ErrSoFar();
  EXPECT_THAT(p->ErrSoFar(),
              HasSubstr("can't report config to API: HTTP Status Code: 503 "
                        "Service Unavailable [sending "));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait().exit_code, 0);
}

TEST_F(AgentStartupTest, UnreachableServiceEndsWithExitCode7) {
  std::string url = sb_->BaseUrl();
  sb_->Stop();
  auto r = RunProgram(kAgent,
                      {"--api-uri=" + url, "--host-id=12", "--log-type=stderr",
                       "--lock-dir=" + dir_ / "lock"},
                      Env());
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_THAT(r.err, HasSubstr("[FATAL] pid["));
  EXPECT_THAT(
      r.err,
      HasSubstr("] failed to get config from the API: Get \"" + url +
                "/v2/hosts/12/agents/ox-rivur-izodida/config\": dial tcp "));
  EXPECT_THAT(r.err, HasSubstr("connection refused\n"));
}

TEST_F(AgentStartupTest, BadProxyEndsWithExitCode4WithoutItsPassword) {
  const struct {
    std::string proxy, message;
  } cases[] = {
      {"ftp://x", "] bad proxy: unknown scheme ftp\n"},
      {"socks5://user:hunter2@proxy.example:0",
       "] bad proxy: proxy: invalid port in "},
      {"http://user:hunter2@[::1", "] bad proxy: parse "},
      {"http://user:hunt/er2@127.0.0.1:3128",
       "] bad proxy: parse \"<redacted>\": invalid port after host\n"},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(kAgent, Args({"--proxy-uri=" + c.proxy}), Env());
    EXPECT_EQ(r.exit_code, 4) << c.proxy;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.proxy;
    EXPECT_THAT(r.err, Not(HasSubstr("hunter2"))) << c.proxy;
    EXPECT_THAT(r.err, Not(HasSubstr("hunt"))) << c.proxy;
  }
  EXPECT_TRUE(sb_->Requests({}).empty())
      << "nothing is sent before the network is set up";
}

TEST_F(AgentStartupTest, ProxyPasswordNeverReachesTheListing) {
  auto listing = RunProgram(
      kAgent,
      Args({"--proxy-uri=http://agent:hunter2@127.0.0.1:1", "--help-secret"}),
      Env());
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_THAT(listing.out, HasSubstr("\"http://agent:xxxxx@127.0.0.1:1\""));
  EXPECT_THAT(listing.out + listing.err, Not(HasSubstr("hunter2")));
}

TEST_F(AgentStartupTest, ChecksInAndStopsInOrderOnSignals) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    sb_->Reset();
    auto p = Start();
    // The start-up check-in, the start-up event, then the loop's first
    // check-in at its first tick, carrying the task table.
    ASSERT_TRUE(
        Eventually([&] { return sb_->Monitoring().CheckIns().size() >= 2; }));
    auto checkins = sb_->Monitoring().CheckIns();
    ASSERT_GE(checkins.size(), 2u);
    EXPECT_EQ(checkins[0].status.at("version"), "1.0.0");
    EXPECT_EQ(checkins[0].status.at("sha").get<std::string>().size(), 40u);
    std::set<std::string> tasks;
    for (auto& t : checkins[1].status.at("tasks")) tasks.insert(t.at("name"));
    EXPECT_TRUE(tasks.contains("SendVarsToAPI")) << checkins[1].status.dump();
    EXPECT_TRUE(tasks.contains("SendEvents")) << checkins[1].status.dump();

    p->Signal(sig);
    auto r = p->Wait();
    EXPECT_EQ(r.exit_code, 0);
    const std::string text = RuntimeSignalText(sig);
    EXPECT_THAT(
        r.err, HasSubstr("] ox-rivur-izodida version 1.0.0 exiting on " + text +
                         " [event:sent] [extra:clean]\n"));
    ASSERT_TRUE(
        Eventually([&] { return sb_->Monitoring().Events().size() == 2; }));
    auto events = sb_->Monitoring().Events();
    EXPECT_EQ(events[0].at("type"), "Agent Startup");
    EXPECT_EQ(events[0].at("message"),
              "ox-rivur-izodida starting version 1.0.0");
    EXPECT_EQ(events[1].at("type"), "Agent Shutdown");
    EXPECT_EQ(events[1].at("message"),
              "ox-rivur-izodida 1.0.0 stopped: signal received (" + text + ")");
  }
}

TEST_F(AgentStartupTest, StopSignalsIgnoredAtStartStillStopIt) {
  // Started as nohup or "cmd &" from sh start it: SIGHUP and SIGINT
  // ignored. The agent takes them back, so they stop it in order.
  std::vector<std::string> args{"-c", "trap '' INT HUP; exec \"$0\" \"$@\"",
                                kAgent};
  for (auto& a : Args()) args.push_back(a);
  Process p("/bin/sh", args, Env());
  ASSERT_TRUE(p.WaitForErr(" starting, sending to ")) << p.ErrSoFar();
  const uint64_t sighup_sigint = (1u << (SIGHUP - 1)) | (1u << (SIGINT - 1));
  ASSERT_TRUE(Eventually([&] {
    const std::optional<uint64_t> ignored = p.SignalSet("SigIgn");
    return ignored && (*ignored & sighup_sigint) == 0;
  })) << "the stop signals are still ignored";
  p.Signal(SIGINT);
  auto r = p.Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err,
              HasSubstr("exiting on interrupt [event:sent] [extra:clean]\n"));
}

TEST_F(AgentStartupTest, WithCloudTagsTheSyncerStartsAndStopsClean) {
  auto p = Start({"--enable-cloud-tags=true"});
  ASSERT_TRUE(
      Eventually([&] { return sb_->Monitoring().CheckIns().size() >= 2; }));
  p->Signal(SIGTERM);
  auto r = p->Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err,
              HasSubstr("exiting on terminated [event:sent] [extra:clean]\n"));
}

TEST_F(AgentStartupTest, HangingServiceStillExitsWithinTheLimit) {
  auto p = Start();
  ASSERT_TRUE(
      Eventually([&] { return sb_->Monitoring().Events().size() == 1; }));
  sb_->AddFault({.method = "POST",
                 .path = "/v2/events",
                 .action = sandbox::Fault::Action::kHang});
  auto start = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  // A second signal during the exit changes nothing.
  std::this_thread::sleep_for(200ms);
  p->Signal(SIGINT);
  auto r = p->Wait(10s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_LT(took, 6s);
  EXPECT_THAT(
      r.err,
      HasSubstr("exiting on terminated [event:timeout] [extra:clean]\n"));
  EXPECT_EQ(CountOf(r.err, " exiting on "), 1u);
  sb_->ReleaseHangs();
}

// The agent's own metrics reach the sandbox's aggregator once a second in
// binary datagrams; at SIGTERM the sender drains, writes its exiting line
// and hands back its token, so the clean-up ends clean.
TEST_F(AgentStartupTest, SendsItsMetricsEverySecondAndEndsWithTheSendersToken) {
  const std::string aggr = sb_->AggregatorAddr();
  // The unix socket is given up at once, the sandbox's address is used.
  auto p = Start({"--aggr-uri=/run/none/ipc.gob," + aggr});
  const std::string req = "agents.ox_rivur_izodida.api.total.req_count";
  ASSERT_TRUE(sb_->Aggregator().WaitForObservations(req, 3, 10s))
      << p->ErrSoFar();
  std::set<uint32_t> seconds;
  for (const auto& o : sb_->Aggregator().Observations()) {
    if (o.name != req) continue;
    EXPECT_EQ(o.host, 12u);
    EXPECT_EQ(o.type, 'd');
    EXPECT_TRUE(o.binary);
    EXPECT_GE(o.value, 1);  // the start-up check-in at least
    seconds.insert(o.ts);
  }
  // One sample a second, stamped with consecutive seconds.
  ASSERT_GE(seconds.size(), 3u);
  EXPECT_EQ(*seconds.rbegin() - *seconds.begin(), seconds.size() - 1);
  auto latest = sb_->Aggregator().Latest();
  for (const char* name : {"agents.ox_rivur_izodida.api.total.bytes_sent",
                           "agents.ox_rivur_izodida.dropped_ticks",
                           "agents.ox_rivur_izodida.metrics_sent.count"}) {
    EXPECT_TRUE(latest.contains(name)) << name;
  }
  EXPECT_EQ(sb_->Aggregator().Malformed(), 0u);
  EXPECT_THAT(p->ErrSoFar(), HasSubstr("] Using aggregator URI " + aggr));
  EXPECT_THAT(p->ErrSoFar(),
              HasSubstr("] Ignoring aggregator URI /run/none/ipc.gob: socket "
                        "type not supported by OS\n"));

  // The task table carries the three tasks.
  ASSERT_TRUE(Eventually(
      [&] {
        std::set<std::string> tasks;
        for (const auto& c : sb_->Monitoring().CheckIns()) {
          for (auto& t : c.status.at("tasks")) tasks.insert(t.at("name"));
        }
        return tasks.contains("aggregator.SendToAggregator") &&
               tasks.contains("GetApiTraffic") &&
               tasks.contains("sys.GetMissedMultiticks");
      },
      70s));

  p->Signal(SIGTERM);
  auto r = p->Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err,
              HasSubstr("exiting on terminated [event:sent] [extra:clean]\n"));
  EXPECT_THAT(r.err, HasSubstr(" sendGobsToAggregatorPacket(" + aggr +
                               ") (exiting): cntMetrics="));
  EXPECT_THAT(r.err, HasSubstr("cntWriteErrors=0 (last error: <nil>)\n"));
}

TEST_F(AgentStartupTest, TextProtocolSendsLines) {
  auto p =
      Start({"--aggr-uri=" + sb_->AggregatorAddr(), "--aggr-bin-proto=false"});
  const std::string req = "agents.ox_rivur_izodida.api.total.req_count";
  ASSERT_TRUE(sb_->Aggregator().WaitForObservations(req, 2, 10s))
      << p->ErrSoFar();
  for (const auto& o : sb_->Aggregator().Observations()) {
    EXPECT_FALSE(o.binary) << o.name;
    EXPECT_EQ(o.host, 12u) << o.name;
  }
  p->Signal(SIGTERM);
  auto r = p->Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("[extra:clean]\n"));
  EXPECT_THAT(r.err, HasSubstr(" SendToAggregator(" + sb_->AggregatorAddr() +
                               ") (exiting): cntMetrics="));
}

TEST_F(AgentStartupTest, NoValidAggregatorURIEndsWithExitCode1) {
  auto r =
      RunProgram(kAgent, Args({"--aggr-uri=/a/ipc.gob,/b/ipc.gob"}), Env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("] Ignoring aggregator URI /a/ipc.gob: socket "
                               "type not supported by OS\n"));
  EXPECT_THAT(r.err, HasSubstr("] Ignoring aggregator URI /b/ipc.gob: socket "
                               "type not supported by OS\n"));
  EXPECT_THAT(r.err, HasSubstr("[FATAL] pid["));
  EXPECT_THAT(r.err, HasSubstr("] No valid aggregator URIs\n"));
}

// Options from the cloud parameter store, through the sandbox's SSM: the
// earlier prefix wins, local sources win over the store, and the service's
// configuration only fills what the store left.
TEST(AgentParameterStoreTest, OptionsComeFromTheStoreWithSourceAwsps) {
  TempDir dir;
  WriteFile(dir / "empty.conf", "{}");
  sandbox::Options opts;
  opts.monitoring.token = kToken;
  opts.monitoring.cluster_host = 12;
  opts.monitoring.agent_config = {{"poll-interval", "45s"},
                                  {"run-dir", "/from/api"}};
  opts.cloud.credentials = {
      {.access_key_id = "AKIDSANDBOX", .secret_access_key = "sandbox-secret"}};
  opts.cloud.parameters = {
      {.name = "/a/log-level", .value = "6"},
      {.name = "/b/log-level", .value = "3"},
      {.name = "/b/run-dir", .value = "/from/store"},
      {.name = "/a/sub/lock-dir", .value = "/not/read"},
      {.name = "/a/api-token", .value = kToken, .type = "SecureString"}};
  sandbox::Sandbox sb(opts);
  ASSERT_TRUE(sb.Start());
  std::map<std::string, std::optional<std::string>> env{
      {"OX_CONFIG_FILE", dir / "empty.conf"},
      {"OX_API_TOKEN", std::nullopt},
      {"OX_HOST_ID", std::nullopt},
      {"__OX_SUPERVISOR", std::nullopt},
      {"AWS_ACCESS_KEY_ID", "AKIDSANDBOX"},
      {"AWS_SECRET_ACCESS_KEY", "sandbox-secret"},
      {"AWS_SESSION_TOKEN", std::nullopt},
      {"AWS_PROFILE", std::nullopt},
      {"AWS_DEFAULT_PROFILE", std::nullopt},
      {"AWS_REGION", "us-east-1"},
      {"AWS_ENDPOINT_URL", std::nullopt},
      {"AWS_ENDPOINT_URL_SSM", sb.BaseUrl()},
      {"AWS_CONFIG_FILE", dir / "none"},
      {"AWS_SHARED_CREDENTIALS_FILE", dir / "none"},
      {"AWS_EC2_METADATA_DISABLED", "true"}};
  // The token itself comes from the store (a SecureString, decrypted).
  Process p(kAgent,
            {"--api-uri=" + sb.BaseUrl(), "--host-id=12", "--log-type=stderr",
             "--lock-dir=" + dir / "lock", "--parameter-store-prefix=/a,/b"},
            env);
  ASSERT_TRUE(p.WaitForErr(" starting, sending to ")) << p.ErrSoFar();
  ASSERT_TRUE(
      Eventually([&] { return !sb.Monitoring().ConfigReports().empty(); }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait().exit_code, 0);
  const auto reports = sb.Monitoring().ConfigReports();
  const auto& elems = reports[0].report.at("Elems");
  EXPECT_EQ(elems.at("log-level").dump(), R"({"value":"6","source":"awsps"})");
  EXPECT_EQ(elems.at("run-dir").dump(),
            R"({"value":"/from/store","source":"awsps"})");
  EXPECT_EQ(elems.at("poll-interval").dump(),
            R"({"value":"45s","source":"api"})");
  EXPECT_EQ(elems.at("lock-dir").at("source"), "cmdline");
  EXPECT_EQ(elems.at("api-token").dump(),
            R"({"value":null,"source":"awsps","sensitive":true})");
}

}  // namespace
}  // namespace ox::testsupport
