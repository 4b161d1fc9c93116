// The check program against the sandbox playing the demo scene, one row
// per scene: the failing line and its remedy, the exit code, the plan, and
// in every row that the monitoring service saw no write, the cloud only
// reads, and that no secret reached the output (text or JSON).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "cluster/monitor.h"
#include "sandbox/demo.h"
#include "sandbox/sandbox.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ox::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The build supplies the path through a macro; the tests start the program as a separate process
// and see only its exit code and output.
const std::string kCheck = OX_CHECK_PATH;
// These texts are searched for in everything the program prints, so each must be distinctive
// enough not to turn up there by chance.
constexpr char kToken[] = "tok-pr3fl1ght";
constexpr char kOldPassword[] = "pw-0ld-c0ffee";
constexpr char kProxyPassword[] = "pr0xy-s3cret";

// One row of the table. Defaults mean "nothing special", so a row names only what it changes, and
// designated initializers must follow the order of the fields here. With `failing` empty, the
// program must exit with 0 and `plan` and `report` are called; with it set, the exit code must be
// 1 and those two are not called.
struct Scene {
  std::string name;
  std::vector<std::string> args{};
  // Laid over the common environment. An absent value stands for a variable the program must not
  // see, and kSandboxUrl for an address known only at run time.
  std::map<std::string, std::optional<std::string>> env{};
  // Runs once the sandbox has started but before its records are cleared, so nothing done here
  // counts as traffic of the program.
  std::function<void(sandbox::Sandbox&)> setup{};
  std::string failing{};  // the check that fails; "" when all pass
  std::string error{};    // in the failing line
  std::string remedy{};   // in its remedy
  std::function<void(const nlohmann::json& plan)> plan{};
  // Further expectations on the whole JSON report.
  std::function<void(const nlohmann::json& report)> report{};
  bool hold_lock = false;  // as a running agent holds it
  // When set: the shared credentials file the cloud credentials come from.
  std::string credentials_file{};
  // Text that must not begin a line of the readable report.
  std::string forged{};
};

// The outcome of the check `name` in a JSON report.
std::string OutcomeOf(const nlohmann::json& report, const std::string& name) {
  for (const auto& c : report["checks"]) {
    if (c["name"] == name) return c["outcome"];
  }
  // A plain text instead of an exception, so a missing check shows up as an ordinary mismatch in
  // the caller's comparison.
  return "absent";
}

// Environment values naming the sandbox's address, filled in per row.
constexpr char kSandboxUrl[] = "{sandbox}";

// A known host of the demo cluster for the instance `id` (an ARN of the
// demo account and region), its common credentials with `pass`.
void AddInstanceHost(sandbox::Sandbox& sb, const std::string& id,
                     const std::string& pass) {
  // The host's uuid is derived from this ARN, so it must equal the one the sandbox reports for the
  // instance. With any other ARN the program would take the host for a vanished one and the
  // instance for a new one.
  const std::string arn = "arn:aws:rds:us-east-1:123456789012:db:" + id;
  sb.Monitoring().AddHost(
      {{"uuid", cluster::InstanceKey(sandbox::kDemoClusterHost, arn)},
       {"name", id},
       {"type", "docdb"},
       {"parent", 2},
       {"cluster", sandbox::kDemoClusterHost},
       {"credentials",
        {{"host", id + ".example"},
         {"port", "27017"},
         {"user", sandbox::kDemoUser},
         {"pass", pass},
         {"sslEnabled", "true"}}}});
}

std::vector<std::string> Names(const nlohmann::json& list, const char* member) {
  // A missing member yields an empty name, which then shows in the comparison of the lists instead
  // of throwing.
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.value(member, ""));
  return out;
}

// The rows are built while the tests are registered, before any sandbox exists, which is why
// changes to it are stored as functions and its address as a placeholder. The port of the dead
// proxy is picked at that time too, and the row counts on nothing listening there when it runs.
std::vector<Scene> Scenes() {
  return {
      {.name = "demo",
       .plan =
           [](const nlohmann::json& p) {
             // The baseline: no instance has a host yet, so all three are planned for registration
             // and nothing for deletion.
             EXPECT_TRUE(p["gate"]["open"].get<bool>());
             EXPECT_THAT(Names(p["register"], "instance"),
                         ::testing::ElementsAre("demo-docdb-1", "demo-docdb-2",
                                                "demo-docdb-3"));
             EXPECT_THAT(p["register"][0]["collectors"], ::testing::SizeIs(2));
             EXPECT_TRUE(p["delete"].empty());
             EXPECT_EQ(p["variables"].value("docdb.Status", ""), "available");
             EXPECT_THAT(p["tags"]["kept"], ::testing::UnorderedElementsAre(
                                                "env=prod", "team=docs"));
             EXPECT_THAT(p["tags"]["skipped"], ::testing::SizeIs(3));
           }},
      {.name = "refused token",
       .args = {"--api-token=not-the-token"},
       .failing = "monitoring API",
       .error = "failed to get config from the API",
       .remedy = "refused the token"},
      {.name = "missing cluster host",
       .args = {"--host-id=77"},
       .failing = "cluster host",
       .error = "Failed to fetch the cluster host 77",
       .remedy = "--host-id"},
      {.name = "empty ARN",
       .setup =
           [](sandbox::Sandbox& sb) {
             // The key is present but empty. Only the ARN check may fail, so checks that depend on
             // the ARN must not add failures of their own.
             sb.Monitoring().MergeCredentials(sandbox::kDemoClusterHost,
                                              "docdb", {{"arn", ""}});
           },
       .failing = "cluster ARN",
       .error = "DocumentDB cluster ARN is empty",
       .remedy = "\"arn\""},
      {.name = "no cloud credentials",
       .env = {{"AWS_ACCESS_KEY_ID", std::nullopt},
               {"AWS_SECRET_ACCESS_KEY", std::nullopt}},
       .failing = "cloud credentials",
       .error = "no cloud credentials",
       .remedy = "AWS_ACCESS_KEY_ID"},
      {.name = "DescribeDBInstances denied",
       .setup =
           [](sandbox::Sandbox& sb) {
             // The program must carry the service's error code into the failing line and turn the
             // denied operation into the IAM action to allow.
             sb.Cloud().AddFault({.operation = "DescribeDBInstances",
                                  .status = 403,
                                  .code = "AccessDenied",
                                  .message =
                                      "User is not authorized to perform: "
                                      "rds:DescribeDBInstances"});
           },
       .failing = "DescribeDBInstances",
       .error = "AccessDenied",
       .remedy = "allow the IAM action rds:DescribeDBInstances"},
      {.name = "dead proxy",
       .args = {"--proxy-uri=http://op:" + std::string(kProxyPassword) +
                "@127.0.0.1:" + std::to_string(FreePort())},
       .failing = "proxy for the monitoring API",
       .error = "takes no connection",
       .remedy = "start the proxy"},
      {.name = "vanished instance and changed password",
       .setup =
           [](sandbox::Sandbox& sb) {
             // Three cases in one plan: instance 1 is known with an outdated password, instance 3
             // is known but gone from the cloud, and instance 2 has no host yet. Host 3 gets the
             // current password, so its deletion is the only change planned for it.
             AddInstanceHost(sb, "demo-docdb-1", kOldPassword);
             AddInstanceHost(sb, "demo-docdb-3", sandbox::kDemoPassword);
             sb.Cloud().RemoveInstance("demo-docdb-3");
           },
       .plan =
           [](const nlohmann::json& p) {
             EXPECT_THAT(Names(p["register"], "instance"),
                         ::testing::ElementsAre("demo-docdb-2"));
             // This is instance 1: its host stays as it is, and the new password is listed apart
             // under the credentials.
             EXPECT_EQ(p["unchangedHosts"], 1);
             ASSERT_EQ(p["delete"].size(), 1u);
             EXPECT_EQ(p["delete"][0]["name"], "demo-docdb-3");
             EXPECT_THAT(p["delete"][0].value("why", ""),
                         HasSubstr("no longer lists"));
             ASSERT_EQ(p["credentials"].size(), 1u);
             EXPECT_EQ(p["credentials"][0]["name"], "demo-docdb-1");
             // The plan names the changed key but not its value; the search for secrets at the end
             // of the test covers the old and the new password.
             EXPECT_THAT(p["credentials"][0]["keys"],
                         ::testing::ElementsAre("pass"));
           }},
      {.name = "closed status gate",
       .setup =
           [](sandbox::Sandbox& sb) {
             ASSERT_TRUE(sb.Cloud().PatchCluster(sandbox::kDemoCluster,
                                                 {{"Status", "modifying"}}));
           },
       .plan =
           [](const nlohmann::json& p) {
             // A closed gate is not a failed check: the program still exits with 0, and the plan
             // gives the reason and registers nothing.
             EXPECT_FALSE(p["gate"]["open"].get<bool>());
             EXPECT_THAT(p["gate"].value("reason", ""),
                         HasSubstr("\"modifying\""));
             EXPECT_TRUE(p["register"].empty());
           }},
      {.name = "options from the parameter store",
       .args = {"--parameter-store-prefix=/ox/"},
       .env = {{"AWS_ENDPOINT_URL_SSM", kSandboxUrl},
               {"AWS_REGION", "us-east-1"}},
       .setup =
           [](sandbox::Sandbox& sb) {
             // The parameter's name is the prefix followed by the option's name: "/ox/" and
             // "poll-interval".
             sb.Cloud().PutParameter(
                 {.name = "/ox/poll-interval", .value = "30s"});
           },
       .report =
           [](const nlohmann::json& r) {
             EXPECT_EQ(OutcomeOf(r, "parameter store"), "pass");
             for (const auto& e : r["config"]) {
               if (e["name"] == "poll-interval") {
                 // The report shows the value as it was written in the store and names the store
                 // as its source.
                 EXPECT_EQ(e["value"], "30s");
                 EXPECT_EQ(e["source"], "awsps");
               }
             }
           }},
      {.name = "parameter store denied",
       .args = {"--parameter-store-prefix=/ox/"},
       .env = {{"AWS_ENDPOINT_URL_SSM", kSandboxUrl},
               {"AWS_REGION", "us-east-1"}},
       .setup =
           [](sandbox::Sandbox& sb) {
             // Here the denial is a 400 with AccessDeniedException, while the instance listing
             // above gets a 403 with AccessDenied. Both forms must lead to a remedy that names the
             // IAM action.
             sb.Cloud().AddFault({.operation = "GetParametersByPath",
                                  .status = 400,
                                  .code = "AccessDeniedException",
                                  .message = "not authorized"});
           },
       .failing = "parameter store",
       .error = "AccessDeniedException",
       .remedy = "ssm:GetParametersByPath"},
      {.name = "credentials of a named profile",
       .env = {{"AWS_ACCESS_KEY_ID", std::nullopt},
               {"AWS_SECRET_ACCESS_KEY", std::nullopt},
               {"AWS_PROFILE", "ops"}},
       .report =
           [](const nlohmann::json& r) {
             for (const auto& c : r["checks"]) {
               if (c["name"] == "cloud credentials") {
                 // The detail tells where the credentials were found, down to the profile, without
                 // showing them. The key variables are removed in this row, so the file has to
                 // supply them.
                 EXPECT_EQ(c["detail"],
                           "found in: shared-credentials-file (profile "
                           "\"ops\")");
               }
             }
           },
       .credentials_file =
           std::string("[ops]\naws_access_key_id = ") +
           sandbox::kDemoAccessKey +
           "\naws_secret_access_key = " + sandbox::kDemoSecretKey + "\n"},
      {.name = "an instance name that holds a newline",
       .setup =
           [](sandbox::Sandbox& sb) {
             // The name holds a real line break, which printed as it is would start a new line in
             // the readable report.
             sb.Cloud().PutInstance({.identifier = "evil\nFORGED line",
                                     .cluster = sandbox::kDemoCluster});
           },
       .plan =
           [](const nlohmann::json& p) {
             // The expected text has a backslash and the letter n, two characters, in place of the
             // line break.
             EXPECT_THAT(Names(p["register"], "instance"),
                         ::testing::Contains("evil\\nFORGED line"));
           },
       .forged = "\nFORGED"},
      {.name = "agent already running",
       .report =
           [](const nlohmann::json& r) {
             // A held lock is only a warning, so this row still counts as passed.
             EXPECT_EQ(OutcomeOf(r, "lock"), "warn");
           },
       .hold_lock = true},
  };
}

// GoogleTest finds this function by argument-dependent lookup and prints the row's name; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const Scene& scene, std::ostream* os) { *os << scene.name; }

class CheckScenesTest : public ::testing::TestWithParam<Scene> {};

// Each row has its own sandbox and directory. The program runs twice with the same options, once
// for text and once for JSON, and both runs are judged together. The checks on traffic and secrets
// come last and apply to passing and failing rows alike.
TEST_P(CheckScenesTest, ReportsAndNeverWrites) {
  const Scene& scene = GetParam();
  sandbox::Options opts = sandbox::DemoOptions();
  // Replaces the demo token with one of the texts searched for at the end.
  opts.monitoring.token = kToken;
  sandbox::Sandbox sb(opts);
  ASSERT_TRUE(sb.Start());
  if (scene.setup) scene.setup(sb);
  // Cleared after the setup, so the records examined later hold only what the program itself
  // caused.
  sb.ClearRequests();
  sb.Cloud().ClearCalls();

  TempDir dir;
  // An empty options file keeps one installed on the machine from changing the result.
  WriteFile(dir / "empty.conf", "{}");
  // In the lock option the slash binds tighter than the plus, so the path is joined first and then
  // appended to the option's name.
  std::vector<std::string> args{
      "--api-uri=" + sb.BaseUrl(),
      "--host-id=" + std::to_string(sandbox::kDemoClusterHost),
      "--api-token=" + std::string(kToken),
      "--enable-cloud-tags=true",
      "--log-type=stderr",
      "--lock-dir=" + dir / "lock",
      "--aggr-uri=" + sb.AggregatorAddr()};
  // The row's options go last. The rows with a refused token and a missing host repeat an option
  // given above and rely on the later one winning.
  args.insert(args.end(), scene.args.begin(), scene.args.end());
  // Shields the run from the machine it runs on: inherited tokens, profiles and proxies are
  // removed, the AWS files point to paths that do not exist, and the instance metadata lookup is
  // switched off. What a row wants to be found, it has to supply itself.
  std::map<std::string, std::optional<std::string>> env{
      {"OX_CONFIG_FILE", dir / "empty.conf"},
      {"OX_API_TOKEN", std::nullopt},
      {"OX_HOST_ID", std::nullopt},
      {"AWS_ACCESS_KEY_ID", sandbox::kDemoAccessKey},
      {"AWS_SECRET_ACCESS_KEY", sandbox::kDemoSecretKey},
      {"AWS_SESSION_TOKEN", std::nullopt},
      {"AWS_PROFILE", std::nullopt},
      {"AWS_DEFAULT_PROFILE", std::nullopt},
      {"AWS_ENDPOINT_URL", std::nullopt},
      {"AWS_ENDPOINT_URL_DOCDB", sb.CloudUrl()},
      {"AWS_CONFIG_FILE", dir / "no-aws-config"},
      {"AWS_SHARED_CREDENTIALS_FILE", dir / "no-aws-credentials"},
      {"AWS_WEB_IDENTITY_TOKEN_FILE", std::nullopt},
      {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", std::nullopt},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", std::nullopt},
      {"AWS_EC2_METADATA_DISABLED", "true"},
      {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt}};
  for (const auto& [k, v] : scene.env) {
    // An absent value never equals the placeholder, so it is passed on as it is and still removes
    // the variable.
    env[k] = v == kSandboxUrl ? std::optional<std::string>(sb.CloudUrl()) : v;
  }
  if (!scene.credentials_file.empty()) {
    WriteFile(dir / "aws-credentials", scene.credentials_file);
    // Set after the row's own variables, because the path depends on this run's temporary
    // directory.
    env["AWS_SHARED_CREDENTIALS_FILE"] = dir / "aws-credentials";
  }
  // A running agent's lock, held by this test while the check runs.
  int lock_fd = -1;
  if (scene.hold_lock) {
    ASSERT_EQ(::mkdir((dir / "lock").c_str(), 0755), 0);
    // The name must match the agent's own lock file, or the program would find nothing held.
    // O_CLOEXEC keeps the descriptor out of the program started below, since an inherited one
    // would share this lock.
    lock_fd = ::open((dir / "lock/ox-rivur-izodida_1").c_str(),
                     O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
    ASSERT_GE(lock_fd, 0);
    // LOCK_NB makes an unexpected second holder fail the test at once instead of blocking it.
    ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  }

  const ProcessResult text = RunProgram(kCheck, args, env);
  std::vector<std::string> json_args = args;
  json_args.insert(json_args.begin(), "--json");
  // Runs against the state the first run left. Since the program must not change anything, both
  // runs have to reach the same result.
  const ProcessResult json = RunProgram(kCheck, json_args, env);

  if (lock_fd >= 0) {
    // Still the test's: the check only looked.
    EXPECT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    ::close(lock_fd);
  }

  const int want_exit = scene.failing.empty() ? 0 : 1;
  EXPECT_EQ(text.exit_code, want_exit) << text.out << text.err;
  EXPECT_EQ(json.exit_code, want_exit) << json.err;
  // With exceptions turned off, broken JSON gives a discarded value, and the assertion below can
  // print the output.
  const nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << json.out;
  EXPECT_EQ(report["passed"].get<bool>(), scene.failing.empty());

  // Collects the names of all failed checks, so that the comparison below also catches a failure
  // the row does not expect.
  std::set<std::string> failed;
  for (const auto& c : report["checks"]) {
    if (c["outcome"] == "fail") {
      failed.insert(c["name"].get<std::string>());
      EXPECT_THAT(c.value("error", ""), HasSubstr(scene.error));
      EXPECT_THAT(c.value("remedy", ""), HasSubstr(scene.remedy));
    }
  }
  if (scene.failing.empty()) {
    EXPECT_THAT(failed, ::testing::IsEmpty()) << text.out;
    EXPECT_THAT(text.out, HasSubstr("Result: every check passed"));
    // Fatal on purpose: the row's function indexes into the plan and needs an object there.
    ASSERT_TRUE(report["plan"].is_object()) << json.out;
    if (scene.plan) scene.plan(report["plan"]);
    if (scene.report) scene.report(report);
  } else {
    // Exactly one check may fail; a problem that drags further checks down with it breaks the row.
    EXPECT_THAT(failed, ::testing::ElementsAre(scene.failing)) << text.out;
    // The failing line, then its remedy, in the readable report.
    const size_t line = text.out.find("  FAIL ");
    ASSERT_NE(line, std::string::npos) << text.out;
    // Starts at the first failing line. Cutting at the line break ties the check's name and its
    // error to that same line.
    const std::string rest = text.out.substr(line);
    EXPECT_THAT(rest.substr(0, rest.find('\n')), HasSubstr(scene.failing));
    EXPECT_THAT(rest.substr(0, rest.find('\n')), HasSubstr(scene.error));
    // Begins right after that line, so the remedy has to be on the very next one.
    const std::string next = rest.substr(rest.find('\n') + 1);
    EXPECT_THAT(
        next.substr(0, next.find('\n')),
        ::testing::AllOf(HasSubstr("remedy: "), HasSubstr(scene.remedy)));
    EXPECT_THAT(text.out, HasSubstr("checks failed"));
  }

  if (!scene.forged.empty()) {
    // The text searched for begins with a line break: the words may appear inside a line, but not
    // at the start of one.
    EXPECT_THAT(text.out, Not(HasSubstr(scene.forged))) << text.out;
  }

  // Only reads reached the monitoring service and the cloud.
  for (const auto& r : sb.Requests()) {
    // Only paths of the monitoring API are judged by method; the cloud calls are judged by
    // operation name below.
    if (r.path.starts_with("/v2/")) {
      EXPECT_EQ(r.method, "GET") << r.target;
    }
  }
  // A list of what is allowed, so an operation added to the program later fails here until someone
  // confirms that it only reads.
  const std::set<std::string> reads = {
      "DescribeDBClusters", "DescribeDBInstances", "ListTagsForResource",
      "GetParametersByPath"};
  for (const auto& c : sb.Cloud().Calls()) {
    EXPECT_TRUE(reads.contains(c.operation)) << c.operation;
  }
  EXPECT_TRUE(sb.Monitoring().DeletedHosts().empty());

  // Every secret is searched for in every row, used there or not, in standard output and standard
  // error of both runs.
  for (const std::string& secret :
       {std::string(kToken), std::string("not-the-token"),
        std::string(sandbox::kDemoPassword), std::string(kOldPassword),
        std::string(sandbox::kDemoSecretKey), std::string(kProxyPassword)}) {
    for (const ProcessResult* r : {&text, &json}) {
      EXPECT_THAT(r->out, Not(HasSubstr(secret)));
      EXPECT_THAT(r->err, Not(HasSubstr(secret)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, CheckScenesTest, ::testing::ValuesIn(Scenes()),
                         [](const ::testing::TestParamInfo<Scene>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "empty ARN" becomes "empty_ARN". Two scenes must not end up
                           // with the same name after this replacement.
                           std::string name;
                           for (char c : info.param.name)
                             name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// Bad usage ends with 2 before anything is contacted.
TEST(CheckUsageTest, BadOptionsExitTwo) {
  TempDir dir;
  WriteFile(dir / "empty.conf", "{}");
  // One case for each kind of mistake: an unknown option, a value that is not a number, and a
  // stray argument after a valid option.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--no-such-option"},
        std::vector<std::string>{"--host-id=x"},
        std::vector<std::string>{"--host-id=1", "stray"}}) {
    const ProcessResult r = RunProgram(kCheck, args,
                                       {{"OX_CONFIG_FILE", dir / "empty.conf"},
                                        {"AWS_EC2_METADATA_DISABLED", "true"}});
    EXPECT_EQ(r.exit_code, 2) << args.front() << r.err;
    // Nothing may appear on standard output, so a caller that reads the report from there never
    // gets a partial one.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
}  // namespace ox::testsupport
