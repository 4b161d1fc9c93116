/*
 * Tests the profiler from capture to readable result: profiles are taken of known work in this
 * very process and handed to pprof, whose text output is searched for the expected names. The
 * ProfileTest cases run the periodic upload task against a sandboxed service, while the others
 * call the profiler directly. The rates and the CPU profiler are shared by the whole process, so
 * the tests that turn them on also turn them back before they end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/chan.h"
#include "core/contention.h"
#include "core/mutex.h"
#include "core/thread.h"
#include "log/logger.h"
#include "net/transport.h"
#include "profile/profiler.h"
#include "profile/upload.h"
#include "sandbox/sandbox.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/pprof.h"
#include "support/service_sandbox.h"

namespace ox::profile {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kToken[] = "tok-7f3a90d2";
constexpr char kAgent[] = "ox-rivur-izodida";

// `go tool pprof` with the arguments on one profile; it must succeed.
std::string Pprof(const std::string& profile, std::vector<std::string> args) {
  auto r = testsupport::Pprof(profile, std::move(args));
  // A non-fatal check, so the output is still returned and the caller's own checks can show it.
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return r.out;
}

// The first `n` lines of `pprof -top` after its header, flat order.
std::vector<std::string> TopLines(const std::string& top, size_t n) {
  std::vector<std::string> lines;
  std::istringstream in(top);
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    // Tested before the header check below, so the header line itself is not collected.
    if (body && lines.size() < n) lines.push_back(line);
    if (line.find("flat%") != std::string::npos) body = true;
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

using testsupport::LogCapture;

// Gives each test a started service sandbox, a client that uses the same token, and a log capture.
// Members are built in the order declared, so service_ must stay ahead of sb_, which points into
// it.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    client_ = service_.NewClient(kToken);
  }

  LogCapture logs_{log::kInfo};
  testsupport::ServiceSandbox service_{kToken};
  sandbox::Sandbox* const sb_ = &service_.Sandbox();
  std::shared_ptr<api::Client> client_;
};

TEST_F(ProfileTest, MalformedOptionsAreRefusedWithTheirTexts) {
  struct Case {
    std::string option, error;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/30",
       "prof: bad duration in option 'cpu/30': "
       "time: missing unit in duration \"30\""},
      {"/30s", "prof: bad profile type in option '/30s'"},
      {"disk/1m", "prof: bad profile type in option 'disk/1m'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Profile(*client_, 7, kAgent, c.option).Message(), c.error)
        << c.option;
  }
  // A refused option must fail before anything is uploaded.
  EXPECT_TRUE(sb_->Monitoring().Profiles().empty());
}

// Each type's preparation is in force while the task runs and undone when
// it returns.
TEST_F(ProfileTest, SettingsAreRestoredOnTheWayOut) {
  // Starts from off, so that the rate of 4096 seen below can only come from the task, and the
  // final check for 0 shows that it was put back.
  SetMemProfileRate(0);
  struct Case {
    std::string type;
    // Reads the process-wide setting: true while the type's preparation is in force, false before
    // and after.
    std::function<bool()> active;
  } cases[] = {
      {"heap", [] { return MemProfileRate() == 4096; }},
      {"cpu", [] { return CPUProfiling(); }},
      {"block", [] { return contention::block_rate.load() == 10; }},
      {"mutex", [] { return contention::mutex_fraction.load() == 10; }},
  };
  for (const Case& c : cases) {
    Done stop;
    std::thread task([&] {
      // With an interval of an hour the capture does not end by itself within the test; closing
      // stop ends it.
      EXPECT_TRUE(Profile(*client_, 7, kAgent, c.type + "/1h", &stop).Ok());
    });
    // Polled, because the setting is made on the other thread. The check is non-fatal so that the
    // join below is reached; destroying a joinable std::thread would end the process.
    EXPECT_TRUE(testsupport::Eventually(c.active, 10s)) << c.type;
    stop.Close();
    task.join();
    EXPECT_FALSE(c.active()) << c.type;
  }
  EXPECT_EQ(MemProfileRate(), 0);
  EXPECT_EQ(contention::block_rate.load(), 0);
  EXPECT_EQ(contention::mutex_fraction.load(), 0);
}

// Uploads arrive one interval apart under the host id, agent name and
// type; a failed upload is logged and the next capture goes ahead; each
// upload is a profile that pprof reads.
TEST_F(ProfileTest, UploadsEveryIntervalAndCarriesOnAfterAFailure) {
  // The fault applies to one request only, so one upload gets the 503 and those after it go
  // through.
  ASSERT_TRUE(sb_->AddFault({.method = "POST",
                             .path = "/v2/hosts/7/agents/",
                             .status = 503,
                             .times = 1}));
  Done stop;
  std::thread task([&] {
    EXPECT_TRUE(Profile(*client_, 7, kAgent, "threadcreate/300ms", &stop).Ok());
  });
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return sb_->Monitoring().Profiles().size() >= 2; }, 20s));
  stop.Close();
  task.join();

  // Read after the join, when the task can no longer add lines.
  const std::string log = logs_.Text();
  EXPECT_THAT(log, HasSubstr("will send threadcreate profile every 300ms"));
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "\\[WARN\\] pid\\[[0-9]+\\] error sending threadcreate "
                       "profile: HTTP Status Code: 503"));
  EXPECT_THAT(log, HasSubstr("sent threadcreate profile"));
  for (const auto& up : sb_->Monitoring().Profiles()) {
    EXPECT_EQ(up.host, 7u);
    EXPECT_EQ(up.agent, kAgent);
    EXPECT_EQ(up.profile, "threadcreate");
    Pprof(up.data, {"-raw"});
  }
}

// Not inlined, so that it has a frame of its own for pprof to name. Each round depends on the one
// before and the result is returned, which keeps the loop from being optimised away. The clock is
// read once per 10000 rounds, so nearly all the time is spent in this function. The seed must not
// be 0, since the shifts and xors would then stay at 0.
[[gnu::noinline]] uint64_t BurnCpuInKnownFunction(std::chrono::milliseconds d) {
  uint64_t x = 88172645463325252ull;
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 10000; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
  }
  return x;
}

TEST(CpuProfile, NamesTheFunctionThatBurnsCpu) {
  std::string buf;
  ASSERT_TRUE(StartCPUProfile(&buf).Ok());
  std::string second;
  // Only one CPU profile can run; the refused start must leave the first one running, as the
  // checks below rely on its samples.
  EXPECT_EQ(StartCPUProfile(&second).Message(), "cpu profiling already in use");
  // At 100 ticks per second of CPU time, 1.5 s of work gives about 150 samples, enough to bring
  // the function into the top three lines.
  volatile uint64_t sink = BurnCpuInKnownFunction(1500ms);
  (void)sink;
  // The buffer is filled by this call, so it has to come before the check that buf is not empty.
  StopCPUProfile();
  ASSERT_FALSE(buf.empty());
  const std::string top = Pprof(buf, {"-top"});
  EXPECT_THAT(Joined(TopLines(top, 3)), HasSubstr("BurnCpuInKnownFunction"))
      << top;
  EXPECT_THAT(top, HasSubstr("Type: cpu"));
}

// A stop signal while the CPU profiler runs: the signal thread takes it and
// the profiler's signal does not get in the way of blocked waits.
TEST(CpuProfile, StopSignalDuringCaptureIsTakenAsUsual) {
  std::string buf;
  ASSERT_TRUE(StartCPUProfile(&buf).Ok());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  // Blocked before the two threads start, as they inherit the mask. sigwait needs the signal
  // blocked, and an unblocked SIGUSR1 would by default end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    EXPECT_EQ(sig, SIGUSR1);
  });
  Done done;
  // The profiling timer counts CPU time, so something has to burn it while the waiter sits
  // blocked.
  std::thread burner([&] {
    while (!done.WaitFor(1ms)) BurnCpuInKnownFunction(5ms);
  });
  std::this_thread::sleep_for(300ms);
  // Sent to the process; if the waiter is not in sigwait yet, the signal stays pending until it
  // is.
  kill(getpid(), SIGUSR1);
  waiter.join();
  done.Close();
  burner.join();
  StopCPUProfile();
  // By now the waiter has taken the signal, so unblocking does not deliver a pending one.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  Pprof(buf, {"-raw"});
}

// Where AllocateKnownAmount keeps its blocks, so that they are still live when the heap profile is
// written. It does not own the vector, which is a local of the test, and is set back to null at
// the end.
std::vector<std::unique_ptr<char[]>>* g_kept = nullptr;

// Allocates exactly total bytes when total is a multiple of each, and rounds up to a whole block
// otherwise; each must not be 0, or the loop never ends.
[[gnu::noinline]] void AllocateKnownAmount(size_t total, size_t each) {
  for (size_t done = 0; done < total; done += each)
    g_kept->push_back(std::unique_ptr<char[]>(new char[each]));
}

TEST(HeapProfile, ShowsAKnownAllocationWithinTheSamplingError) {
  std::vector<std::unique_ptr<char[]>> kept;
  // Room for more than the 16 MiB / 1024 = 16384 blocks, so the vector does not regrow during the
  // measurement and add its own memory to the function's figure.
  kept.reserve(20000);
  g_kept = &kept;
  const int old = SetMemProfileRate(4096);
  constexpr size_t kTotal = 16 << 20;
  AllocateKnownAmount(kTotal, 1024);
  // Written while sampling goes on, as the profiling task does.
  std::string buf;
  ASSERT_TRUE(WriteNamedProfile("heap", buf).Ok());
  SetMemProfileRate(old);
  const std::string top =
      Pprof(buf, {"-top", "-sample_index=inuse_space", "-unit=byte",
                  "-focus=AllocateKnownAmount"});
  // "flat flat% sum% cum cum%": the function's own bytes.
  bool found = false;
  for (const std::string& line : TopLines(top, 5)) {
    if (line.find("AllocateKnownAmount") == std::string::npos) continue;
    std::istringstream in(line);
    std::string flat, flat_pct, sum_pct, cum;
    in >> flat >> flat_pct >> sum_pct >> cum;
    // The comparison uses the cumulative column, which includes memory charged to the functions
    // called from this one. stod stops at the unit, so "16777216B" reads as 16777216.
    const double bytes = std::stod(cum);
    // At one sample per 4096 bytes, 16 MiB gives samples in the thousands, so the chance error is
    // a few percent at most and fits within the 10 %.
    EXPECT_NEAR(bytes, double(kTotal), 0.1 * kTotal) << top;
    found = true;
  }
  EXPECT_TRUE(found) << top;
  g_kept = nullptr;
}

TEST(ThreadProfiles, ListEveryThreadByNameAndWhoStartedIt) {
  // running tells the test that the new thread has started; stop keeps it alive until both
  // profiles are taken.
  Done stop, running;
  std::thread t = StartThread("probe-waiter", [&] {
    running.Close();
    stop.Wait();
  });
  running.Wait();
  // The thread may still be on its way into the wait: ask again until its
  // stack shows it waiting.
  std::string threads, trace;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        // WriteNamedProfile appends, so a retry must not leave the previous profile in front of
        // the new one.
        threads.clear();
        if (!WriteNamedProfile("goroutine", threads).Ok()) return false;
        trace = Pprof(threads, {"-traces", "-tagfocus=thread=probe-waiter"});
        return trace.find("ox::Done::Wait") != std::string::npos;
      },
      10s))
      << trace;
  std::string creations;
  ASSERT_TRUE(WriteNamedProfile("threadcreate", creations).Ok());
  stop.Close();
  t.join();

  // Every thread is listed, by name.
  EXPECT_THAT(Pprof(threads, {"-raw"}), HasSubstr("thread:[probe-waiter]"));
  EXPECT_THAT(Pprof(creations, {"-traces", "-tagfocus=thread=probe-waiter"}),
              HasSubstr("ListEveryThreadByNameAndWhoStartedIt"));
}

// Sleeps while holding the lock, so the other threads pile up on it. Four threads with 2000 rounds
// each make 8000 acquisitions; at one in ten, even a modest share of contended ones leaves many
// records.
[[gnu::noinline]] void ContendOnMutex(Mutex& mu) {
  for (int j = 0; j < 2000; ++j) {
    MutexLock lock(mu);
    std::this_thread::sleep_for(10us);
  }
}

void ContendFromThreads() {
  Mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ContendOnMutex(mu); });
  for (auto& t : ts) t.join();
}

[[gnu::noinline]] void WaitOnChannel() {
  auto ch = MakeChan<int>(1);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ch->Send(1);
  });
  // The channel is still empty, so this blocks for about 50 ms, far above the 10 ns rate from
  // which every wait is recorded.
  ch->Recv();
  t.join();
}

TEST(ContentionProfiles, RecordWaitsAndContendedLocks) {
  SetBlockProfileRate(10);
  SetMutexProfileFraction(10);
  WaitOnChannel();
  ContendFromThreads();
  // Recording stops before the profiles are written; the stacks gathered so far are kept, as
  // turning a rate off does not clear its table.
  SetBlockProfileRate(0);
  SetMutexProfileFraction(0);
  std::string block, mutex;
  ASSERT_TRUE(WriteNamedProfile("block", block).Ok());
  ASSERT_TRUE(WriteNamedProfile("mutex", mutex).Ok());
  EXPECT_THAT(Pprof(block, {"-traces"}), HasSubstr("WaitOnChannel"));
  EXPECT_THAT(Pprof(mutex, {"-traces"}), HasSubstr("ContendOnMutex"));
}

}  // namespace
}  // namespace ox::profile
