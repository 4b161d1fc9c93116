// The credential chain and the region lookup against a temporary HOME and
// environment, a fake STS, and container and instance-metadata fakes on
// loopback. Every secret in these tests contains "s3cr3t"; no log line and
// no error text may ever show one.
#include "cloud/credentials.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cloud/endpoints.h"
#include "cloud/ini.h"
#include "cloud/random.h"
#include "cloud/sts.h"
#include "core/clock.h"
#include "core/file.h"
#include "core/gotext.h"
#include "log/logger.h"
#include "support/log_capture.h"
#include "support/real_peer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace ox::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the credential chain with its outside world replaced and checks which source wins, what an
// error says and when credentials are fetched again. The fixture prepares files and environment
// variables, and its options hand the chain a fake STS and a clock that moves only when a test
// advances it. The short Retrieve helpers build a new chain per call, so nothing is cached between
// them; tests of caching and refresh hold on to one chain instead. The marker below sits inside
// the fake secrets, and both the teardown and the error helper search for it, so a new test secret
// has to contain it to be covered.
constexpr const char* kSecretMark = "s3cr3t";

// Answers AssumeRole and AssumeRoleWithWebIdentity from memory and records
// what it was asked.
class FakeSts : public StsClient {
 public:
  // Keeps the credentials that signed the call beside its input, so a test can follow a chain of
  // roles: the second call's source must be what the first call returned.
  struct RoleCall {
    AssumeRoleInput in;
    Credentials source;
  };
  explicit FakeSts(Clock& clock) : clock_(clock) {}

  // The call is recorded before the failure switch is looked at, so a refused request still
  // counts. The refresh test depends on this to see that a refresh was attempted.
  Result<Credentials> AssumeRole(const AssumeRoleInput& in,
                                 const Credentials& source) override {
    std::lock_guard<std::mutex> lock(mu_);
    role_calls.push_back({in, source});
    if (fail) return Unexpected(Error("AccessDenied: not authorized"));
    // The number is the size after the push, so the first call yields ASIAROLE1 and the second
    // ASIAROLE2. Clearing role_calls starts the numbering at 1 again.
    return Issue(role_calls.size());
  }
  // Numbered by its own list, independently of the role calls, and not affected by the fail
  // switch.
  Result<Credentials> AssumeRoleWithWebIdentity(
      const AssumeRoleWithWebIdentityInput& in) override {
    std::lock_guard<std::mutex> lock(mu_);
    web_calls.push_back(in);
    return Issue(web_calls.size());
  }

  // Tests read these lists without the mutex, which holds only while no lookup is running, for
  // example after the worker threads have been joined.
  std::vector<RoleCall> role_calls;
  std::vector<AssumeRoleWithWebIdentityInput> web_calls;
  std::vector<std::string> regions;  // what the factory was asked for
  // Makes AssumeRole refuse from the next call on. It is set between lookups and is not guarded by
  // the mutex.
  bool fail = false;

 private:
  std::mutex mu_;
  // Both callers already hold the mutex, which is not recursive, so this must not lock it again.
  // The expiry is one hour from the injected clock, which lets tests compare it exactly. The
  // source field stays unset: a name such as "assume-role" in a result therefore comes from the
  // chain.
  Credentials Issue(size_t n) {
    Credentials c;
    c.access_key_id = "ASIAROLE" + std::to_string(n);
    c.secret_access_key = "role-s3cr3t-" + std::to_string(n);
    c.session_token = "role-token-s3cr3t";
    c.expiration = clock_.Now() + 1h;
    return c;
  }
  Clock& clock_;
};

using net::testing::Ok;
using net::testing::Reply;
using net::testing::SeenRequest;
using net::testing::TestServer;

// An answer other than 200, with the reason phrase the clients quote in
// their errors.
Reply Status(int code, const std::string& reason) {
  // The explicit zero length tells the client that the body is empty without waiting for the
  // connection to close. Status(404, "Not Found") starts with "HTTP/1.1 404 Not Found".
  return {
      fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\n\r\n", code, reason)};
}

// Shared ground for the tests: a temporary home directory, a controlled environment, the fake STS
// and a log capture. Files written by a test stay for its whole duration, while the environment
// can be reset between cases.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEnv(); }
  void TearDown() override {
    // The capture runs at debug level, so this covers the debug lines too, and it applies to every
    // test built on this fixture without the test asking for it.
    EXPECT_THAT(log_.Text(), Not(HasSubstr(kSecretMark)));
  }

  // Only HOME and the switch that keeps instance metadata quiet.
  void ResetEnv() {
    // Settings of the machine running the tests would otherwise choose a profile or supply keys.
    // The metadata switch shares this prefix, so it has to be set after the clearing. A test that
    // wants instance metadata must unset it after the reset.
    env_.ClearPrefixed("AWS_");
    env_.Set("HOME", dir_);
    env_.Set("AWS_EC2_METADATA_DISABLED", "true");
  }
  // Adds to the environment or overwrites single variables; those set earlier stay. Call ResetEnv
  // first where a leftover variable could change the outcome.
  void SetEnv(const std::map<std::string, std::string>& vars) {
    env_.Set(vars);
  }

  // Takes a path relative to the temporary home and returns the full one, for use in variables and
  // expected messages. The default mode suits key files; a script needs an executable mode passed
  // in.
  std::string Write(const std::string& rel, const std::string& text,
                    mode_t mode = 0600) {
    const std::string path = dir_ + "/" + rel;
    std::filesystem::create_directories(
        std::filesystem::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode changes and before the chain can read the file.
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  ChainOptions Options() {
    ChainOptions o;
    // The factory notes the region it was asked for and hands out the same fake each time, so its
    // call lists span several chains. It captures the fixture, so a chain built from these options
    // must not outlive the test.
    o.sts = [this](const std::string& region) {
      sts_->regions.push_back(region);
      return sts_;
    };
    // Expiry and refresh are then judged by the fake clock, and a test can pass an hour without
    // waiting.
    o.clock = &clock_;
    return o;
  }

  // The chain lives only for this one call, so a second call looks everything up again. Use a
  // chain of your own to test what is kept between calls.
  Result<Credentials> Retrieve(ChainOptions o) {
    return NewCredentialChain(std::move(o))->Retrieve();
  }
  Result<Credentials> Retrieve() { return Retrieve(Options()); }

  // One run of the chain: the environment it starts from, and what it
  // finds (long-term keys) or the error it reports.
  struct ChainCase {
    std::map<std::string, std::string> env;
    // A case with a non-empty error ignores the other three fields. An empty token means that the
    // result must carry no session token.
    std::string key, token, source, error;
  };

  // Runs each case from a clean environment.
  void RunCases(std::initializer_list<ChainCase> cases) {
    // Files are not reset between cases, only the environment. A failed ASSERT leaves this
    // function and skips the remaining cases, but the calling test goes on.
    for (const ChainCase& c : cases) {
      // A case fills in either the key or the error, so the joined text names it in a failure
      // report.
      SCOPED_TRACE(c.key + c.error);
      ResetEnv();
      SetEnv(c.env);
      auto r = Retrieve();
      // ErrorText gives an empty string for a success, so a lookup that unexpectedly finds
      // credentials fails the match here too.
      if (!c.error.empty()) {
        EXPECT_THAT(ErrorText(r), HasSubstr(c.error));
        continue;
      }
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->access_key_id, c.key);
      EXPECT_EQ(r->session_token, c.token);
      EXPECT_EQ(r->source, c.source);
      // Keys from the environment or a file have no end of life; an expiry here would mean they
      // came from a temporary source.
      EXPECT_FALSE(r->expiration);
    }
  }

  // Returns an empty string on success and does not fail by itself, so callers have to compare the
  // result with a non-empty text. The marker check here covers the error texts that pass through
  // it.
  static std::string ErrorText(const Result<Credentials>& r) {
    if (r) return "";
    EXPECT_THAT(r.error().Message(), Not(HasSubstr(kSecretMark)));
    return r.error().Message();
  }

  // Cut to whole seconds because the metadata fake sends its expiry as RFC 3339 text without a
  // fraction. With a fraction left in, the parsed time would not equal the clock's time plus one
  // hour.
  FakeClock clock_{std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now())};
  // Declared after the clock because the fake keeps a reference to it; members are built in this
  // order and destroyed in reverse.
  std::shared_ptr<FakeSts> sts_ = std::make_shared<FakeSts>(clock_);
  testsupport::TempDir tmp_;
  // Initialised from the directory above, so it has to stay below it.
  const std::string dir_ = tmp_.Path();
  testsupport::ScopedEnv env_;
  // Debug level is needed: the message about a skipped shared file, which one test looks for, is
  // written at that level.
  testsupport::LogCapture log_{log::kDebug};
};

// The file holds a complete default profile, so falling through to it shows up as AKIDFILE. In the
// last case the usable file must not hide the half-set environment: a key without a secret stops
// the lookup with an error.
TEST_F(CredentialsTest, EnvironmentKeysComeFirst) {
  Write(".aws/credentials",
        "[default]\naws_access_key_id = AKIDFILE\n"
        "aws_secret_access_key = file-s3cr3t\n");
  RunCases({
      // Keys and token.
      {{{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "env-s3cr3t"},
        {"AWS_SESSION_TOKEN", "env-token-s3cr3t"},
        {"AWS_PROFILE", "default"}},
       "AKIDENV",
       "env-token-s3cr3t",
       "environment",
       ""},
      // The older token name.
      {{{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "env-s3cr3t"},
        {"AWS_SECURITY_TOKEN", "old-token-s3cr3t"}},
       "AKIDENV",
       "old-token-s3cr3t",
       "environment",
       ""},
      // A secret alone is no credential.
      {{{"AWS_SECRET_ACCESS_KEY", "env-s3cr3t"}},
       "AKIDFILE",
       "",
       "shared-credentials-file",
       ""},
      // A key needs its secret.
      {{{"AWS_ACCESS_KEY_ID", "AKIDENV"}},
       "",
       "",
       "",
       "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
  });
}

TEST_F(CredentialsTest, SharedFilesAndProfiles) {
  // The dev section mixes the accepted spellings: a name in mixed case, a colon instead of an
  // equals sign, no blanks, and an indented comment between two settings. The partial section has
  // a key but no secret, which must be an error and not a reason to look further.
  Write(".aws/credentials",
        "# keys per profile\n"
        "[default]\n"
        "aws_access_key_id = AKIDDEFAULT\n"
        "aws_secret_access_key = default-s3cr3t\n"
        "\n"
        "[dev]\n"
        "AWS_Access_Key_Id: AKIDDEV\n"
        "aws_secret_access_key=dev-s3cr3t\n"
        "  ; an indented comment\n"
        "aws_session_token = dev-token-s3cr3t\n"
        "[both]\n"
        "aws_access_key_id = AKIDBOTHCREDS\n"
        "aws_secret_access_key = both-s3cr3t\n"
        "[partial]\n"
        "aws_access_key_id = AKIDPARTIAL\n");
  // Sections here carry the "profile" prefix, unlike those of the credentials file. The indented
  // line under "s3 =" belongs to that setting's value; read as a setting of its own, it would
  // replace AKIDCFG with AKIDNESTED.
  Write(".aws/config",
        "[default]\n"
        "region = us-west-2\n"
        "[profile cfgonly]\n"
        "aws_access_key_id = AKIDCFG\n"
        "aws_secret_access_key = cfg-s3cr3t\n"
        "s3 =\n"
        "  aws_access_key_id = AKIDNESTED\n"
        "[profile both]\n"
        "aws_access_key_id = AKIDBOTHCFG\n"
        "aws_secret_access_key = bothcfg-s3cr3t\n");
  // Its default profile has a different key, so the result shows that the variable replaces the
  // usual credentials file.
  const std::string other = Write("elsewhere/creds",
                                  "[default]\naws_access_key_id=AKIDOTHER\naws_"
                                  "secret_access_key=o-s3cr3t\n");
  RunCases({
      {{}, "AKIDDEFAULT", "", "shared-credentials-file", ""},
      {{{"AWS_PROFILE", "dev"}},
       "AKIDDEV",
       "dev-token-s3cr3t",
       "shared-credentials-file",
       ""},
      {{{"AWS_PROFILE", "cfgonly"}}, "AKIDCFG", "", "config-file", ""},
      // The credentials file is searched before the config file.
      {{{"AWS_PROFILE", "both"}},
       "AKIDBOTHCREDS",
       "",
       "shared-credentials-file",
       ""},
      {{{"AWS_SHARED_CREDENTIALS_FILE", other}},
       "AKIDOTHER",
       "",
       "shared-credentials-file",
       ""},
      {{{"AWS_PROFILE", "partial"}}, "", "", "", "must both be set"},
      {{{"AWS_PROFILE", "missing"}},
       "",
       "",
       "",
       "profile \"missing\" not found in " + dir_ + "/.aws/config"},
  });
}

// Which profile the environment names, files that cannot be read, and
// profiles the agent cannot use.
TEST_F(CredentialsTest, ProfileChoiceUnreadableFilesAndSso) {
  // The keys of sso-with-keys are complete and sit in the file that is searched first, so only a
  // check for SSO settings ahead of the key lookup can produce the expected error.
  Write(".aws/credentials",
        "[default]\naws_access_key_id = AKIDDEFAULT\n"
        "aws_secret_access_key = d-s3cr3t\n"
        "[p1]\naws_access_key_id = AKIDP1\naws_secret_access_key = 1-s3cr3t\n"
        "[p2]\naws_access_key_id = AKIDP2\naws_secret_access_key = 2-s3cr3t\n"
        "[sso-with-keys]\naws_access_key_id = AKIDSSO\n"
        "aws_secret_access_key = sso-s3cr3t\n");
  // The profile uses-sso-source is itself free of SSO settings. Its error has to name sso-only,
  // the source where the trouble lies, not the profile that was selected.
  Write(".aws/config",
        "[profile sso-with-keys]\nsso_account_id = 123456789012\n"
        "sso_role_name = reader\n"
        "[profile sso-only]\nsso_session = corp\n"
        "[profile uses-sso-source]\n"
        "role_arn = arn:aws:iam::111111111111:role/r\n"
        "source_profile = sso-only\n");
  const std::string keys = "shared-credentials-file";
  RunCases({
      // AWS_DEFAULT_PROFILE is read before AWS_PROFILE.
      {{{"AWS_DEFAULT_PROFILE", "p1"}, {"AWS_PROFILE", "p2"}},
       "AKIDP1",
       "",
       keys,
       ""},
      {{{"AWS_PROFILE", "p2"}}, "AKIDP2", "", keys, ""},
      {{{"AWS_DEFAULT_PROFILE", "p1"}}, "AKIDP1", "", keys, ""},
      {{{"AWS_DEFAULT_PROFILE", "gone"}, {"AWS_PROFILE", "p2"}},
       "",
       "",
       "",
       "profile \"gone\" not found"},
      // SSO settings are an error naming the profile, even when keys
      // would follow.
      {{{"AWS_PROFILE", "sso-with-keys"}},
       "",
       "",
       "",
       "profile \"sso-with-keys\" uses SSO (sso_account_id, sso_role_name)"},
      {{{"AWS_PROFILE", "sso-only"}},
       "",
       "",
       "",
       "profile \"sso-only\" uses SSO (sso_session)"},
      {{{"AWS_PROFILE", "uses-sso-source"}},
       "",
       "",
       "",
       "profile \"sso-only\" uses SSO (sso_session)"},
  });
  // A source profile that cannot be used must be found out before a role request is sent.
  EXPECT_TRUE(sts_->role_calls.empty());

  // A shared file that cannot be read (here a directory, which even root
  // cannot read as a file) is skipped like a missing one: the chain goes on
  // to the next file and source, and says so at debug level.
  ResetEnv();
  std::filesystem::create_directories(dir_ + "/unreadable");
  // Only the config file is unreadable here, so the default keys of the ordinary credentials file
  // must still be found.
  SetEnv({{"AWS_CONFIG_FILE", dir_ + "/unreadable"}});
  auto r = Retrieve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->access_key_id, "AKIDDEFAULT");
  // The config variable still points at the directory, so now neither shared file can be read. The
  // environment's keys must be enough on their own.
  SetEnv({{"AWS_SHARED_CREDENTIALS_FILE", dir_ + "/unreadable"},
          {"AWS_ACCESS_KEY_ID", "AKIDENV"},
          {"AWS_SECRET_ACCESS_KEY", "env-s3cr3t"}});
  ASSERT_TRUE(Retrieve());
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  // With the two key variables removed, nothing is left to find. The outcome is the general "not
  // found" message, not a read error, because unreadable files count as missing.
  EXPECT_THAT(ErrorText(Retrieve()), HasSubstr("no cloud credentials found"));
  EXPECT_THAT(log_.Text(), HasSubstr("Skipping the shared file " + dir_ +
                                     "/unreadable: read " + dir_ +
                                     "/unreadable: is a directory"));
}

// A shared file or token file that is a device, a FIFO or too large is an
// error naming it: reading on would wait forever or fill memory.
TEST_F(CredentialsTest, FilesThatAreNotRegularOrTooLargeAreRefused) {
  const std::string fifo = dir_ + "/fifo";
  // Nobody ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit, 65537 bytes against the 65536 named in the expected message, so an
  // off-by-one in the limit check shows up.
  const std::string big_token =
      Write("big-token", std::string(kMaxTokenFileBytes + 1, 'j'));
  // The header adds 10 bytes to a filler that already equals the limit of 1048576. The filler is
  // one long comment line, so the size is the only thing wrong with the file.
  const std::string big_ini =
      Write("big-ini", "[default]\n" + std::string(kMaxConfigFileBytes, '#'));
  const std::map<std::string, std::string> role = {
      {"AWS_ROLE_ARN", "arn:aws:iam::777777777777:role/web"}};
  // Works on a copy of the map, so the token file of one case does not reach the next.
  auto with_role = [&](const std::string& file) {
    auto env = role;
    env["AWS_WEB_IDENTITY_TOKEN_FILE"] = file;
    return env;
  };
  RunCases({
      {with_role("/dev/zero"), "", "", "",
       "web identity: open /dev/zero: not a regular file"},
      {with_role(fifo), "", "", "",
       "web identity: open " + fifo + ": not a regular file"},
      {with_role(big_token), "", "", "",
       "web identity: read " + big_token + ": file larger than 65536 bytes"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", "/dev/zero"}},
       "",
       "",
       "",
       "open /dev/zero: not a regular file"},
      {{{"AWS_CONFIG_FILE", fifo}},
       "",
       "",
       "",
       "open " + fifo + ": not a regular file"},
      {{{"AWS_CONFIG_FILE", big_ini}},
       "",
       "",
       "",
       "read " + big_ini + ": file larger than 1048576 bytes"},
  });
  // The token could not be read in any of these cases, so no request may have gone out.
  EXPECT_TRUE(sts_->web_calls.empty());
}

// The reference SDK's own loader reads the same files into the same
// profiles.
TEST_F(CredentialsTest, ProfilesMatchBotocore) {
  if (::access("/usr/bin/python3", X_OK) != 0) {
    OX_MISSING_PEER("no /usr/bin/python3");
  }
  // The expected values are not spelled out in this test: botocore's reading of the same text is
  // the reference. A new line here therefore tests both parsers at once.
  const std::string config =
      Write("b/config",
            "# leading comment\n"
            "; another\n"
            "[default]\n"
            "region=eu-west-1\n"
            "output : json\n"
            "[profile  spaced]\n"
            "Region = ap-south-1\n"
            "role_arn = arn:aws:iam::123456789012:role/x\n"
            "s3 =\n"
            "    max_concurrent_requests = 20\n"
            "    addressing_style = path\n"
            "cli_pager=\n"
            "[profile multi]\n"
            "note = first line\n"
            "  second line\n"
            "\n"
            "  third line\n"
            "[sso-session s]\n"
            "sso_region = us-east-1\n"
            "[other]\n"
            "x = 1\n"
            // Split like a shell line: quoted names keep their blanks,
            // three words are no profile, "profiles" still counts.
            "[profile \"name with blanks\"]\n"
            "region = ca-central-1\n"
            "[profile 'single quoted']\n"
            "region = sa-east-1\n"
            "[profile a b]\n"
            "region = nowhere-1\n"
            "[profile \"unclosed]\n"
            "region = nowhere-2\n"
            "[profiles odd]\n"
            "region = eu-south-1\n"
            // The later of [default] and [profile default] is the profile.
            "[profile default]\n"
            "region = us-east-2\n");
  // The default section repeats region, which the config file also sets, so the comparison covers
  // which file wins when the two are merged.
  const std::string creds =
      Write("b/credentials",
            "[default]\n"
            "aws_access_key_id = AKIDDEF\n"
            "region = from-credentials\n"
            "[spaced]\n"
            "aws_secret_access_key = s3cr3t-value # not a comment\n"
            "[profile odd]\n"
            "x = y\n");
  // Must come before the child process starts, because botocore finds both files through these
  // inherited variables.
  SetEnv({{"AWS_CONFIG_FILE", config}, {"AWS_SHARED_CREDENTIALS_FILE", creds}});
  // The script prints botocore's profiles as JSON. It turns a nested section back into text, a
  // newline followed by "name = value" lines, because the C++ side keeps nested settings as one
  // string: s3 becomes "\nmax_concurrent_requests = 20\naddressing_style = path". Exit status 3 is
  // kept for a missing module, so that it can be told from a real failure.
  FILE* p = ::popen(
      "/usr/bin/python3 -c '\n"
      "import json, sys\n"
      "try:\n"
      "    import botocore.session\n"
      "except ImportError:\n"
      "    sys.exit(3)\n"
      "out = {}\n"
      "for name, keys in botocore.session.Session().full_config[\"profiles\"]"
      ".items():\n"
      "    out[name] = {k: v if isinstance(v, str) else \"\\n\" + \"\\n\".join("
      "a + \" = \" + b for a, b in v.items()) for k, v in keys.items()}\n"
      "print(json.dumps(out))\n"
      "' 2>/dev/null",
      "r");
  ASSERT_NE(p, nullptr);
  // Output is collected until end of file before the process is waited for; a child blocked on a
  // full pipe would never exit.
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // This is a wait status, not an exit code, so the macros are needed to read the 3 out of it.
  const int status = ::pclose(p);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    OX_MISSING_PEER("botocore is not installed");
  }
  ASSERT_EQ(status, 0);
  const auto want = nlohmann::json::parse(text);

  auto files = LoadSharedProfiles(config, creds);
  ASSERT_TRUE(files) << files.error().Message();
  nlohmann::json got = nlohmann::json::object();
  // Both files are walked so that a profile found in only one of them is included. A name present
  // in both is assigned the same merged settings twice, which does no harm.
  for (const auto* side : {&files->config, &files->credentials}) {
    for (const auto& [name, unused] : *side) got[name] = *files->Merged(name);
  }
  // JSON objects compare by name and value, so the order in which either side lists its profiles
  // does not matter.
  EXPECT_EQ(got, want);
  // A fixed value beside the comparison: the header has two blanks and the setting is written
  // "Region", yet both must be found under their plain names.
  EXPECT_EQ(got["spaced"]["region"], "ap-south-1");
}

TEST_F(CredentialsTest, MalformedFilesNameTheLineNotItsText) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"key = v\n[default]\n", "f: line 1: setting outside of any section"},
      {"[default]\n\naws_secret_access_key s3cr3tvalue\n",
       "f: line 3: expected \"key = value\""},
      {"[default\n", "f: line 1: malformed section header"},
      {"[x]\n= s3cr3t\n", "f: line 2: setting without a name"},
  };
  for (const auto& c : cases) {
    auto r = ParseIni(c.text, "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The chain reports such a file instead of skipping it.
  Write(".aws/credentials", "[default]\naws_secret_access_key s3cr3t\n");
  // Here the prefix is the real path, which tells the user which of the two shared files to mend.
  EXPECT_THAT(ErrorText(Retrieve()), HasSubstr("cloud credentials: " + dir_ +
                                               "/.aws/credentials: line 2"));
}

// The chain runs a profile's credential_process (the runner is tested
// beside it) after the static keys of the credentials file, and wraps what
// it reports.
TEST_F(CredentialsTest, CredentialProcess) {
  // Succeeds only with the argument "ok" and otherwise exits with 3, so one script serves both
  // outcomes. The mode lets it be executed.
  const std::string script = Write(
      "bin/creds.sh",
      "#!/bin/sh\n"
      "[ \"$1\" = ok ] || exit 3\n"
      "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", "
      "\"SecretAccessKey\": \"proc-s3cr3t\", \"SessionToken\": "
      "\"proc-token-s3cr3t\", \"Expiration\": \"2100-01-02T03:04:05Z\"}'\n",
      0700);
  // The keysfirst profile calls the failing variant on purpose: if the process ran before the
  // static keys were tried, the lookup would end in an error.
  Write(".aws/config",
        "[profile ok]\ncredential_process = " + script + " ok\n" +
            "[profile fail]\ncredential_process = " + script + " fail\n" +
            "[profile keysfirst]\ncredential_process = " + script + " fail\n");
  Write(".aws/credentials",
        "[keysfirst]\naws_access_key_id=AKIDSTATIC\n"
        "aws_secret_access_key=static-s3cr3t\n");

  SetEnv({{"AWS_PROFILE", "ok"}});
  auto r = Retrieve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->access_key_id, "AKIDPROC");
  EXPECT_EQ(r->secret_access_key, "proc-s3cr3t");
  EXPECT_EQ(r->session_token, "proc-token-s3cr3t");
  EXPECT_EQ(r->source, "process");
  ASSERT_TRUE(r->expiration);
  // Comparing the formatted time shows that the expiry was read as UTC and kept to the second.
  EXPECT_EQ(gotext::FormatRFC3339(*r->expiration), "2100-01-02T03:04:05Z");

  // Overwrites the profile chosen above; the helper builds a new chain, so the earlier success
  // cannot be served again.
  SetEnv({{"AWS_PROFILE", "fail"}});
  EXPECT_THAT(ErrorText(Retrieve()),
              HasSubstr("cloud credentials: credential_process of profile "
                        "\"fail\": exited with status 3"));

  // Static keys in the credentials file come before the process.
  SetEnv({{"AWS_PROFILE", "keysfirst"}});
  r = Retrieve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->access_key_id, "AKIDSTATIC");
}

// Adds a set of role profiles to the fixture. The tests pick one by name, usually through
// AWS_PROFILE, and see the resulting requests in the fake STS.
class AssumeRoleTest : public CredentialsTest {
 protected:
  void SetUp() override {
    // The base setup has to run first, since it clears the environment.
    CredentialsTest::SetUp();
    Write(".aws/credentials",
          "[base]\naws_access_key_id = AKIDBASE\n"
          "aws_secret_access_key = base-s3cr3t\n"
          "[self]\naws_access_key_id = AKIDSELF\n"
          "aws_secret_access_key = self-s3cr3t\n");
    // The profile top leads to mid and mid to base, giving a chain of two roles. Only mid sets the
    // optional fields and a region, so any of them seen on another role has leaked. The last
    // profiles each break one rule about where a role's first credentials come from.
    Write(".aws/config",
          "[profile mid]\n"
          "role_arn = arn:aws:iam::111111111111:role/mid\n"
          "source_profile = base\n"
          "external_id = ext-1\n"
          "role_session_name = sess-mid\n"
          "duration_seconds = 1800\n"
          "region = eu-north-1\n"
          "[profile top]\n"
          "role_arn = arn:aws:iam::222222222222:role/top\n"
          "source_profile = mid\n"
          "[profile self]\n"
          "role_arn = arn:aws:iam::333333333333:role/self\n"
          "source_profile = self\n"
          "[profile loop-a]\n"
          "role_arn = arn:aws:iam::444444444444:role/a\n"
          "source_profile = loop-b\n"
          "[profile loop-b]\n"
          "role_arn = arn:aws:iam::444444444444:role/b\n"
          "source_profile = loop-a\n"
          "[profile nosource]\n"
          "role_arn = arn:aws:iam::555555555555:role/n\n"
          "[profile ghost]\n"
          "role_arn = arn:aws:iam::555555555555:role/g\n"
          "source_profile = nowhere\n"
          "[profile envsrc]\n"
          "role_arn = arn:aws:iam::666666666666:role/env\n"
          "credential_source = Environment\n"
          "[profile bogus]\n"
          "role_arn = arn:aws:iam::666666666666:role/env\n"
          "credential_source = Elsewhere\n");
  }
};

TEST_F(AssumeRoleTest, SourceProfiles) {
  SetEnv({{"AWS_PROFILE", "mid"}});
  auto r = Retrieve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->access_key_id, "ASIAROLE1");
  EXPECT_EQ(r->source, "assume-role");
  // Exact equality works because the fake clock has not moved since the credentials were issued.
  EXPECT_EQ(r->expiration, clock_.Now() + 1h);
  ASSERT_EQ(sts_->role_calls.size(), 1u);
  // A reference into the recorded list, so it must not be used after the list is cleared or grows.
  const auto& mid = sts_->role_calls[0];
  EXPECT_EQ(mid.in.role_arn, "arn:aws:iam::111111111111:role/mid");
  EXPECT_EQ(mid.in.external_id, "ext-1");
  EXPECT_EQ(mid.in.role_session_name, "sess-mid");
  EXPECT_EQ(mid.in.duration_seconds, 1800);
  EXPECT_EQ(mid.source.access_key_id, "AKIDBASE");
  EXPECT_EQ(mid.source.secret_access_key, "base-s3cr3t");
  // The options name no client region, so the region set in the profile is used. Exactly one entry
  // also means that the factory was asked once.
  EXPECT_EQ(sts_->regions, std::vector<std::string>{"eu-north-1"});

  // A chain of roles: each is assumed with the credentials of the one
  // before.
  sts_->role_calls.clear();
  // With the list cleared, numbering restarts: mid is assumed first with AKIDBASE and yields
  // ASIAROLE1, which then signs the request for top and yields ASIAROLE2.
  SetEnv({{"AWS_PROFILE", "top"}});
  r = Retrieve();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(sts_->role_calls.size(), 2u);
  EXPECT_EQ(sts_->role_calls[0].in.role_arn,
            "arn:aws:iam::111111111111:role/mid");
  const auto& top = sts_->role_calls[1];
  EXPECT_EQ(top.in.role_arn, "arn:aws:iam::222222222222:role/top");
  EXPECT_EQ(top.source.access_key_id, "ASIAROLE1");
  EXPECT_EQ(top.source.session_token, "role-token-s3cr3t");
  // The external ID and duration belong to mid alone and must not be carried along the chain.
  // Without a configured session name, one with a fixed prefix is generated.
  EXPECT_FALSE(top.in.external_id);
  EXPECT_FALSE(top.in.duration_seconds);
  EXPECT_THAT(top.in.role_session_name, StartsWith("ox-session-"));
  EXPECT_EQ(r->access_key_id, "ASIAROLE2");

  // A profile may source its own static keys.
  sts_->role_calls.clear();
  // Naming itself as source means using its own static keys. Following the role again would be
  // taken for a loop.
  SetEnv({{"AWS_PROFILE", "self"}});
  ASSERT_TRUE(Retrieve());
  ASSERT_EQ(sts_->role_calls.size(), 1u);
  EXPECT_EQ(sts_->role_calls[0].source.access_key_id, "AKIDSELF");

  struct Case {
    const char* profile;
    std::string error;
  };
  // For loop-a the walk reaches loop-b, whose source is loop-a again; the error is reported at
  // loop-b and shows the whole path. The envsrc profile is valid in itself and fails only because
  // the environment holds no keys in this test.
  const Case cases[] = {
      {"loop-a",
       "profile \"loop-b\": source_profile loop: loop-a -> loop-b -> loop-a"},
      {"nosource", "role_arn needs source_profile or credential_source"},
      {"ghost", "source_profile \"nowhere\" does not exist"},
      {"bogus",
       "credential_source \"Elsewhere\" is not one of Environment, "
       "Ec2InstanceMetadata, EcsContainer"},
      {"envsrc", "credential_source \"Environment\" gave no credentials"},
  };
  // Cleared so that the emptiness check after the loop proves these faults were found without
  // asking STS.
  sts_->role_calls.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    SetEnv({{"AWS_PROFILE", c.profile}});
    EXPECT_THAT(ErrorText(Retrieve()), HasSubstr(c.error));
  }
  EXPECT_TRUE(sts_->role_calls.empty());

  // The service's refusal is reported with the role.
  sts_->fail = true;
  SetEnv({{"AWS_PROFILE", "mid"}});
  EXPECT_THAT(
      ErrorText(Retrieve()),
      HasSubstr("cloud credentials: profile \"mid\": assume role "
                "\"arn:aws:iam::111111111111:role/mid\": AccessDenied"));
}

TEST_F(AssumeRoleTest, CredentialSourceEnvironment) {
  SetEnv({{"AWS_ACCESS_KEY_ID", "AKIDENV"},
          {"AWS_SECRET_ACCESS_KEY", "env-s3cr3t"},
          {"AWS_SESSION_TOKEN", "env-token-s3cr3t"}});
  // A profile chosen by the program sets the environment's keys aside, so
  // they only serve as the role's source.
  ChainOptions o = Options();
  // Chosen through the options, not through AWS_PROFILE; the second half of the test shows that
  // the two differ.
  o.profile = "envsrc";
  auto r = Retrieve(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->access_key_id, "ASIAROLE1");
  ASSERT_EQ(sts_->role_calls.size(), 1u);
  const auto& call = sts_->role_calls[0];
  EXPECT_EQ(call.in.role_arn, "arn:aws:iam::666666666666:role/env");
  EXPECT_FALSE(call.in.external_id);
  EXPECT_EQ(call.source.access_key_id, "AKIDENV");
  EXPECT_EQ(call.source.secret_access_key, "env-s3cr3t");
  EXPECT_EQ(call.source.session_token, "env-token-s3cr3t");
  // The credentials used for signing keep the name of their own origin, while the result of the
  // role request gets another.
  EXPECT_EQ(call.source.source, "environment");

  // With AWS_PROFILE, as in the SDKs, the environment's keys come first.
  SetEnv({{"AWS_PROFILE", "envsrc"}});
  r = Retrieve();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "environment");
  EXPECT_EQ(sts_->role_calls.size(), 1u);
}

// Follows one chain through time, with each grant lasting 60 minutes on the fake clock. Each call
// count tells whether STS was asked, which the returned key alone does not show once a refresh
// fails.
TEST_F(AssumeRoleTest, RefreshesBeforeExpiryAndRidesOutFailures) {
  SetEnv({{"AWS_PROFILE", "mid"}});
  auto chain = NewCredentialChain(Options());
  auto r = chain->Retrieve();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->access_key_id, "ASIAROLE1");  // expires at +60 min

  // 30 minutes are left, well outside the refresh window, so the cached credentials are returned.
  clock_.Advance(30min);
  EXPECT_EQ(chain->Retrieve()->access_key_id, "ASIAROLE1");
  EXPECT_EQ(sts_->role_calls.size(), 1u);

  clock_.Advance(26min);  // 4 minutes left: time to refresh
  EXPECT_EQ(chain->Retrieve()->access_key_id, "ASIAROLE2");  // to +116 min
  EXPECT_EQ(sts_->role_calls.size(), 2u);

  // A failed refresh keeps the current credentials while they last ...
  sts_->fail = true;
  // Now at +112 minutes, with 4 left of the second grant. The third recorded call proves that a
  // refresh was tried even though the old key came back.
  clock_.Advance(56min);
  r = chain->Retrieve();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->access_key_id, "ASIAROLE2");
  EXPECT_EQ(sts_->role_calls.size(), 3u);
  EXPECT_THAT(log_.Text(),
              HasSubstr("Refreshing cloud credentials from "
                        "assume-role failed; using the current ones"));
  // ... but not into their last minute.
  clock_.Advance(3min + 30s);
  EXPECT_THAT(ErrorText(chain->Retrieve()), HasSubstr("AccessDenied"));
}

// Eight threads ask one empty chain at once. A second request would issue ASIAROLE2, so the count
// of matching keys and the count of calls both reveal a duplicate.
TEST_F(AssumeRoleTest, ConcurrentCallersShareOneRefresh) {
  SetEnv({{"AWS_PROFILE", "mid"}});
  auto chain = NewCredentialChain(Options());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // The lambda refers to locals of the test, which is sound because all threads are joined
    // before those go out of scope. Results are counted here and checked afterwards on the main
    // thread.
    threads.emplace_back([&] {
      auto r = chain->Retrieve();
      if (r && r->access_key_id == "ASIAROLE1") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(sts_->role_calls.size(), 1u);
}

TEST_F(CredentialsTest, WebIdentity) {
  // The variables hold the path of this file, while the request must carry its contents.
  const std::string token = Write("token", "jwt-s3cr3t-token");
  Write(".aws/config",
        "[profile web]\nweb_identity_token_file = " + token +
            "\nrole_arn = arn:aws:iam::777777777777:role/web-profile\n");
  // No profile is selected, so the role ARN without the "-profile" ending shows that the
  // environment's settings were used.
  SetEnv({{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
          {"AWS_ROLE_ARN", "arn:aws:iam::777777777777:role/web"},
          {"AWS_ROLE_SESSION_NAME", "web-sess"}});
  auto r = Retrieve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->source, "assume-role-with-web-identity");
  ASSERT_EQ(sts_->web_calls.size(), 1u);
  EXPECT_EQ(sts_->web_calls[0].role_arn, "arn:aws:iam::777777777777:role/web");
  EXPECT_EQ(sts_->web_calls[0].role_session_name, "web-sess");
  EXPECT_EQ(sts_->web_calls[0].web_identity_token, "jwt-s3cr3t-token");

  // The same from a profile, with a generated session name.
  ResetEnv();
  // After the reset only the profile names the token file. The call list is not cleared, so this
  // request is the second entry.
  SetEnv({{"AWS_PROFILE", "web"}});
  ASSERT_TRUE(Retrieve());
  ASSERT_EQ(sts_->web_calls.size(), 2u);
  EXPECT_EQ(sts_->web_calls[1].role_arn,
            "arn:aws:iam::777777777777:role/web-profile");
  EXPECT_THAT(sts_->web_calls[1].role_session_name, StartsWith("ox-session-"));

  ResetEnv();
  // A token file without a role is a half-made configuration and must be reported, not passed over
  // in favour of later sources.
  SetEnv({{"AWS_WEB_IDENTITY_TOKEN_FILE", token}});
  EXPECT_THAT(ErrorText(Retrieve()), HasSubstr("no role ARN"));
  SetEnv({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir_ + "/gone"},
          {"AWS_ROLE_ARN", "arn:aws:iam::777777777777:role/web"}});
  EXPECT_THAT(ErrorText(Retrieve()),
              HasSubstr("web identity: open " + dir_ +
                        "/gone: no such file or directory"));
}

// STS is asked in the region of the client that needs the credentials,
// not in the profile's or the environment's region, nor at the global
// endpoint: an opt-in region refuses the global endpoint's tokens.
TEST_F(CredentialsTest, StsIsAskedInTheClientsRegion) {
  const std::string token = Write("token", "jwt-s3cr3t-token");
  Write(".aws/credentials",
        "[base]\naws_access_key_id = AKIDBASE\n"
        "aws_secret_access_key = base-s3cr3t\n");
  // The profile's region differs from the client's and from the environment's, so the recorded
  // region shows which of the three was taken.
  Write(".aws/config",
        "[profile role]\nregion = us-west-2\n"
        "role_arn = arn:aws:iam::111111111111:role/r\nsource_profile = base\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string client_region, want;
  };
  const Case cases[] = {
      {{{"AWS_PROFILE", "role"}, {"AWS_REGION", "us-east-1"}},
       "ap-southeast-3",
       "ap-southeast-3"},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
        {"AWS_ROLE_ARN", "arn:aws:iam::111111111111:role/w"},
        {"AWS_DEFAULT_REGION", "us-east-1"}},
       "cn-northwest-1",
       "cn-northwest-1"},
      // A chain made for no client in particular falls back to the
      // configured region.
      {{{"AWS_PROFILE", "role"}}, "", "us-west-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ResetEnv();
    SetEnv(c.env);
    // The fake outlives the chains of the single cases, so the regions it was asked for must be
    // cleared each time.
    sts_->regions.clear();
    ChainOptions o = Options();
    o.region = c.client_region;
    auto r = Retrieve(o);
    ASSERT_TRUE(r) << r.error().Message();
    // Comparing the whole list also rules out a second client made for another region.
    EXPECT_EQ(sts_->regions, std::vector<std::string>{c.want});
  }
  // The real client goes to that region's endpoint and signs for it.
  Result<ServiceEndpoint> e = ResolveStsEndpoint("ap-southeast-3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->url.String(), "https://sts.ap-southeast-3.amazonaws.com/");
  EXPECT_EQ(e->signing_region, "ap-southeast-3");
}

// The chain asks the container endpoint (whose client is tested beside it)
// at its own base address, and wraps what it reports.
TEST_F(CredentialsTest, ContainerCredentials) {
  std::atomic<int> requests{0};
  // Requests for another method or path get a 404 and are not counted, so a count of 1 also
  // confirms that base address and relative path were joined correctly.
  TestServer fake([&](const SeenRequest& req) {
    if (req.method != "GET" || req.target != "/creds/v1") {
      return Status(404, "Not Found");
    }
    ++requests;
    // Compares the complete header. The token file ends in a newline, which has to be removed
    // before the value is sent, or this answers 401.
    if (req.Header("Authorization") != "Bearer good-s3cr3t") {
      return Status(401, "Unauthorized");
    }
    return Ok(nlohmann::json{{"AccessKeyId", "ASIACONT"},
                             {"SecretAccessKey", "cont-s3cr3t"},
                             {"Token", "cont-token-s3cr3t"},
                             {"Expiration", "2100-01-01T00:00:00Z"}}
                  .dump());
  });
  const std::string token_file = Write("auth", "Bearer good-s3cr3t\n");
  ChainOptions relative = Options();
  // The option replaces the base address to which the relative URI is appended, which brings the
  // request to the loopback server.
  relative.container_endpoint = fake.Url("");

  SetEnv({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds/v1"},
          {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}});
  auto r = Retrieve(relative);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->access_key_id, "ASIACONT");
  EXPECT_EQ(r->session_token, "cont-token-s3cr3t");
  EXPECT_EQ(r->source, "container");
  EXPECT_EQ(requests.load(), 1);

  ResetEnv();
  // The full URI carries its own host, and the token now comes straight from a variable. The wrong
  // token checks that the service's status ends up in the error.
  SetEnv({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url("/creds/v1")},
          {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer bad-s3cr3t"}});
  EXPECT_THAT(ErrorText(Retrieve(relative)),
              HasSubstr("cloud credentials: container credentials: GET " +
                        fake.Url("/creds/v1") + ": 401 Unauthorized"));
  // One more request than before: the refusal was not retried.
  EXPECT_EQ(requests.load(), 2);
}

// The instance metadata service as the SDKs meet it: a session token first,
// then the role, then its credentials.
class FakeImds {
 public:
  // The server's handler calls back into this object, so everything it reads has to exist before
  // the server does.
  explicit FakeImds(Clock& clock)
      : clock_(clock),
        server_([this](const SeenRequest& req) { return Answer(req); }) {}
  std::string Url() const { return server_.Url(""); }

  // Counts credentials documents only, not session tokens, role listings or region requests. The
  // count also ends up in the key, so the third document carries ASIAIMDS3.
  std::atomic<int> fetches{0};
  // How long the next issued credentials last. It is atomic, like its neighbours, because a test
  // changes it while the server is running.
  std::atomic<std::chrono::seconds> validity{1h};
  // Refuses the session token request and accepts reads without a token, as a service without
  // IMDSv2 would look to the client.
  std::atomic<bool> v1_only{false};

 private:
  static constexpr const char* kToken = "imds-session-s3cr3t";
  static constexpr const char* kCredentials =
      "/latest/meta-data/iam/security-credentials/";

  Reply Answer(const SeenRequest& req) {
    const std::string route = req.method + " " + req.target;
    if (route == "PUT /latest/api/token") {
      if (v1_only) return Status(403, "Forbidden");
      // The requested lifetime is part of the contract: 21600 seconds are six hours, and another
      // value gets a 400.
      if (req.Header("X-aws-ec2-metadata-token-ttl-seconds") != "21600") {
        return Status(400, "Bad Request");
      }
      return Ok(kToken);
    }
    // Paths are matched exactly, and before the token is checked, so a wrong path gives 404 even
    // when the token is missing as well. A role name sent with its trailing newline would not
    // match.
    const bool known =
        route == std::string("GET ") + kCredentials ||
        route == std::string("GET ") + kCredentials + "test-role" ||
        route == "GET /latest/meta-data/placement/region";
    if (!known) return Status(404, "Not Found");
    if (!v1_only && req.Header("X-aws-ec2-metadata-token") != kToken) {
      return Status(401, "Unauthorized");
    }
    // The listing ends in a newline, which the client has to strip before it builds the next path.
    if (req.target == kCredentials) return Ok("test-role\n");
    if (req.target.ends_with("/placement/region")) return Ok("ap-southeast-2");
    // Incremented before use, so the first document is number 1.
    const int n = ++fetches;
    return Ok(nlohmann::json{
        {"Code", "Success"},
        {"Type", "AWS-HMAC"},
        {"AccessKeyId", "ASIAIMDS" + std::to_string(n)},
        {"SecretAccessKey", "imds-s3cr3t"},
        {"Token", "imds-token-s3cr3t"},
        {"Expiration", gotext::FormatRFC3339(clock_.Now() + validity.load())}}
                  .dump());
  }

  Clock& clock_;
  // Declared last, so it is destroyed first and the handler's other state is still there while the
  // server shuts down.
  TestServer server_;
};

TEST_F(CredentialsTest, InstanceMetadataWithSessionTokenAndRefresh) {
  FakeImds imds(clock_);
  ::unsetenv("AWS_EC2_METADATA_DISABLED");
  // The reset during setup turned instance metadata off, so the switch had to be removed before
  // this address could have any effect.
  SetEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.Url()}});
  auto chain = NewCredentialChain(Options());
  auto r = chain->Retrieve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->access_key_id, "ASIAIMDS1");
  EXPECT_EQ(r->session_token, "imds-token-s3cr3t");
  EXPECT_EQ(r->source, "instance-metadata");
  EXPECT_EQ(r->expiration, clock_.Now() + 1h);

  clock_.Advance(30min);
  EXPECT_EQ(chain->Retrieve()->access_key_id, "ASIAIMDS1");
  EXPECT_EQ(imds.fetches.load(), 1);
  // The refresh falls 7 to 15 minutes before expiry.
  clock_.Advance(26min);
  // At +56 minutes 4 are left, which is past the latest possible refresh at 7 minutes, so the
  // result does not depend on the random draw. The new credentials last until +116.
  EXPECT_EQ(chain->Retrieve()->access_key_id, "ASIAIMDS2");

  // Credentials handed out already close to expiry are used for a few
  // minutes rather than fetched again on every call.
  imds.validity = std::chrono::seconds(2min);
  // At +110 minutes 6 are left, again inside the window for any draw. The new document lasts only
  // until +112.
  clock_.Advance(54min);
  EXPECT_EQ(chain->Retrieve()->access_key_id, "ASIAIMDS3");
  // By expiry alone these credentials are already due for a refresh. The unchanged key and the
  // count of 3 show that they are kept for a while.
  EXPECT_EQ(chain->Retrieve()->access_key_id, "ASIAIMDS3");
  EXPECT_EQ(imds.fetches.load(), 3);
  // At +121 minutes the short-lived credentials have run out, so a new document must be fetched.
  clock_.Advance(11min);
  EXPECT_EQ(chain->Retrieve()->access_key_id, "ASIAIMDS4");

  ChainOptions o = Options();
  // There is no config file and no region variable in this test, so the answer can only come from
  // the metadata service.
  auto region = ResolveRegion(o);
  ASSERT_TRUE(region) << region.error().Message();
  EXPECT_EQ(*region, "ap-southeast-2");

  // IMDSv1 when the service does not hand out tokens, unless forbidden.
  imds.v1_only = true;
  // Uses a new chain, so no session token obtained earlier can help; the request has to go through
  // without one.
  r = Retrieve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->access_key_id, "ASIAIMDS5");
  // The endpoint variable set earlier stays in force; only the fallback is switched off.
  SetEnv({{"AWS_EC2_METADATA_V1_DISABLED", "true"}});
  EXPECT_THAT(ErrorText(Retrieve()),
              HasSubstr("instance metadata (no IMDSv2 session token, and the "
                        "fallback to IMDSv1 is disabled)"));
}

// The role the listing names is one path segment of the credentials
// request, whatever it holds: its "/" cannot climb, its "?" and "#" cannot
// cut the path short.
TEST_F(CredentialsTest, InstanceMetadataRoleIsOnePathSegment) {
  TestServer imds([](const SeenRequest& r) {
    if (r.method == "PUT") return Ok("imds-session-s3cr3t");
    if (r.target.ends_with("/security-credentials/")) {
      // Contains each character that could change the path, plus the newline that has to be
      // dropped.
      return Ok("../../x?y=1#z\n");
    }
    // Any other path gets valid credentials, so a badly built path would still succeed. Only the
    // recorded target at the end can show the difference.
    return Ok(
        R"({"Code":"Success","AccessKeyId":"ASIAROLE","SecretAccessKey":)"
        R"("imds-s3cr3t","Token":"t","Expiration":"2099-01-01T00:00:00Z"})");
  });
  ::unsetenv("AWS_EC2_METADATA_DISABLED");
  // The address ends in a slash this time. The expected target starts with a single one, so the
  // two must not be doubled when they are joined.
  SetEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.Url("/")}});
  auto r = Retrieve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->access_key_id, "ASIAROLE");
  const auto seen = imds.Requests();
  // The requests are the session token, the role listing and the credentials document, so index 2
  // is the one that carries the role name.
  ASSERT_EQ(seen.size(), 3u);
  // The slashes become %2F, the question mark %3F and the hash sign %23, while the dots and the
  // equals sign stay as they are.
  EXPECT_EQ(seen[2].target,
            "/latest/meta-data/iam/security-credentials/..%2F..%2Fx%3Fy=1%23z");
}

// A role document that holds no credentials fails the lookup with the
// reason: the service's Code where it gives one, the expiry it could not
// read (cut short), never a secret of the document.
TEST_F(CredentialsTest, InstanceMetadataDocumentFaults) {
  struct Case {
    std::string document;
    std::string error;
  };
  // Shared by the cases below, so that each document holds a real-looking secret which the error
  // must not repeat.
  const std::string pair =
      R"("AccessKeyId":"ASIAROLE","SecretAccessKey":"imds-s3cr3t")";
  // The first document contains the marker in its Message, so the error may quote only the Code.
  // In the third, 100 nines stand where a time belongs and are cut to 64 with dots added. The last
  // is larger than the 65536 bytes that are accepted, and the size alone must be reported.
  const Case cases[] = {
      {R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"denied s3cr3t"})",
       "no credentials for role \"test-role\": AssumeRoleUnauthorizedAccess"},
      {"{" + pair + R"(,"Token":"imds-token-s3cr3t"})",
       "the credentials document of role \"test-role\" lacks AccessKeyId, "
       "SecretAccessKey, Token or Expiration"},
      {"{" + pair + R"(,"Token":"t","Expiration":")" + std::string(100, '9') +
           "\"}",
       "the credentials of role \"test-role\" have an unreadable Expiration "
       "\"" +
           std::string(64, '9') + "...\""},
      {"{" + pair + R"(,"Token":")" + std::string(70000, 's') + "\"}",
       "the credentials document of role \"test-role\" exceeds 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The handler refers to the loop's case, and the server ends with the same iteration, so the
    // reference stays valid.
    TestServer imds([&c](const SeenRequest& r) {
      if (r.method == "PUT") return Ok("imds-session-s3cr3t");
      if (r.target.ends_with("/security-credentials/")) {
        return Ok("test-role\n");
      }
      return Ok(c.document);
    });
    // Each round has a server with its own address, so the previous endpoint must not linger.
    ResetEnv();
    ::unsetenv("AWS_EC2_METADATA_DISABLED");
    SetEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.Url("/")}});
    EXPECT_THAT(ErrorText(Retrieve()), HasSubstr(c.error));
  }
}

// The refresh of instance metadata credentials falls a random 2 to 10
// minutes before the usual 5: the ends of that range, as the random seam
// draws them.
TEST_F(CredentialsTest, InstanceMetadataRefreshJitterSpansTwoToTenMinutes) {
  struct Case {
    double random;
    std::chrono::minutes refresh_after;  // of the credentials' hour
  };
  // Refresh time is 60 minutes less the usual 5 less the drawn extra. A draw of 0 adds 2 minutes,
  // giving 53; a draw just below 1 adds about 10, giving 45.
  const Case cases[] = {{0.0, 53min}, {0.9999999, 45min}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.random);
    // A new fake per case starts the fetch count at zero. The clock is not set back, but the
    // credentials' hour starts at the first lookup, so the cases do not disturb each other.
    FakeImds imds(clock_);
    ::unsetenv("AWS_EC2_METADATA_DISABLED");
    SetEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.Url()}});
    // Passed to the chain by pointer, so it has to be declared before the chain in order to
    // outlive it.
    FixedRandom random(c.random);
    ChainOptions o = Options();
    o.random = &random;
    auto chain = NewCredentialChain(o);
    ASSERT_TRUE(chain->Retrieve());
    // One second before the expected moment the cached credentials must still be used; the next
    // second must bring the second fetch. Together they pin the time to the second.
    clock_.Advance(c.refresh_after - 1s);
    ASSERT_TRUE(chain->Retrieve());
    EXPECT_EQ(imds.fetches.load(), 1);
    clock_.Advance(1s);
    ASSERT_TRUE(chain->Retrieve());
    EXPECT_EQ(imds.fetches.load(), 2);
  }
}

TEST_F(CredentialsTest, NothingFound) {
  // The whole message is compared, so it fixes both the list of sources and the order in which
  // they are tried. The metadata entry is marked as disabled because the fixture switched it off.
  EXPECT_EQ(ErrorText(Retrieve()),
            "no cloud credentials found: tried environment, web identity, "
            "shared files (profile \"default\"), container, instance metadata "
            "(disabled)");
  // An unreachable metadata service is "not found" too, with its reason.
  std::string closed;
  {
    // Started only to obtain a loopback address. The server is gone when the block ends, so later
    // connections to that address are refused.
    TestServer gone([](const SeenRequest&) { return Ok(""); });
    closed = gone.Url("");
  }
  ::unsetenv("AWS_EC2_METADATA_DISABLED");
  SetEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", closed}});
  const std::string err = ErrorText(Retrieve());
  EXPECT_THAT(err, StartsWith("no cloud credentials found: "));
  // The reason names the request for the role listing, not the one for the session token that
  // comes before it.
  EXPECT_THAT(err, HasSubstr("instance metadata (Get \"" + closed +
                             "/latest/meta-data/iam/security-credentials/\""));
}

TEST_F(CredentialsTest, RegionChain) {
  Write(".aws/config",
        "[default]\nregion = us-west-2\n[profile dev]\nregion = eu-west-3\n");
  // The profile exists but has no region in either file, which the last part of the test needs.
  Write(".aws/credentials", "[bare]\naws_access_key_id = AKIDBARE\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Every case expects a different region, so a wrong order of precedence cannot pass by accident.
  // With no variables set, the default profile supplies the answer.
  const Case cases[] = {
      {{{"AWS_REGION", "ca-central-1"}, {"AWS_DEFAULT_REGION", "sa-east-1"}},
       "ca-central-1"},
      {{{"AWS_DEFAULT_REGION", "sa-east-1"}, {"AWS_PROFILE", "dev"}},
       "sa-east-1"},
      {{{"AWS_PROFILE", "dev"}}, "eu-west-3"},
      {{}, "us-west-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ResetEnv();
    SetEnv(c.env);
    auto r = DefaultRegion();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  ResetEnv();
  // The default section does have a region, but it must not stand in for the selected profile that
  // lacks one. The lookup fails and lists what it tried.
  SetEnv({{"AWS_PROFILE", "bare"}});
  auto r = DefaultRegion();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "no cloud region found: tried AWS_REGION, AWS_DEFAULT_REGION, "
            "region of profile \"bare\" in " +
                dir_ + "/.aws/config, instance metadata (disabled)");
}

}  // namespace
}  // namespace ox::cloud
