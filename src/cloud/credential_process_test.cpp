// The credential_process runner against a script in a temporary folder.
// Every secret the script prints contains "s3cr3t"; no error text may show
// one.
#include "cloud/credential_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/gotext.h"
#include "support/temp_dir.h"

namespace ox::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test its own shell script, written anew in SetUp, whose first argument picks one
// behaviour: a good answer, a faulty one, exit status 3, endless output or a five-second sleep.
// The tests build a command from cmd_ plus arguments and look only at what ProcessCredentials
// returns.
class CredentialProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A blank in the path: the quoted path must stay one word.
    const std::string script = dir_ + "/bin dir/creds.sh";
    std::filesystem::create_directories(dir_ + "/bin dir");
    std::ofstream(script)
        << "#!/bin/sh\n"
           "case \"$1\" in\n"
           "  ok) printf '{\"Version\": 1, \"AccessKeyId\": \"%s\", "
           "\"SecretAccessKey\": \"proc-s3cr3t\", \"SessionToken\": "
           "\"proc-token-s3cr3t\", \"Expiration\": \"2100-01-02T03:04:05Z\"}' "
           "\"$2\" ;;\n"
           "  fail) echo '{\"SecretAccessKey\": \"leak-s3cr3t\"}'; "
           "echo stderr-s3cr3t >&2; exit 3 ;;\n"
           "  garbage) echo 'not json s3cr3t' ;;\n"
           "  v2) echo '{\"Version\": 2, \"AccessKeyId\": \"A\", "
           "\"SecretAccessKey\": \"v2-s3cr3t\"}' ;;\n"
           "  noversion) echo '{\"AccessKeyId\": \"A\", "
           "\"SecretAccessKey\": \"nv-s3cr3t\"}' ;;\n"
           "  nokey) echo '{\"Version\": 1, \"SecretAccessKey\": "
           "\"nk-s3cr3t\"}' ;;\n"
           "  badtime) echo '{\"Version\": 1, \"AccessKeyId\": \"A\", "
           "\"SecretAccessKey\": \"bt-s3cr3t\", \"Expiration\": \"soon\"}' ;;\n"
           "  flood) yes s3cr3t ;;\n"
           "  slow) sleep 5 ;;\n"
           "esac\n";
    ::chmod(script.c_str(), 0700);
    // The double quotes are part of the command text, so that splitting keeps "bin dir" together;
    // tests append their arguments after the closing quote.
    cmd_ = "\"" + script + "\"";
  }

  // Must stay declared before dir_, whose initializer calls tmp_.Path(): members are initialized
  // in declaration order.
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  std::string cmd_;  // the script's path, quoted
};

// Run without a shell: the quoted path with its blank is one word, and the
// single-quoted argument arrives as written.
TEST_F(CredentialProcessTest, ReadsTheAnswerOfAProgramRunWithoutAShell) {
  // The script prints its second argument as the key ID. A shell would have replaced $HOME in an
  // expansion of that text, so getting it back unchanged shows how the word travelled.
  auto r = ProcessCredentials(cmd_ + " ok 'AK ID $HOME'", "ok", 60s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->access_key_id, "AK ID $HOME");
  EXPECT_EQ(r->secret_access_key, "proc-s3cr3t");
  EXPECT_EQ(r->session_token, "proc-token-s3cr3t");
  EXPECT_EQ(r->source, "process");
  ASSERT_TRUE(r->expiration);
  EXPECT_EQ(gotext::FormatRFC3339(*r->expiration), "2100-01-02T03:04:05Z");
}

TEST_F(CredentialProcessTest, FailuresNameTheProfileNeverTheOutput) {
  struct Case {
    const char* profile;
    std::string args;
    std::string error;
  };
  // Expected texts are matched as substrings; the first row also pins the prefix that names the
  // profile.
  const Case cases[] = {
      {"fail", " fail",
       "credential_process of profile \"fail\": exited with status 3"},
      {"garbage", " garbage", "the output is not a JSON object"},
      {"v2", " v2", "the output's Version is not 1"},
      {"noversion", " noversion", "the output's Version is not 1"},
      {"nokey", " nokey", "the output lacks AccessKeyId or SecretAccessKey"},
      {"badtime", " badtime",
       "the output's Expiration is not an RFC 3339 time"},
      {"flood", " flood", "its output exceeds 65536 bytes"},
      {"slow", " slow", "did not finish within 300ms"},
      {"unbalanced", " 'ok", "no closing quotation"},
      {"empty", "", "empty command"},
      {"absent", "", "cannot run \"/nonexistent/helper\": no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    std::string command = cmd_ + c.args;
    // Two blanks instead of no text at all: a command that splits into zero words must be refused
    // too.
    if (std::string_view(c.profile) == "empty") command = "  ";
    if (std::string_view(c.profile) == "absent")
      command = "/nonexistent/helper";
    const auto start = std::chrono::steady_clock::now();
    auto r = ProcessCredentials(command, c.profile, 300ms);
    // The slow script sleeps 5 s and the flood never ends by itself, so staying under 3 s shows
    // that the runner stopped them instead of waiting. The gap above the 300ms limit leaves room
    // for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Must be fatal, because the lines below read r.error().
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("s3cr3t")));
  }
}

}  // namespace
}  // namespace ox::cloud
