// The agent against a misbehaving world, one row per fault: the real
// binary against the sandbox, which plays the monitoring service and the
// cloud and misbehaves on cue. Each row says what the agent logs, the
// cluster task's state in the check-in that follows, how the agent ends
// when it ends, and that nothing it should keep is lost.
//
// The rows run side by side: a check-in goes out once a minute at a second
// of its own, and waiting for the one after a fault is most of a row's
// time; the service's response-header limit (30 s) is the rest. Each row
// catches its own failures on its thread, so one broken row neither stops
// the others nor hides what went wrong in them; the test reports them all.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "sandbox/sandbox.h"
#include "support/agent_env.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/steady_cluster.h"
#include "support/temp_dir.h"

namespace ox::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using sandbox::Fault;

const std::string kAgent = OX_AGENT_PATH;
constexpr char kToken[] = "tok-fau1t5-93b1";
constexpr uint64_t kClusterHost = 12;
constexpr char kTask[] = "MonitorDocumentDBCluster";
// The cluster task's own listing of its members (the step whose failure
// only ends the cycle), not the fetch of the cluster host itself.
constexpr char kMembers[] = R"(/v2/hosts\?host=[^&]*not.*)";
// A check-in falls once in every minute, at a second of its own.
constexpr auto kCheckInWait = 135s;

// One row's world: the sandbox with a cluster of two instances, the
// agent's command line and environment, and the running agent.
struct Rig {
  SteadyCluster cluster{
      {.agent = kAgent, .token = kToken, .host = kClusterHost, .instances = 2}};
  const TempDir& dir = cluster.Dir();
  sandbox::Sandbox* const sb = &cluster.Sandbox();
  std::vector<std::string> args;
  SteadyCluster::Env env;
  std::unique_ptr<Process> agent;
  std::string log_file;  // set when the agent logs to a file
  size_t checkins_before_fault = 0;
  std::string url;  // the service's, kept when it goes down
  int held_lock = -1;

  ~Rig() {
    if (held_lock >= 0) close(held_lock);
  }

  Rig() {
    EXPECT_TRUE(cluster.Start());
    url = sb->BaseUrl();
    args = cluster.Args({"--log-level=6", "--poll-interval=1s"});
    env = cluster.Environment();
  }

  // The instance hosts registered for the cluster.
  size_t Members() const {
    size_t n = 0;
    for (const auto& h : sb->Monitoring().Hosts()) {
      n += h.value("cluster", uint64_t{0}) == kClusterHost;
    }
    return n;
  }

  // The cluster task's state in each check-in after the fault, in order.
  std::vector<std::string> StatesSinceFault() const {
    std::vector<std::string> out;
    const auto all = sb->Monitoring().CheckIns();
    for (size_t i = checkins_before_fault; i < all.size(); ++i) {
      for (const auto& t :
           all[i].status.value("tasks", sandbox::Json::array())) {
        if (t.value("name", "") == kTask) out.push_back(t.value("status", ""));
      }
    }
    return out;
  }

  // What the agent wrote: its log file when it has one, else standard
  // error.
  std::string Log(const ProcessResult& r) const {
    return log_file.empty() ? r.err : ReadFile(log_file);
  }
};

struct Row {
  std::string name;
  // Before the agent starts.
  std::function<void(Rig&)> arrange = nullptr;
  // Once the agent has registered the cluster's instances; empty: the
  // fault is in place from the start and the agent ends before that.
  std::function<void(Rig&)> fault = nullptr;
  std::vector<std::string> logs = {};  // texts the agent logs
  std::vector<std::string> never_logs = {};
  // The cluster task's state in a check-in after the fault; empty when the
  // agent ends before one.
  std::string checkin = {};
  // How the agent ends by itself (or on the row's own signal); absent: it
  // runs on, and SIGTERM then stops it in order.
  std::optional<int> exit_code = {};
  // Nothing lost that should be kept.
  std::function<void(Rig&, const ProcessResult&)> kept = nullptr;
};

const std::string kCleanExit =
    "] ox-rivur-izodida version 1.0.0 exiting on terminated [event:sent] "
    "[extra:clean]\n";

// Hosts of the cluster are only deleted when the cloud said their
// instance is gone; a fault on the service never costs one.
void NoHostDeleted(Rig& rig, const ProcessResult&) {
  EXPECT_TRUE(rig.sb->Monitoring().DeletedHosts().empty());
  EXPECT_EQ(rig.Members(), 2u);
}

// A failing member listing ends only its cycle: once the fault is gone
// the next cycle lists and registers again.
std::function<void(Rig&)> OnMembers(Fault f) {
  return [f](Rig& rig) {
    Fault g = f;
    g.method = "GET";
    g.path = kMembers;
    g.regex = true;
    ASSERT_TRUE(rig.sb->AddFault(g));
  };
}

// Temporary cloud keys handed out by the operator's credential_process:
// the first pair is close to its end, so the agent asks again and moves
// to the second; from then on the cloud refuses the first as expired, and
// not one call is refused.
Row MakeRefreshRow() {
  static const cloud::Credentials kFirst{
      .access_key_id = "ASIAFIRSTPAIR",
      .secret_access_key = "first-secret-0c1e",
      .session_token = "first-session",
      .expiration = {},
      .source = {}};
  static const cloud::Credentials kSecond{
      .access_key_id = "ASIASECONDPAIR",
      .secret_access_key = "second-secret-7d2a",
      .session_token = "second-session",
      .expiration = {},
      .source = {}};
  auto write = [](Rig& rig, cloud::Credentials c) {
    WriteFile(rig.dir / "creds.json",
              nlohmann::json{{"Version", 1},
                             {"AccessKeyId", c.access_key_id},
                             {"SecretAccessKey", c.secret_access_key},
                             {"SessionToken", c.session_token},
                             {"Expiration", sandbox::IsoTime(*c.expiration)}}
                  .dump());
    rig.sb->Cloud().AddCredentials(c);
  };
  auto calls_with = [](Rig& rig, const std::string& key) {
    size_t n = 0;
    for (const auto& c : rig.sb->Cloud().Calls()) n += c.access_key_id == key;
    return n;
  };
  return {
      .name = "expired credentials refreshed",
      .arrange =
          [write](Rig& rig) {
            // Refreshed 5 minutes before they expire: a few seconds from now.
            auto first = kFirst;
            first.expiration = std::chrono::floor<std::chrono::seconds>(
                std::chrono::system_clock::now() + 5min + 4s);
            write(rig, first);
            WriteFile(rig.dir / "aws-config",
                      "[default]\ncredential_process = /bin/cat " +
                          rig.dir / "creds.json" + "\n");
            rig.env["AWS_ACCESS_KEY_ID"] = std::nullopt;
            rig.env["AWS_SECRET_ACCESS_KEY"] = std::nullopt;
            rig.env["AWS_CONFIG_FILE"] = rig.dir / "aws-config";
          },
      .fault =
          [write, calls_with](Rig& rig) {
            ASSERT_GT(calls_with(rig, kFirst.access_key_id), 0u);
            auto second = kSecond;
            second.expiration = std::chrono::floor<std::chrono::seconds>(
                std::chrono::system_clock::now() + 1h);
            write(rig, second);
            ASSERT_TRUE(Eventually(
                [&] { return calls_with(rig, kSecond.access_key_id) > 0; },
                20s));
            auto expired = kFirst;
            expired.expiration = std::chrono::system_clock::now() - 1min;
            rig.sb->Cloud().AddCredentials(expired);
          },
      .logs = {"] DocumentDB cluster ARN: "},
      .never_logs = {"Failed to describe", "first-secret", "second-secret"},
      .checkin = "OK",
      .kept =
          [](Rig& rig, const ProcessResult&) {
            NoHostDeleted(rig, {});
            bool second = false;
            for (const auto& c : rig.sb->Cloud().Calls()) {
              EXPECT_EQ(c.error_code, "") << c.operation;
              if (c.access_key_id == kSecond.access_key_id) second = true;
              if (second) {
                EXPECT_EQ(c.access_key_id, kSecond.access_key_id)
                    << "the old pair is used again after the refresh";
              }
            }
          }};
}

// The log file is deleted from outside while the agent runs: the next line
// opens a new one at the same path, and everything from then on, the exit
// line included, is in it.
Row MakeLogFileRow() {
  return {
      .name = "log file deleted while running",
      .arrange =
          [](Rig& rig) {
            std::erase(rig.args, "--log-type=stderr");
            rig.args.push_back("--log-type=file");
            rig.args.push_back("--log-dir=" + rig.dir / "logs");
            rig.log_file = rig.dir / "logs/ox-rivur-izodida_12.log";
            // Made by the package, as the lock directory is not.
            std::filesystem::create_directories(rig.dir / "logs");
          },
      .fault =
          [](Rig& rig) {
            ASSERT_THAT(ReadFile(rig.log_file), HasSubstr(" starting, "));
            ASSERT_TRUE(std::filesystem::remove(rig.log_file));
            ASSERT_TRUE(Eventually([&] {
              return ReadFile(rig.log_file)
                         .find("] DocumentDB cluster ARN: ") !=
                     std::string::npos;
            }));
          },
      .logs = {"] DocumentDB cluster ARN: ", kCleanExit},
      .never_logs = {" starting, sending to "},  // that went with the old file
      .checkin = "OK",
      .kept =
          [](Rig& rig, const ProcessResult& r) {
            NoHostDeleted(rig, r);
            EXPECT_EQ(std::filesystem::status(rig.log_file).permissions(),
                      std::filesystem::perms(0640));
            // Standard error follows the new file.
            EXPECT_EQ(r.err, "");
          }};
}

// Another process holds the lock: refused before any task starts, having
// asked the service only for its configuration.
Row MakeLockRow() {
  return {
      .name = "lock held",
      .arrange =
          [](Rig& rig) {
            std::filesystem::create_directories(rig.dir / "lock");
            rig.held_lock = open((rig.dir / "lock/ox-rivur-izodida_12").c_str(),
                                 O_RDONLY | O_CREAT, 0400);
            ASSERT_GE(rig.held_lock, 0);
            ASSERT_EQ(flock(rig.held_lock, LOCK_EX | LOCK_NB), 0);
          },
      .logs = {"another instance appears to be running\n"},
      .never_logs = {" starting, sending to "},
      .exit_code = 5,
      .kept =
          [](Rig& rig, const ProcessResult&) {
            const auto reqs = rig.sb->Requests();
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].path,
                      "/v2/hosts/12/agents/ox-rivur-izodida/config");
            EXPECT_TRUE(
                std::filesystem::exists(rig.dir / "lock/ox-rivur-izodida_12"));
          }};
}

// The lock file is deleted while the agent runs: by its next check-in the
// agent has created and locked it again, so a second agent is refused.
Row MakeDeletedLockRow() {
  return {.name = "lock file deleted while running",
          .fault =
              [](Rig& rig) {
                const std::string lock = rig.dir / "lock/ox-rivur-izodida_12";
                ASSERT_TRUE(std::filesystem::remove(lock));
                ASSERT_TRUE(Eventually(
                    [&] {
                      const int fd = open(lock.c_str(), O_RDONLY);
                      const bool held =
                          fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
                      if (fd >= 0) close(fd);
                      return held;
                    },
                    kCheckInWait));
                const auto second =
                    Process(kAgent, rig.args, rig.env).Wait(20s);
                EXPECT_EQ(second.exit_code, 5) << second.err;
              },
          .logs = {"] lock file ",
                   "/lock/ox-rivur-izodida_12 was deleted or "
                   "replaced; created and locked it again\n"},
          .checkin = "OK",
          .kept = NoHostDeleted};
}

std::vector<Row> Rows() {
  std::vector<Row> rows;

  rows.push_back(
      {.name = "service down at start",
       .arrange = [](Rig& rig) { rig.sb->Stop(); },
       .logs = {"[FATAL] pid[", "] failed to get config from the API: Get \"",
                "/v2/hosts/12/agents/ox-rivur-izodida/config\": dial tcp ",
                "connection refused\n"},
       .exit_code = 7});

  rows.push_back(
      {.name = "service down while running",
       .fault = [](Rig& rig) { rig.sb->Stop(); },
       .logs = {"] Failed to fetch credentials for DocumentDB cluster host "
                "12: ",
                "could not send shutdown event:",
                "] ox-rivur-izodida version 1.0.0 exiting on interrupt "
                "[event:sent] [extra:clean]\n"},
       .exit_code = 0});

  rows.push_back(
      {.name = "5xx",
       .fault = OnMembers({.status = 503, .body = R"({"error":"busy"})"}),
       .logs = {"] Failed to fetch hosts for cluster 12: HTTP Status Code: "
                "503 Service Unavailable [sending "},
       .checkin = "Error",
       .kept = NoHostDeleted});

  rows.push_back({.name = "hang",
                  .fault = OnMembers({.action = Fault::Action::kHang}),
                  .logs = {"] Failed to fetch hosts for cluster 12: Get \"",
                           "\": net/http: timeout awaiting response headers\n"},
                  .checkin = "Error",
                  .kept = NoHostDeleted});

  rows.push_back(
      {.name = "slow headers",
       .fault = OnMembers(
           {.action = Fault::Action::kRaw,
            .body = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
                    std::string(400, 'X') + ": y\r\n\r\n{\"data\":[]}",
            .drip = 100ms}),
       .logs = {"] Failed to fetch hosts for cluster 12: Get \"",
                "\": net/http: timeout awaiting response headers\n"},
       .checkin = "Error",
       .kept = NoHostDeleted});

  rows.push_back(
      {.name = "oversized body",
       .fault = OnMembers({.action = Fault::Action::kRaw,
                           .body = "HTTP/1.1 200 OK\r\nContent-Type: "
                                   "application/json\r\nContent-Length: "
                                   "1099511627776\r\n\r\n{\"data\":[" +
                                   std::string(8192, ' ')}),
       .logs = {"] Failed to fetch hosts for cluster 12: Get \"",
                "net/http: response body larger than "},
       .never_logs = {"PANIC"},
       .checkin = "Error",
       .kept = NoHostDeleted});

  rows.push_back(
      {.name = "malformed JSON",
       .fault = OnMembers({.status = 200, .body = R"({"data":[{"id":1,}]})"}),
       .logs = {"] Failed to fetch hosts for cluster 12: invalid JSON: "},
       .checkin = "Error",
       .kept = NoHostDeleted});

  rows.push_back(
      {.name = "redirect",
       .fault = OnMembers({.action = Fault::Action::kRedirect,
                           .location = "http://127.0.0.1:1/v2/hosts"}),
       .logs =
           {"] Failed to fetch hosts for cluster 12: ",
            "\"http://127.0.0.1:1/v2/hosts\": api-client does not follow HTTP "
            "redirects\n"},
       .checkin = "Error",
       .kept = NoHostDeleted});

  rows.push_back({.name = "proxy refusing",
                  .arrange =
                      [](Rig& rig) {
                        rig.args.push_back("--proxy-uri=http://127.0.0.1:" +
                                           std::to_string(FreePort()));
                      },
                  .logs = {"] failed to get config from the API: Get \"",
                           "proxyconnect tcp: dial tcp 127.0.0.1:",
                           "connection refused\n"},
                  .exit_code = 7,
                  .kept =
                      [](Rig& rig, const ProcessResult&) {
                        EXPECT_TRUE(rig.sb->Requests().empty());
                      }});

  rows.push_back({.name = "cloud throttling then success",
                  .fault =
                      [](Rig& rig) {
                        rig.sb->Cloud().ClearCalls();
                        rig.sb->Cloud().AddFault(
                            {.operation = "DescribeDBClusters", .times = 2});
                      },
                  .logs = {},
                  .never_logs = {"Failed to describe DocumentDB cluster"},
                  .checkin = "OK",
                  .kept =
                      [](Rig& rig, const ProcessResult&) {
                        NoHostDeleted(rig, {});
                        // Two throttled attempts, then the same call succeeds.
                        std::vector<std::string> outcomes;
                        for (const auto& c : rig.sb->Cloud().Calls()) {
                          if (c.operation == "DescribeDBClusters") {
                            outcomes.push_back(c.error_code);
                          }
                        }
                        ASSERT_GE(outcomes.size(), 3u);
                        EXPECT_EQ(outcomes[0], "Throttling");
                        EXPECT_EQ(outcomes[1], "Throttling");
                        EXPECT_EQ(outcomes[2], "");
                      }});

  // Broken or forged cloud answers: a cycle that cannot trust its list
  // deletes nothing, another cluster's instance gets nothing, and pages
  // without end are given up on.
  using Quirk = sandbox::CloudFault::Quirk;
  const std::string kNoInstances =
      "] Failed to describe DocumentDB cluster instances: ";
  rows.push_back(
      {.name = "instance answer without its list",
       .fault =
           [](Rig& rig) {
             ASSERT_TRUE(rig.sb->AddFault(
                 {.path = "/cloud/docdb/DescribeDBInstances",
                  .status = 200,
                  .body = "<DescribeDBInstancesResponse><DescribeDBInstances"
                          "Result/></DescribeDBInstancesResponse>",
                  .content_type = "text/xml"}));
           },
       .logs = {kNoInstances + "DescribeDBInstances: the answer holds no "
                               "<DBInstances> list\n"},
       .checkin = "Error",
       .kept = NoHostDeleted});
  rows.push_back(
      {.name = "instance record without its ARN",
       .fault =
           [](Rig& rig) {
             ASSERT_TRUE(rig.sb->Cloud().PatchInstance(
                 "docs-2", {{"Omit", {"DBInstanceArn"}}}));
           },
       .logs = {kNoInstances + "instance record 2 has no DBInstanceArn\n"},
       .checkin = "Error",
       .kept = NoHostDeleted});
  rows.push_back(
      {.name = "another cluster's instance listed",
       .fault =
           [](Rig& rig) {
             rig.sb->Cloud().SeedCluster("other", 1);
             rig.sb->Cloud().AddFault({.operation = "DescribeDBInstances",
                                       .quirk = Quirk::kIgnoreFilters});
           },
       .logs = {"] Skipping DocumentDB instance \"other-1\": it belongs to "
                "cluster \"other\", not \"docs\"\n"},
       .checkin = "OK",
       .kept =
           [](Rig& rig, const ProcessResult& r) {
             NoHostDeleted(rig, r);
             for (const auto& req : rig.sb->Requests()) {
               EXPECT_THAT(req.body, Not(HasSubstr("other-1"))) << req.target;
             }
           }});
  rows.push_back(
      {.name = "endless instance pages",
       .fault =
           [](Rig& rig) {
             rig.sb->Cloud().AddFault({.operation = "DescribeDBInstances",
                                       .quirk = Quirk::kEndlessPages});
           },
       .logs = {kNoInstances + "DescribeDBInstances: gave up after 500 pages, "
                               "the service still announcing more\n"},
       .checkin = "Error",
       .kept = NoHostDeleted});
  rows.push_back(
      {.name = "endless parameter-store pages",
       .arrange =
           [](Rig& rig) {
             rig.args.push_back("--parameter-store-prefix=/ox");
             rig.env["AWS_REGION"] = "us-east-1";
             rig.env["AWS_ENDPOINT_URL_SSM"] = rig.sb->CloudUrl();
             rig.sb->Cloud().AddFault({.operation = "GetParametersByPath",
                                       .quirk = Quirk::kEndlessPages});
           },
       .logs = {"GetParametersByPath: gave up after 500 pages, the service "
                "still announcing more\n"},
       .exit_code = 1,
       .kept =
           [](Rig& rig, const ProcessResult&) {
             EXPECT_EQ(rig.sb->Cloud().Calls().size(), 500u);
           }});

  rows.push_back(MakeRefreshRow());
  rows.push_back(MakeLogFileRow());
  rows.push_back(MakeLockRow());
  rows.push_back(MakeDeletedLockRow());

  rows.push_back(
      {.name = "SIGTERM during a hanging request",
       .fault =
           [](Rig& rig) {
             auto id = rig.sb->AddFault({.method = "GET",
                                         .path = kMembers,
                                         .regex = true,
                                         .action = Fault::Action::kHang});
             ASSERT_TRUE(id);
             // The cycle now waits on the hung listing.
             ASSERT_TRUE(Eventually([&] {
               for (const auto& r : rig.sb->Requests()) {
                 if (r.fault == *id) return true;
               }
               return false;
             }));
             rig.agent->Signal(SIGTERM);
           },
       // The cluster task cannot leave its hung request, so the clean-up
       // waits for the ticker's subscribers until the limit ends the wait.
       .logs = {"] ox-rivur-izodida version 1.0.0 exiting on terminated "
                "[event:sent] [extra:timeout:ticker]\n"},
       .exit_code = 0,
       .kept =
           [](Rig& rig, const ProcessResult&) {
             NoHostDeleted(rig, {});
             std::vector<std::string> types;
             for (const auto& e : rig.sb->Monitoring().Events()) {
               types.push_back(e.value("type", ""));
             }
             EXPECT_EQ(types.back(), "Agent Shutdown");
           }});
  return rows;
}

// True when an assertion of the row has ended a step of it.
bool HasFatalFailure(const ::testing::TestPartResultArray& failures) {
  for (int i = 0; i < failures.size(); ++i) {
    if (failures.GetTestPartResult(i).fatally_failed()) return true;
  }
  return false;
}

// Runs one row; `failures` is where the row's own assertions went.
void RunRow(const Row& row, const ::testing::TestPartResultArray& failures) {
  SCOPED_TRACE(row.name);
  Rig rig;
  if (row.arrange) row.arrange(rig);
  if (HasFatalFailure(failures)) return;
  rig.agent = std::make_unique<Process>(kAgent, rig.args, rig.env);

  if (row.fault) {
    ASSERT_TRUE(Eventually([&] { return rig.Members() == 2; }))
        << rig.agent->ErrSoFar();
    rig.checkins_before_fault = rig.sb->Monitoring().CheckIns().size();
    row.fault(rig);
    if (HasFatalFailure(failures)) return;
  }
  if (!row.checkin.empty()) {
    EXPECT_TRUE(Eventually(
        [&] {
          const auto states = rig.StatesSinceFault();
          return std::find(states.begin(), states.end(), row.checkin) !=
                 states.end();
        },
        kCheckInWait))
        << ::testing::PrintToString(rig.StatesSinceFault());
  }
  if (!row.exit_code) {
    // The fault goes away; the next cycle lists the members again.
    const uint64_t since = rig.sb->Requests().back().seq;
    rig.sb->ClearFaults();
    rig.sb->Cloud().ClearFaults();
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& r :
               rig.sb->Requests({.method = "GET", .since = since})) {
            if (std::regex_match(r.target, std::regex(kMembers)) &&
                r.status == 200) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(45)))  // a request hung before the clear still
                                    // runs to the 30 s header limit
        << "the cluster task did not recover";
    rig.agent->Signal(SIGTERM);
  }
  const auto r = rig.agent->Wait(20s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, row.exit_code.value_or(0)) << r.err;
  const std::string log = rig.Log(r);
  for (const auto& text : row.logs) EXPECT_THAT(log, HasSubstr(text));
  if (!row.exit_code) {
    EXPECT_THAT(log, HasSubstr(kCleanExit));
  }
  for (const auto& text : row.never_logs) {
    EXPECT_THAT(log, Not(HasSubstr(text)));
  }
  // Whatever went wrong, no secret reached the log.
  for (const char* secret : {kToken, kCloudSecret}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
  if (row.kept) row.kept(rig, r);
  rig.sb->Stop();
}

TEST(AgentFaults, EachFaultIsLoggedReportedAndSurvived) {
  const auto rows = Rows();
  std::vector<::testing::TestPartResultArray> failures(rows.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < rows.size(); ++i) {
    threads.emplace_back([&row = rows[i], &out = failures[i]] {
      const ::testing::ScopedFakeTestPartResultReporter catch_here(
          ::testing::ScopedFakeTestPartResultReporter::
              INTERCEPT_ONLY_CURRENT_THREAD,
          &out);
      RunRow(row, out);
    });
  }
  for (auto& t : threads) t.join();
  // Each message carries its row's name (the row's SCOPED_TRACE).
  for (const auto& row_failures : failures) {
    for (int i = 0; i < row_failures.size(); ++i) {
      const auto& f = row_failures.GetTestPartResult(i);
      if (!f.failed()) continue;
      ADD_FAILURE_AT(f.file_name() ? f.file_name() : "unknown file",
                     f.line_number())
          << f.message();
    }
  }
}

}  // namespace
}  // namespace ox::testsupport
