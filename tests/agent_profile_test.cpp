// The agent with --profiling against the sandbox: every profile type is
// uploaded under the agent's host id and name and read by go tool pprof;
// a stop signal during a CPU capture ends the agent cleanly; malformed
// options are refused with their texts and the agent carries on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "sandbox/sandbox.h"
#include "support/eventually.h"
#include "support/pprof.h"
#include "support/process.h"
#include "support/steady_cluster.h"

namespace ox::testsupport {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kAgent = OX_AGENT_PATH;
constexpr char kToken[] = "tok-91be24c0";
constexpr char kName[] = "ox-rivur-izodida";

class AgentProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster_.Start()); }

  std::unique_ptr<Process> Start(const std::string& profiling) {
    return cluster_.StartAgent({"--profiling=" + profiling});
  }

  std::vector<sandbox::ProfileUpload> Uploads(const std::string& type) {
    std::vector<sandbox::ProfileUpload> out;
    for (auto& up : sb_->Monitoring().Profiles())
      if (up.profile == type) out.push_back(up);
    return out;
  }

  SteadyCluster cluster_{{.agent = kAgent, .token = kToken}};
  sandbox::Sandbox* const sb_ = &cluster_.Sandbox();
};

TEST_F(AgentProfileTest, EveryTypeIsUploadedAndReadable) {
  for (const std::string type :
       {"cpu", "heap", "goroutine", "threadcreate", "block", "mutex"}) {
    SCOPED_TRACE(type);
    auto agent = Start(type + "/2s");
    EXPECT_TRUE(agent->WaitForErr("will send " + type + " profile every 2s"))
        << agent->ErrSoFar();
    ASSERT_TRUE(Eventually([&] { return !Uploads(type).empty(); }, 20s))
        << agent->ErrSoFar();
    agent->Signal(SIGTERM);
    const ProcessResult r = agent->Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("sent " + type + " profile"));
    const auto up = Uploads(type).front();
    EXPECT_EQ(up.host, 12u);
    EXPECT_EQ(up.agent, kName);
    const PprofResult read = Pprof(up.data, {"-raw"});
    EXPECT_EQ(read.exit_code, 0) << read.out;
    if (type == "goroutine") {
      // The agent's own threads are listed by name.
      EXPECT_THAT(read.out, HasSubstr("thread:[ticker]"));
      EXPECT_THAT(read.out, HasSubstr("thread:[signals]"));
    }
  }
}

// SIGTERM while a CPU capture runs: the profiler's timer signal neither
// delays nor disturbs the orderly exit.
TEST_F(AgentProfileTest, StopSignalDuringCpuCaptureExitsClean) {
  auto agent = Start("cpu/30s");
  ASSERT_TRUE(agent->WaitForErr("will send cpu profile every 30s"))
      << agent->ErrSoFar();
  std::this_thread::sleep_for(1500ms);
  agent->Signal(SIGTERM);
  const ProcessResult r = agent->Wait(10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("exiting on terminated"));
}

TEST_F(AgentProfileTest, MalformedOptionsAreLoggedAndTheAgentCarriesOn) {
  struct Case {
    std::string option, text;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30", "prof: bad duration in option 'cpu/30': "},
      {"/30s", "prof: bad profile type in option '/30s'"},
  };
  for (const Case& c : cases) {
    auto agent = Start(c.option);
    EXPECT_TRUE(agent->WaitForErr("[INFO] pid[")) << agent->ErrSoFar();
    EXPECT_TRUE(agent->WaitForErr(c.text)) << agent->ErrSoFar();
    // Still running: it checks in as usual.
    EXPECT_TRUE(Eventually(
        [&] {
          return !sb_->Requests({.path_prefix = "/v2/hosts/12/agents/" +
                                                std::string(kName) +
                                                "/checkin"})
                      .empty();
        },
        20s));
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait().exit_code, 0);
  }
  EXPECT_TRUE(sb_->Monitoring().Profiles().empty());
}

}  // namespace
}  // namespace ox::testsupport
