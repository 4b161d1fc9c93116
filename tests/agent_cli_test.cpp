// The agent as a user meets it on the command line: listings, version,
// licence, required options, bad input, environment, configuration files,
// the log file and the lock.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "sandbox/sandbox.h"
#include "support/agent_env.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ox::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The path of the built agent, fixed at compile time; the tests run it as a separate process and
// judge it by exit code, output and files.
const std::string kAgent = OX_AGENT_PATH;

// An empty configuration file, so that files installed on the machine
// cannot leak into a test.
const std::string& EmptyConf() {
  static const std::string kPath = [] {
    // Static, so that the directory outlives this lambda: the path made from it is handed to every
    // later run.
    static TempDir dir;
    WriteFile(dir / "empty.conf", "{}");
    return dir / "empty.conf";
  }();
  return kPath;
}

// Every run reads the empty configuration file and no OX_ variable of the
// caller, and never reaches beyond loopback: the service's address is a
// closed loopback port and the configuration fetch is off.
ProcessResult Agent(
    std::vector<std::string> args,
    std::map<std::string, std::optional<std::string>> env = {}) {
  // try_emplace leaves an entry alone that the test has passed, so a case can still give its own
  // OX_API_TOKEN. An empty optional means the variable is absent for the agent, not that it is set
  // to an empty string.
  env.try_emplace("OX_CONFIG_FILE", EmptyConf());
  env.try_emplace("OX_API_URI", "http://127.0.0.1:1");
  env.try_emplace("OX_FETCH_CONFIG", "false");
  env.try_emplace("OX_API_TOKEN", std::nullopt);
  env.try_emplace("OX_HOST_ID", std::nullopt);
  return RunProgram(kAgent, std::move(args), std::move(env));
}

TEST(AgentCli, VersionAndBuildVersion) {
  auto r = Agent({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ox-rivur-izodida version 1.0.0\n");

  r = Agent({"--build-version"});
  EXPECT_EQ(r.exit_code, 0);
  // regex_match has to cover the whole output, so a second line or any text around this one fails
  // the test.
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("# Built \\d{4}-\\d\\d-\\d\\d with .+ for [a-z]+/[a-z0-9_]+ "
                 "at [0-9a-f]{40}\n")))
      << r.out;
}

TEST(AgentCli, HelpListsPublicOptionsOnly) {
  auto r = Agent({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out,
              ::testing::StartsWith(
                  "ox-rivur-izodida is Ombrivex's DocumentDB control agent.\n"
                  "See --license for the terms governing your usage of this "
                  "program.\n\n"));
  EXPECT_THAT(r.out,
              HasSubstr("  -host-id=\"0\"                 Perform work related "
                        "to this host ID\n"));
  EXPECT_THAT(r.out, HasSubstr("  -log-level=\"4\"               Logging level "
                               "(DISABLED, FATAL, ... DEBUG)\n"));
  EXPECT_THAT(r.out,
              HasSubstr("\n  Flag                         Current value\n"
                        "--------------------------------------------\n"));
  // The two leading spaces tie the match to the start of an option's entry, so the "--license" in
  // the introduction does not count. "-h=" needs its equals sign, as "  -h" alone would also match
  // "-host-id".
  for (const char* hidden :
       {"-license", "-dry-run", "-skip-certs", "-h=", "-build-version"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(std::string("  ") + hidden))) << hidden;
  }
  // -h is the same switch.
  EXPECT_EQ(Agent({"-h"}).out, r.out);
}

TEST(AgentCli, HelpSecretShowsHiddenOptionsAndMasksTheToken) {
  auto r = Agent({"--help-secret", "--api-token=s3cr3t-token"});
  EXPECT_EQ(r.exit_code, 0);
  // A name followed by "=" is an entry of the option list, one followed by padding belongs to the
  // table of current values. The line break before it and the "=" after it keep "h" from matching
  // "help-secret" or "host-id".
  for (const char* name :
       {"license", "fetch-config", "profiling", "pid-dir", "override-os-certs",
        "skip-certs", "dry-run", "help-secret", "build-version", "h"}) {
    EXPECT_THAT(r.out, HasSubstr(fmt::format("\n  -{}=", name))) << name;
  }
  EXPECT_THAT(r.out,
              HasSubstr("  -api-token                   \"<sensitive>\"\n"));
  // Both streams are searched, so that the token can't slip out through a warning either.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr3t-token")));
}

TEST(AgentCli, HelpJsonIsCompactAndPublic) {
  auto r = Agent({"--help-json"});
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.out.back(), '\n');
  // The first line break being the last character proves that there is just one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["name"], "ox-rivur-izodida");
  EXPECT_EQ(doc["version"], "1.0.0");
  std::vector<std::string> names;
  for (auto& o : doc["options"]) {
    names.push_back(o["name"]);
    // An entry must not tell which scope its option has, even though hidden options are left out.
    EXPECT_FALSE(o.contains("scope"));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(names, ::testing::Contains("poll-interval"));
  EXPECT_THAT(names, Not(::testing::Contains("help-secret")));
}

// Neither a token nor a host id is given, which would otherwise end the run with code 3, so exit
// code 0 shows that the licence is printed before those checks.
TEST(AgentCli, LicenseComesBeforeTheRequiredOptions) {
  auto r = Agent({"--license"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("ox-rivur-izodida"));
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.err, "");
}

// Fatal start-up checks: exit code and the line on standard error.
TEST(AgentCli, StartUpChecks) {
  // The cases also pin the order of the checks. A missing token is reported before a missing host
  // id and has its own code 3, and a host id of 0 counts as missing. Parse errors come before
  // both: "--bogus" ends with code 1 although no token is given. The SYSLOG case takes its token
  // from the environment, so that source must satisfy the check too.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    // The "%" holds the place of the process id, which differs from run to run.
    std::string message;
  } cases[] = {
      {{}, {}, 3, "[FATAL] pid[%] api-token flag required."},
      {{"--host-id=0"}, {}, 3, "[FATAL] pid[%] api-token flag required."},
      {{"--api-token=t"}, {}, 1, "[FATAL] pid[%] host-id flag required."},
      {{"--api-token=t", "--host-id=0"},
       {},
       1,
       "[FATAL] pid[%] host-id flag required."},
      {{"--host-id=5", "--log-type=SYSLOG"},
       {{"OX_API_TOKEN", "t"}},
       1,
       "[FATAL] pid[%] illegal value for --log-type:SYSLOG"},
      {{"--api-token=t", "--host-id=5", "--log-dir=/nonexistent/ox"},
       {},
       1,
       "[FATAL] pid[%] open /nonexistent/ox/ox-rivur-izodida_5.log: no such "
       "file or "
       "directory"},
      {{"--bogus"},
       {},
       1,
       "[FATAL] pid[%] flag provided but not defined: -bogus"},
      {{"--host-id=-1"},
       {},
       1,
       "[FATAL] pid[%] invalid value \"-1\" for flag -host-id: parse error"},
      {{"---x"}, {}, 1, "[FATAL] pid[%] bad flag syntax: ---x"},
      {{"--api-token"},
       {},
       1,
       "[FATAL] pid[%] flag needs an argument: -api-token"},
      {{"--fetch-config=maybe"},
       {},
       1,
       "[FATAL] pid[%] invalid boolean value \"maybe\" for -fetch-config: "
       "parse error"},
  };
  for (const auto& c : cases) {
    auto r = Agent(c.args, c.env);
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(r.exit_code, c.code);
    std::string want = c.message;
    // Both sides are brought to process id 0. From a line ending in "[FATAL] pid[4711] api-token
    // flag required." the pattern captures only the text after the id, and the comparison puts
    // "[FATAL] pid[0] " in front of it again.
    want.replace(want.find('%'), 1, std::to_string(0));
    // "." does not match a line break, so the whole of standard error must be this single line.
    std::regex line(
        "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[FATAL\\] pid\\[\\d+\\] "
        "(.*)\n$");
    // The match refers into r.err, which must stay alive and unchanged until m has been read.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
    EXPECT_EQ("[FATAL] pid[0] " + m[1].str(), want);
  }
}

// Runs that get past option parsing need places of their own: each test has a fresh directory for
// lock and log, so it can't collide with another test or with an agent on the machine.
class AgentRunTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args(uint64_t host_id,
                                std::vector<std::string> more = {}) {
    // In the directory options "/" binds before "+", so the path is joined first and then put
    // behind the option's name. The extra arguments go last because a test may repeat an option:
    // the one on a second instance gives --api-uri again and counts on the later value.
    std::vector<std::string> a{"--api-token=tok",
                               fmt::format("--host-id={}", host_id),
                               "--api-uri=http://127.0.0.1:1",
                               "--fetch-config=false",
                               "--lock-dir=" + dir_ / "lock",
                               "--log-dir=" + dir_ / "log"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Unlike Agent, this also removes __OX_SUPERVISOR. A supervised agent runs beside the holder of
  // the lock, so a value inherited from the caller would defeat the lock tests.
  std::map<std::string, std::optional<std::string>> Env() {
    return {
        {"OX_CONFIG_FILE", EmptyConf()}, {"OX_API_URI", "http://127.0.0.1:1"},
        {"OX_FETCH_CONFIG", "false"},    {"OX_API_TOKEN", std::nullopt},
        {"OX_HOST_ID", std::nullopt},    {"__OX_SUPERVISOR", std::nullopt}};
  }
  TempDir dir_;
};

TEST_F(AgentRunTest, LogsToItsFileAndStopsOnSignal) {
  // The agent does not create a missing log directory; the start-up checks show that it ends with
  // "no such file or directory".
  std::filesystem::create_directories(dir_ / "log");
  Process p(kAgent, Args(12), Env());
  std::string log = dir_ / "log/ox-rivur-izodida_12.log";
  ASSERT_TRUE([&] {
    // Up to 500 looks 10 ms apart, so the agent gets at least five seconds to write the line.
    for (int i = 0; i < 500; ++i) {
      if (ReadFile(log).find("starting") != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }()) << p.ErrSoFar();
  EXPECT_THAT(ReadFile(log),
              HasSubstr("] ox-rivur-izodida version 1.0.0 starting, sending to "
                        "[{RUNDIR}/ox-aggregator/ipc.gob 127.0.0.1:8034]\n"));
  EXPECT_EQ(
      std::filesystem::status(log).permissions() & std::filesystem::perms::all,
      std::filesystem::perms(0640));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "lock/ox-rivur-izodida_12"));
  // "starting" comes just before the stop signals are taken over.
  ASSERT_TRUE(p.WaitForBlocked(SIGTERM)) << p.ErrSoFar();
  // Sent before the agent has blocked it, SIGTERM would kill the process by its default action and
  // there would be no exit code 0.
  p.Signal(SIGTERM);
  auto r = p.Wait();
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.term_signal << "\n"
                            << r.err << ReadFile(log);
}

TEST_F(AgentRunTest, SecondInstanceForTheSameHostIsRefused) {
  // The first instance must keep running: it needs a cluster to mirror, or
  // it shuts itself down.
  sandbox::Options opts;
  opts.monitoring.cluster_host = 7;
  opts.monitoring.cluster_credentials = {
      {"arn", SeedCloudCluster(opts, "docs", 1)}};
  sandbox::Sandbox sb(opts);
  ASSERT_TRUE(sb.Start());
  auto env = Env();
  // merge takes over only the keys that env does not have yet, so the entries from Env keep their
  // values.
  env.merge(CloudEnv(sb, dir_));
  // Logging goes to standard error because WaitForErr looks for "starting" there.
  const std::vector<std::string> more{"--log-type=stderr",
                                      "--api-uri=" + sb.BaseUrl()};
  Process first(kAgent, Args(7, more), env);
  ASSERT_TRUE(first.WaitForErr("starting")) << first.ErrSoFar();
  // Its first poll cycle has registered the instance: it runs steadily.
  ASSERT_TRUE(sb.WaitForRequests({.method = "PUT", .path_prefix = "/v2/hosts"},
                                 1, std::chrono::seconds(20)))
      << first.ErrSoFar();

  // Same host id and same lock directory as the running first instance, which is what makes the
  // two compete.
  auto second = RunProgram(kAgent, Args(7, more), env);
  EXPECT_EQ(second.exit_code, 5);
  EXPECT_THAT(second.err,
              HasSubstr("another instance appears to be running\n"));
  // The refusal must come before the agent announces itself.
  EXPECT_THAT(second.err, Not(HasSubstr("starting")));

  // Another host id, or a supervised child, runs beside it.
  Process other(kAgent, Args(8, more), env);
  EXPECT_TRUE(other.WaitForErr("starting")) << other.ErrSoFar();
  // Host id 7 is still locked by the first instance, so only this variable lets the third process
  // start.
  env["__OX_SUPERVISOR"] = "1";
  Process supervised(kAgent, Args(7, more), env);
  EXPECT_TRUE(supervised.WaitForErr("starting")) << supervised.ErrSoFar();

  for (Process* p : {&first, &other, &supervised}) {
    // Each process must be ready for the signal before it is sent, or SIGINT would end it by
    // default instead of through an orderly stop.
    ASSERT_TRUE(p->WaitForBlocked(SIGINT)) << p->ErrSoFar();
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait().exit_code, 0);
  }
}

// A lock that no other instance holds but that cannot be taken still ends
// the agent with the documented line and code, followed by the reason.
TEST_F(AgentRunTest, LockThatCannotBeTakenSaysWhy) {
  // A directory stands where the lock file for host 9 belongs, so opening it fails without any
  // other instance being involved.
  std::filesystem::create_directories(dir_ / "lock/ox-rivur-izodida_9");
  auto r = RunProgram(kAgent, Args(9, {"--log-type=stderr"}), Env());
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_THAT(r.err, HasSubstr("another instance appears to be running\n"
                               "cannot take the lock: open " +
                               dir_ / "lock/ox-rivur-izodida_9" +
                               ": is a directory\n"));
}

// Parsing stops at the first non-option; what follows is named on standard
// error instead of being dropped without a word.
TEST_F(AgentRunTest, ArgumentsAfterANonOptionAreWarnedAbout) {
  // --fetch-config is a boolean switch and does not take the next word as its value, so "false" is
  // the first non-option and parsing stops there. The token before it has been read, which is why
  // the run fails on the host id with code 1 and not on the token with code 3. The second token is
  // never read as an option, yet the warning that quotes it must still mask it.
  auto r = RunProgram(kAgent,
                      {"--api-token=t", "--fetch-config", "false",
                       "--host-id=1", "--api-token=s3cret"},
                      Env());
  EXPECT_EQ(r.exit_code, 1);  // the host id was never read
  EXPECT_THAT(r.err, HasSubstr("ox-rivur-izodida: ignoring arguments not "
                               "read as options: \"false\" \"--host-id=1\" "
                               "\"--api-token=<sensitive>\"\n"));
  EXPECT_THAT(r.err, HasSubstr("host-id flag required."));
  EXPECT_THAT(r.err, Not(HasSubstr("s3cret")));
}

TEST_F(AgentRunTest, EnvironmentAndConfigFilesFeedTheOptions) {
  std::string conf = dir_ / "a.conf";
  // The level is a JSON number while the type is a string, and both must arrive. The unknown
  // option in the file must not stop the run.
  WriteFile(conf,
            R"({"log-type": "stderr", "log-level": 3, "no-such-option": 1})");
  auto env = Env();
  env["OX_CONFIG_FILE"] = conf;
  env["OX_API_TOKEN"] = "from-env";
  env["OX_HOST_ID"] = "31";
  // A bad value in the environment is skipped with a warning that names the
  // variable, not its value, and the option keeps its default.
  env["OX_LOG_MAX_SIZE"] = "abc-secretish";
  // --help-secret prints the current values and exits, so the merged options can be read without
  // starting the agent's work.
  Process p(kAgent, {"--help-secret"}, env);
  auto r = p.Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("  -log-type                    \"stderr\"\n"));
  EXPECT_THAT(r.out, HasSubstr("  -log-level                   \"3\"\n"));
  EXPECT_THAT(r.out, HasSubstr("  -host-id                     \"31\"\n"));
  EXPECT_THAT(r.out, HasSubstr("  -log-max-size                \"50\"\n"));
  EXPECT_THAT(r.err, HasSubstr("OX_LOG_MAX_SIZE"));
  EXPECT_THAT(r.err, Not(HasSubstr("abc-secretish")));
}

TEST_F(AgentRunTest, BadConfigFileStopsEvenVersion) {
  std::string conf = dir_ / "bad.conf";
  WriteFile(conf, "{not json");
  auto env = Env();
  // Without the variable, the --config-file option put in front below is the only thing that names
  // a file.
  env["OX_CONFIG_FILE"] = std::nullopt;
  for (auto args : {std::vector<std::string>{"--version"}, Args(3)}) {
    auto r = RunProgram(
        kAgent,
        [&] {
          auto a = args;
          a.insert(a.begin(), "--config-file=" + conf);
          return a;
        }(),
        env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("[FATAL]"));
    // Even --version prints nothing, so the configuration file is read before the version is
    // answered. The second command line is complete apart from the file, so nothing else can be to
    // blame for the failure.
    EXPECT_EQ(r.out, "");
  }
  // An explicitly named file that is missing is an error too.
  auto r = RunProgram(kAgent,
                      {"--config-file=" + dir_ / "missing.conf",
                       "--api-token=t", "--host-id=1"},
                      Env());
  EXPECT_EQ(r.exit_code, 1);
  // Env still names the empty file through OX_CONFIG_FILE; that must not hide the missing one
  // given as an option.
  EXPECT_THAT(r.err, HasSubstr("missing.conf"));
}

// The README's option table is what --help-json says.
TEST(Readme, OptionTableMatchesHelpJson) {
  auto r = Agent({"--help-json"});
  ASSERT_EQ(r.exit_code, 0);
  // The options are a JSON array, which keeps its order, so the rows of the table follow the order
  // of the listing.
  auto doc = nlohmann::json::parse(r.out);
  std::string table = "| Option | Default | Description |\n|---|---|---|\n";
  auto cell = [](std::string text) {
    // A bare "|" would end the table cell. The inserted backslash moves the character to i + 1, so
    // the search goes on at i + 2: "a|b" is found at 1, becomes "a\|b" and continues at 3. A
    // smaller step would find the same character again without end.
    for (size_t i = 0; (i = text.find('|', i)) != std::string::npos; i += 2) {
      text.insert(i, "\\");
    }
    return text;
  };
  for (auto& o : doc["options"]) {
    std::string def = cell(o["default"]);
    // An empty default leaves its cell empty, since a pair of backticks with nothing between them
    // would not show as code.
    table +=
        fmt::format("| `--{}` | {} | {} |\n", o["name"].get<std::string>(),
                    def.empty() ? "" : "`" + def + "`", cell(o["description"]));
  }
  std::string readme = ReadFile(std::string(OX_SOURCE_DIR) + "/README.md");
  const std::string begin = "<!-- options:begin -->\n",
                    end = "<!-- options:end -->";
  auto b = readme.find(begin), e = readme.find(end);
  // Both markers must be found before the positions are used, because npos would make the start
  // and length below meaningless.
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(e, std::string::npos);
  // The opening marker includes its line break and the table ends with one, so the closing marker
  // has to stand directly below the last row. The comparison is exact, down to each space.
  EXPECT_EQ(readme.substr(b + begin.size(), e - b - begin.size()), table)
      << "replace the README's option table with:\n"
      << table;
}

}  // namespace
}  // namespace ox::testsupport
