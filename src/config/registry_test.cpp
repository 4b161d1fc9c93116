/*
 * Checks how options get their values when the command line, the environment, configuration files,
 * the parameter store and a later SetMultipleWithSource call compete, and which source is recorded
 * for them. The usual path is to prepare the sources, call Declare, call Parse, then read the
 * bound variables, Source and the captured output. Parse runs a bundle pre-pass before its main
 * pass, so file lists, prefixes and presets are settled first. Sources rank args or cmdline,
 * environ, cfgfile, awsps, api, and a lower one leaves an option that is already set alone.
 */
#include "config/registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/config_fixtures.h"

namespace ox::config {
namespace {

using testing::Registry;

class RegistryTest : public testing::RegistryFixture {
 protected:
  // SetProcessArgs is static, so arguments given in one test would still be there for a later
  // Parse() without a list. Each test therefore ends with just a program name.
  void TearDown() override {
    char prog[] = "prog";
    char* argv[] = {prog, nullptr};
    Config::SetProcessArgs(1, argv);
  }
};

TEST_F(RegistryTest, NormalizeEnvironment) {
  Config c;
  c.env_prefix = "OX";
  // A name must start with the prefix in the same case plus an underscore, which is why OXAPI and
  // ox_lower drop out. The rest is lowercased with underscores turned into hyphens, and the entry
  // is split at its first '=': OX_LOG_MAX_SIZE=a=b gives log-max-size with the value a=b. An entry
  // without '=' is dropped, while an empty value is kept.
  const std::map<std::string, std::string> got = c.Normalize({
      "OX_API_TOKEN=x",
      "OX_LOG_MAX_SIZE=a=b",
      "OX_Mixed_Case=v",
      "OX_EMPTY=",
      "OX_NOEQUALS",
      "OXAPI=1",
      "ox_lower=1",
      "PATH=/bin",
  });
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"api-token", "x"},
                                                     {"log-max-size", "a=b"},
                                                     {"mixed-case", "v"},
                                                     {"empty", ""}}));
}

TEST_F(RegistryTest, InitDeclaresBuiltinsOnce) {
  // Set before Declare, because the field's value at that time becomes the flag's default.
  r_.cfg.parameter_store_prefix = "/p";
  r_.Declare();
  r_.cfg.Init();  // again: no redeclaration, no second hidden entries
  EXPECT_EQ(r_.cfg.hidden,
            (std::vector<std::string>{"h", "build-version", "dry-run"}));
  EXPECT_EQ(r_.cfg.Flags().Name(), "prog");
  EXPECT_EQ(r_.cfg.Flags().Lookup("config-file")->def_value,
            r_.cfg.config_file);
  EXPECT_EQ(r_.cfg.Flags().Lookup("parameter-store-prefix")->def_value, "/p");
  for (const char* name :
       {"version", "build-version", "help", "h", "help-json"}) {
    ASSERT_NE(r_.cfg.Flags().Lookup(name), nullptr) << name;
    EXPECT_EQ(r_.cfg.Flags().Lookup(name)->def_value, "false");
  }
  EXPECT_EQ(r_.cfg.sensitive, std::set<std::string>{"api-token"});
}

// Every source in one run: each option is set by the highest source that
// names it, and the report says which.
TEST_F(RegistryTest, PrecedenceAcrossSources) {
  // Of two files naming an option the first listed wins, so proxy-uri becomes p1, and aggr-uri
  // comes from the second only because the first lacks it. The unknown key is passed over even
  // though its value is an array.
  const std::string f1 = dir_.Write(
      "one.conf",
      R"({"log-level": 3, "proxy-uri": "p1", "not-an-option": [1]})");
  const std::string f2 =
      dir_.Write("two.conf", R"({"proxy-uri": "p2", "aggr-uri": "f,g"})");
  r_.cfg.config_file = f1 + "," + f2;
  // Prefixes rank in list order too: api-token is "tok" from /p, not "other" from /q. The /q
  // values for proxy-uri and aggr-uri lose to the files.
  r_.cfg.parameter_store_prefix = "/p,/q";
  r_.store.params = {{"/p/api-token", "tok"},
                     {"/q/api-token", "other"},
                     {"/q/proxy-uri", "s"},
                     {"/q/aggr-uri", "s1"}};
  r_.UseFakeStore();
  env_.Set("OXT_HOST_ID", "12");
  env_.Set("OXT_LOG_LEVEL", "6");
  env_.Set("OXT_NO_SUCH", "1");
  r_.Declare();

  ASSERT_FALSE(r_.cfg.Parse({"--host-id=34"}));
  // Comes last and may fill only what is still unset: log-max-size becomes 7, while api-token and
  // host-id keep the values from the store and the arguments. The undeclared name is skipped.
  r_.cfg.SetMultipleWithSource("api", {{"log-max-size", "7"},
                                       {"api-token", "x"},
                                       {"host-id", "1"},
                                       {"nope", "1"}});

  EXPECT_EQ(r_.host_id, 34u);
  EXPECT_EQ(r_.level, 6);
  EXPECT_EQ(r_.proxy, "p1");
  EXPECT_EQ(r_.aggr, (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(r_.token, "tok");
  EXPECT_EQ(r_.max_size, 7);
  EXPECT_EQ(r_.poll, std::chrono::seconds(60));

  const CurrentOptions cur = r_.cfg.CurrentConfig();
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"host-id", "args"},      {"log-level", "environ"},
      {"proxy-uri", "cfgfile"}, {"aggr-uri", "cfgfile"},
      {"api-token", "awsps"},   {"log-max-size", "api"},
      {"poll-interval", ""},    {"config-file", ""},
  };
  for (const auto& [name, source] : sources) {
    EXPECT_EQ(cur.at(name).source, source) << name;
  }
  EXPECT_EQ(cur.at("api-token").value, "tok");
  EXPECT_TRUE(cur.at("api-token").sensitive);
  EXPECT_FALSE(cur.at("host-id").sensitive);
  EXPECT_EQ(r_.cap.err, "");  // the undeclared variable is ignored silently
  EXPECT_FALSE(r_.cap.exit_code);
}

// Finding the files and the parameter-store prefix follows the same
// precedence as the values: a file list or prefix that a higher source
// replaced is never read.
TEST_F(RegistryTest, ReplacedFileListAndPrefixAreNotRead) {
  const std::string x = dir_.Write("x.conf", R"({"log-level": 5})");
  const std::string y = dir_.Write(
      "y.conf", R"({"api-token": "from-y", "host-id": 9, "proxy-uri": "y"})");
  const std::string broken = dir_.Write("broken.conf", "{not json");
  // The command line empties this prefix below. An explicitly empty value still counts as set, so
  // /p/proxy-uri must not show up in r_.proxy.
  env_.Set("OXT_PARAMETER_STORE_PREFIX", "/p");
  r_.store.params = {{"/p/proxy-uri", "from-store"}};
  r_.UseFakeStore();
  r_.Declare();
  env_.Set("OXT_CONFIG_FILE", y);
  ASSERT_FALSE(
      r_.cfg.Parse({"--config-file=" + x, "--parameter-store-prefix="}));
  EXPECT_EQ(r_.level, 5);
  EXPECT_EQ(r_.token, "");
  EXPECT_EQ(r_.host_id, 0u);
  EXPECT_EQ(r_.proxy, "");
  EXPECT_EQ(r_.store.made, 0);  // no client, no request
  EXPECT_TRUE(r_.store.requests.empty());
  EXPECT_EQ(r_.Source("api-token"), "");

  // A broken file the command line replaced does not stop the agent.
  Registry r;
  r.Declare();
  // This registry is given no fake store, and a prefix left in the environment would make Parse
  // ask for a client.
  env_.Unset("OXT_PARAMETER_STORE_PREFIX");
  env_.Set("OXT_CONFIG_FILE", broken);
  EXPECT_FALSE(r.cfg.Parse({"--config-file=" + x}));
  EXPECT_EQ(r.level, 5);
}

TEST_F(RegistryTest, ProcessArgumentsCountAsCmdline) {
  char prog[] = "prog", a1[] = "--host-id=5",
       a2[] = "--proxy-uri=", a3[] = "left";
  char* argv[] = {prog, a1, a2, a3, nullptr};
  Config::SetProcessArgs(4, argv);
  r_.Declare();
  // Without a list Parse takes the process arguments after the program name and records them as
  // cmdline; a list passed in is recorded as args.
  ASSERT_FALSE(r_.cfg.Parse());
  EXPECT_EQ(r_.host_id, 5u);
  EXPECT_EQ(r_.Source("host-id"), "cmdline");
  // Set to the text it already had: set, but no source recorded.
  EXPECT_TRUE(r_.cfg.Flags().IsSet("proxy-uri"));
  EXPECT_EQ(r_.Source("proxy-uri"), "");
  EXPECT_EQ(r_.cfg.Flags().Args(), std::vector<std::string>{"left"});
}

TEST_F(RegistryTest, CommandLineErrorEndsParse) {
  r_.Declare();
  EXPECT_EQ(r_.cfg.Parse({"--host-id=x"}).Message(),
            R"(invalid value "x" for flag -host-id: parse error)");
  EXPECT_EQ(r_.cfg.Parse({"--nope"}).Message(),
            "flag provided but not defined: -nope");
}

TEST_F(RegistryTest, EqualsSignInPrefixFailsBeforeReadingAnything) {
  // Entries are split at their first '=', so no variable name could match such a prefix. The check
  // runs even before --version is acted on, hence no output.
  r_.cfg.env_prefix = "O=X";
  r_.Declare();
  EXPECT_EQ(r_.cfg.Parse({"--version"}).Message(),
            "invalid character in environment prefix: '='");
  EXPECT_EQ(r_.cap.out, "");
  EXPECT_FALSE(r_.cap.exit_code);
}

TEST_F(RegistryTest, VersionAndBuildVersionExit) {
  env_.Set("OXT_LOG_LEVEL", "x");  // never read: the exit comes first
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({"--version"}));
  EXPECT_EQ(r_.cap.out, "prog version 1.2\n");
  EXPECT_EQ(r_.cap.exit_code, 0);
  EXPECT_EQ(r_.cap.err, "");

  Registry other;
  other.Declare();
  ASSERT_FALSE(other.cfg.Parse({"-build-version"}));
  EXPECT_EQ(other.cap.out, "b77\n");
  EXPECT_EQ(other.cap.exit_code, 0);
}

// The checks come before the environment and the files are read, even
// though the bundle pre-pass has already assigned their values.
TEST_F(RegistryTest, VersionFromEnvironmentOrFileIsNotActedOn) {
  env_.Set("OXT_VERSION", "true");
  // global.conf is on the fixture's default file list, so writing it is enough to have it read.
  // The list's other entry, missing.conf, need not exist.
  dir_.Write("global.conf", R"({"build-version": true})");
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));
  EXPECT_EQ(r_.cap.out, "");
  EXPECT_FALSE(r_.cap.exit_code);
  EXPECT_EQ(r_.Source("version"), "environ");
  EXPECT_EQ(r_.Source("build-version"), "cfgfile");
}

TEST_F(RegistryTest, HelpFromEnvironmentAndFilePrintsListing) {
  // Unlike version, help is acted on after the environment and the files are in, so either of them
  // can ask for it.
  env_.Set("OXT_HELP", "true");
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));
  EXPECT_EQ(r_.cap.exit_code, 0);
  EXPECT_EQ(r_.cap.out, r_.cfg.UsageText(false));
  EXPECT_NE(r_.cap.out.find("  -host-id=\"0\""), std::string::npos);

  Registry json;
  json.cfg.config_file = dir_.Write("j.conf", R"({"help-json": true})");
  json.Declare();
  ASSERT_FALSE(json.cfg.Parse({}));
  EXPECT_EQ(json.cap.exit_code, 0);
  EXPECT_EQ(json.cap.out, json.cfg.UsageJSONText(false, false));
  EXPECT_EQ(json.cap.out.rfind("{\"name\":\"prog\",", 0), 0u);
}

TEST_F(RegistryTest, BrokenFileStopsVersionAndHelp) {
  dir_.Write("global.conf", "{not json");
  for (const char* arg : {"--version", "--help", "-h", "--help-json"}) {
    Registry r;
    // Points the new registry at the fixture's list, which includes the broken file. The pre-pass
    // reads it before --version or --help is acted on.
    r.cfg.config_file = r_.cfg.config_file;
    r.Declare();
    Error err = r.cfg.Parse({arg});
    EXPECT_TRUE(err) << arg;
    EXPECT_EQ(r.cap.out, "") << arg;
    EXPECT_FALSE(r.cap.exit_code) << arg;
  }
}

// A bad value from the environment is skipped: the option keeps its value
// (not the kind's fallback), stays unset so a lower source may set it, and
// one warning names the variable but never its value.
TEST_F(RegistryTest, BadEnvironmentValueIsSkippedWithWarning) {
  dir_.Write("global.conf", R"({"log-level": 2})");
  env_.Set("OXT_LOG_MAX_SIZE", "abc");
  // This is above even the unsigned 64-bit maximum of about 1.8e19, so it fails as out of range
  // rather than as a parse error.
  env_.Set("OXT_LOG_LEVEL", "99999999999999999999");
  env_.Set("OXT_AGGR_URI", ",,");
  env_.Set("OXT_PRESET", "s3cr3t");
  env_.Set("OXT_API_TOKEN", "tok");
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));

  EXPECT_EQ(r_.max_size, 50);
  EXPECT_FALSE(r_.cfg.Flags().IsSet("log-max-size"));
  EXPECT_EQ(r_.Source("log-max-size"), "");
  EXPECT_EQ(r_.level, 2);  // the file still sets it
  EXPECT_EQ(r_.Source("log-level"), "cfgfile");
  EXPECT_EQ(r_.aggr, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r_.preset.Selected(), "");
  EXPECT_EQ(r_.token, "tok");
  // The lines come in order of variable name, not of the Set calls, and each appears once although
  // both the pre-pass and the main pass use the environment.
  EXPECT_EQ(r_.cap.err,
            "prog: ignoring OXT_AGGR_URI from the environment: empty list\n"
            "prog: ignoring OXT_LOG_LEVEL from the environment: value out of "
            "range\n"
            "prog: ignoring OXT_LOG_MAX_SIZE from the environment: parse "
            "error\n"
            "prog: ignoring OXT_PRESET from the environment: invalid value\n");
}

TEST_F(RegistryTest, BadStoreValueIsSkippedWithWarning) {
  r_.cfg.parameter_store_prefix = "/p";
  r_.store.params = {
      {"/p/log-max-size", "abc"}, {"/p/nope", "1"}, {"/p/host-id", "9"}};
  r_.UseFakeStore();
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));
  EXPECT_EQ(r_.max_size, 50);
  EXPECT_EQ(r_.Source("log-max-size"), "");
  EXPECT_EQ(r_.host_id, 9u);
  EXPECT_EQ(r_.Source("host-id"), "awsps");
  EXPECT_EQ(r_.cap.err,
            "prog: ignoring /p/log-max-size from the parameter store: parse "
            "error\n");
  // The monitoring service may still fill it.
  r_.cfg.SetMultipleWithSource("api", {{"log-max-size", "8"}});
  EXPECT_EQ(r_.max_size, 8);
}

TEST_F(RegistryTest, ParameterStoreClientCreation) {
  struct Case {
    std::function<Result<std::unique_ptr<ParameterStore>>()> factory;
    std::string error;
  };
  // No factory, a factory that returns null and one that returns an error are three separate
  // failures, each ending Parse with its own message.
  const std::vector<Case> cases = {
      {nullptr, "parameter store is not available in this build"},
      {[]() -> Result<std::unique_ptr<ParameterStore>> { return nullptr; },
       "failed to create ssm client"},
      {[]() -> Result<std::unique_ptr<ParameterStore>> {
         return Unexpected(Error("no region"));
       },
       "no region"},
  };
  for (const Case& c : cases) {
    Registry r;
    r.cfg.parameter_store_prefix = "/p";
    r.cfg.SetParameterStoreFactory(c.factory);
    r.Declare();
    EXPECT_EQ(r.cfg.Parse({"--version"}).Message(), c.error);
    EXPECT_FALSE(r.cap.exit_code);  // made before the version check
  }
  // No prefix: no client is asked for.
  r_.UseFakeStore();
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));
  EXPECT_EQ(r_.store.made, 0);
}

// A file cannot empty the prefix that the environment sets, neither in the
// pre-pass nor in the main pass: the client is made and the store read.
TEST_F(RegistryTest, StoreIsNeverReadWithoutClient) {
  dir_.Write("global.conf", R"({"parameter-store-prefix": ""})");
  env_.Set("OXT_PARAMETER_STORE_PREFIX", "/p");
  r_.store.params = {{"/p/host-id", "3"}};
  r_.UseFakeStore();
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));
  EXPECT_EQ(r_.cfg.parameter_store_prefix, "/p");
  EXPECT_EQ(r_.store.made, 1);
  EXPECT_EQ(r_.host_id, 3u);
}

TEST_F(RegistryTest, StoreErrorEndsParse) {
  r_.cfg.parameter_store_prefix = "/p";
  // The prefix "/p" is requested with a trailing slash, so the failure is keyed by that form.
  r_.store.failing["/p/"] = Error("AccessDeniedException: not allowed");
  r_.UseFakeStore();
  r_.Declare();
  EXPECT_EQ(r_.cfg.Parse({}).Message(), "AccessDeniedException: not allowed");
}

TEST_F(RegistryTest, BundleSelectedOnCommandLine) {
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({"--preset=fast", "--log-level=2"}));
  // Bundles keeps, per source, the values its preset brought, here 6 for log-level although the
  // explicit 2 wins below.
  EXPECT_EQ(r_.cfg.Bundles().at("args"),
            (std::map<std::string, std::string>{{"poll-interval", "5s"},
                                                {"log-level", "6"}}));
  EXPECT_EQ(r_.poll, std::chrono::seconds(5));
  EXPECT_EQ(r_.Source("poll-interval"), "args");
  EXPECT_EQ(r_.level, 2);  // the command line beats its own bundle
  EXPECT_EQ(r_.Source("log-level"), "args");
  EXPECT_EQ(r_.Source("preset"), "args");
}

TEST_F(RegistryTest, BundleCountsForFirstSourceSelectingIt) {
  env_.Set("OXT_PRESET", "quiet");
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({"--preset=fast"}));
  EXPECT_EQ(r_.cfg.Bundles().at("args").size(), 2u);
  // The environment keeps an entry, but an empty one, because args already selected a preset. The
  // quiet bundle would have set log-level 1 and dry-run true.
  EXPECT_TRUE(r_.cfg.Bundles().at("environ").empty());
  EXPECT_EQ(r_.preset.Selected(), "fast");
  EXPECT_EQ(r_.level, 6);
  EXPECT_FALSE(r_.dry);
}

TEST_F(RegistryTest, BundleFromEnvironmentRanksBelowEnvironment) {
  // quiet brings log-level 1 and dry-run true. The variable's own 3 beats that 1, and the bundle
  // counts as environ, so its dry-run beats the file's false. poll-interval is not in it, so the
  // file's 9s stands.
  env_.Set("OXT_PRESET", "quiet");
  env_.Set("OXT_LOG_LEVEL", "3");
  dir_.Write("global.conf", R"({"dry-run": false, "poll-interval": "9s"})");
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));
  EXPECT_EQ(r_.level, 3);
  EXPECT_EQ(r_.Source("log-level"), "environ");
  EXPECT_TRUE(r_.dry);  // the environment's bundle beats the file
  EXPECT_EQ(r_.Source("dry-run"), "environ");
  EXPECT_EQ(r_.poll, std::chrono::seconds(9));
  EXPECT_EQ(r_.Source("poll-interval"), "cfgfile");
}

TEST_F(RegistryTest, BundleFromFileRanksBelowFileMembers) {
  dir_.Write("global.conf", R"({"preset": "fast", "poll-interval": "9s"})");
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));
  // fast brings poll-interval 5s and log-level 6. The file's own 9s beats the first, and the
  // second is recorded as cfgfile.
  EXPECT_EQ(r_.cfg.Bundles().at("cfgfile").size(), 2u);
  EXPECT_EQ(r_.poll, std::chrono::seconds(9));
  EXPECT_EQ(r_.level, 6);
  EXPECT_EQ(r_.Source("log-level"), "cfgfile");
}

TEST_F(RegistryTest, BadBundleValueEndsParse) {
  r_.Declare();
  // A bad value inside a bundle ends Parse with an error, where one from the environment or the
  // store is skipped with a warning.
  EXPECT_EQ(r_.cfg.Parse({"--preset=bad"}).Message(), "parse error");
}

TEST_F(RegistryTest, PrePassPutsStateBack) {
  const std::string f = dir_.Write("f.conf", R"({"host-id": 4})");
  r_.Declare();
  // Runs the pre-pass on its own: it applies the arguments to find files and presets, then
  // restores the flag state, the file list and the sources, leaving the collected bundle for the
  // main pass.
  ASSERT_FALSE(r_.cfg.CollectBundleHits(
      "args", {"--config-file=" + f, "--preset=quiet", "rest"}));
  EXPECT_EQ(r_.host_id, 4u);  // values stay; the main pass assigns again
  EXPECT_FALSE(r_.cfg.Flags().IsSet("host-id"));
  EXPECT_FALSE(r_.cfg.Flags().IsSet("preset"));
  EXPECT_FALSE(r_.cfg.Flags().Parsed());
  EXPECT_TRUE(r_.cfg.Flags().Args().empty());
  EXPECT_EQ(r_.cfg.config_file,
            (dir_ / "missing.conf") + "," + (dir_ / "global.conf"));
  EXPECT_TRUE(r_.cfg.Sources().empty());
  EXPECT_EQ(r_.cfg.Bundles().at("args"),
            (std::map<std::string, std::string>{{"log-level", "1"},
                                                {"dry-run", "true"}}));
}

TEST_F(RegistryTest, SetMultipleWithSourceAfterParse) {
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({"--host-id=1"}));
  // Parse has set host-id, so 9 is ignored. The service's preset brings poll-interval 5s, and its
  // own log-level 2 is already in place when the bundle offers 6.
  r_.cfg.SetMultipleWithSource(
      "api", {{"preset", "fast"}, {"log-level", "2"}, {"host-id", "9"}});
  EXPECT_EQ(r_.host_id, 1u);
  EXPECT_EQ(r_.level, 2);  // plain values go before the bundle's
  EXPECT_EQ(r_.poll, std::chrono::seconds(5));
  EXPECT_EQ(r_.Source("poll-interval"), "api");
  EXPECT_EQ(r_.Source("log-level"), "api");

  Registry selected;
  selected.Declare();
  ASSERT_FALSE(selected.cfg.Parse({"--preset=quiet"}));
  // The preset itself is already set, so the service can neither change it nor bring in the bundle
  // of fast, and poll stays at 60 seconds.
  selected.cfg.SetMultipleWithSource("api", {{"preset", "fast"}});
  EXPECT_EQ(selected.preset.Selected(), "quiet");
  EXPECT_EQ(selected.poll, std::chrono::seconds(60));

  Registry invalid;
  invalid.Declare();
  ASSERT_FALSE(invalid.cfg.Parse({}));
  invalid.cfg.SetMultipleWithSource("api",
                                    {{"preset", "nope"}, {"log-level", "x"}});
  EXPECT_EQ(invalid.preset.Selected(), "");
  EXPECT_EQ(invalid.Source("preset"), "");
  EXPECT_EQ(invalid.Source("log-level"), "");
  // A bad value from the service keeps the option's value (not the
  // fallback 0, which would switch logging off) and names the option only.
  EXPECT_EQ(invalid.level, 4);
  EXPECT_EQ(invalid.cap.err,
            "prog: ignoring log-level from the api source: parse error\n");
}

}  // namespace
}  // namespace ox::config
