/*
 * Checks task statuses, check-in contents, log lines and the check-in schedule against a sandboxed
 * monitoring service that records what it receives. Most tests drive a Checkin from the fixture
 * and read the outcome back from its table, the sandbox or the captured log. The schedule tests
 * run SendLoop on a thread of its own and step a fake clock one tick at a time through LoopRun.
 * Where Setup gets no clock, stamps come from the real one, so those tests bracket them between
 * two readings of Now.
 */
#include "runtime/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ident.h"
#include "core/mutex.h"
#include "log/logger.h"
#include "net/transport.h"
#include "sandbox/sandbox.h"
#include "support/log_capture.h"
#include "support/service_sandbox.h"

namespace ox::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Both values are also written out inside expected texts and in the seed string of the schedule
// test, so a change here has to be made there too.
constexpr char kToken[] = "tok-c4e1b07a";
constexpr char kAgent[] = "ox-rivur-izodida";
// A real-time bound for things that must happen; only a fault reaches it.
constexpr auto kWait = 10s;

using testsupport::LogCapture;

// Members are destroyed in reverse order, so the client goes before the Checkin that holds a bare
// pointer to it. A thread that sends must therefore be joined inside the test body.
class CheckinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so tests can use client_ without
    // checking it.
    ASSERT_TRUE(service_.Start());
    client_ = service_.NewClient(kToken);
  }

  // Maps each task name to its status and event. The time stamp is left out so that whole tables
  // can be compared with fixed values. Each call takes a new snapshot.
  std::map<std::string, std::pair<std::string, std::string>> TaskTable() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& t : checkin_.Tasks()) out[t.name] = {t.status, t.event};
    return out;
  }

  // Declared first: the check-in may use it until TearDown.
  FakeClock clock_;
  Checkin checkin_;  // stamps through clock_ once set up with it
  // Captures from INFO up, which keeps the debug line of StartWithTimeout out of the exact log
  // lists expected below.
  LogCapture logs_{log::kInfo};
  testsupport::ServiceSandbox service_{kToken};
  // Has to follow service_, because its initializer calls into that member.
  sandbox::Sandbox* const sb_ = &service_.Sandbox();
  std::shared_ptr<api::Client> client_;
};

// Update works without Setup, so this test needs no client. The empty list stands for a task with
// no entry at all, and the list holding "" for an entry with an empty status; both end as
// "ExitedOK".
TEST_F(CheckinTest, ExitIsStoredByThePreviousStatus) {
  struct Case {
    std::vector<std::string> before;  // reported in this order
    std::string stored;
  };
  const Case cases[] = {
      {{}, "ExitedOK"},
      {{""}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},
      {{"ExitedOK"}, "ExitedOK"},
      {{"Warn"}, "ExitedWarn"},
      {{"ExitedWarn"}, "ExitedWarn"},
      {{"Error"}, "Exited"},
      {{"Error", "Exited"}, "Exited"},  // stored "Exited" before
      {{"Warn", "OK"}, "ExitedOK"},     // only the latest report counts
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.before));
    // A fresh name per case keeps the entry of one case from serving as the previous status of the
    // next.
    const std::string task = "task" + std::to_string(n++);
    for (const auto& status : c.before)
      checkin_.Update(task, status, "earlier");
    EXPECT_EQ(checkin_.Update(task, "Exited", ""), c.stored);
    // The earlier reports carried the event "earlier"; the exit must have replaced it with an
    // empty one.
    EXPECT_EQ(TaskTable()[task], std::make_pair(c.stored, std::string()));
  }
}

// Covers each report a State can make, alone and in sequence, as seen in the owner's table.
TEST_F(CheckinTest, StatesReportThroughTheTable) {
  const Ts before = Now();
  auto warned = checkin_.StartWithTimeout("warned", 0s);
  auto failed = checkin_.StartWithTimeout("failed", 0s);
  auto quick = checkin_.StartWithTimeout("quick", 0s);
  auto busy = checkin_.StartWithTimeout("busy", 0s);
  auto fine = checkin_.StartWithTimeout("fine", 0s);
  EXPECT_EQ(fine->Name(), "fine");
  EXPECT_EQ(TaskTable()["busy"],
            std::make_pair(std::string("Started"), std::string()));
  // Expected results follow from the last report before the exit: "warned" ends as "ExitedWarn",
  // "failed" as "Exited", and "quick", which only started, as "ExitedOK". "busy" and "fine" do not
  // exit and keep their latest report.
  warned->Warn("slow");
  warned->Exit();
  failed->Error("boom");
  failed->Exit();
  quick->Exit();
  busy->Error("no answer");
  busy->Warn("retrying");
  fine->Warn("slow");
  fine->Ok();

  using P = std::pair<std::string, std::string>;
  // Compares the whole table, so a stray entry would fail too. "fine" shows that Ok clears the
  // text "slow" left by its warning.
  EXPECT_EQ(TaskTable(), (std::map<std::string, P>{
                             {"busy", {"Warn", "retrying"}},
                             {"failed", {"Exited", ""}},
                             {"fine", {"OK", ""}},
                             {"quick", {"ExitedOK", ""}},
                             {"warned", {"ExitedWarn", ""}},
                         }));
  for (const auto& t : checkin_.Tasks()) {
    EXPECT_GE(t.ts, before);
    EXPECT_LE(t.ts, Now());
  }

  // A new start under a used name begins a fresh entry and state.
  auto again = checkin_.StartWithTimeout("quick", 0s);
  EXPECT_EQ(TaskTable()["quick"].first, "Started");
  again->Ok();
  EXPECT_EQ(TaskTable()["quick"].first, "OK");
}

// Both runs report Ok last, yet only the normal one may end as "ExitedOK". For "failing" to be
// stored as "Exited", the guard must put another status, such as "Error", in the table before its
// exit while the exception unwinds.
TEST_F(CheckinTest, ExitGuardReportsEveryWayOut) {
  auto task = [this](const char* name, bool fail) {
    auto state = checkin_.StartWithTimeout(name, 0s);
    ExitGuard exit(state);
    state->Ok();
    if (fail) throw std::runtime_error("lost the cluster");
  };
  task("ending", false);
  EXPECT_THROW(task("failing", true), std::runtime_error);
  EXPECT_EQ(TaskTable()["ending"].first, "ExitedOK");
  EXPECT_EQ(TaskTable()["failing"].first, "Exited");
}

// Uses plain TEST with a Checkin of its own, so no sandbox is started. The expected text is built
// from the rejected status and the task's name.
TEST(CheckinDeathTest, ReportingAfterExitEndsTheProcess) {
  // This style runs the statement in a freshly started copy of the test program instead of
  // continuing in a forked one, which matters when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Checkin checkin;
        auto state = checkin.StartWithTimeout("late", 0s);
        state->Exit();
        state->Ok();
      },
      ::testing::ExitedWithCode(125), "checkin OK for exited late");
}

TEST_F(CheckinTest, SendPostsTheAgentStatusWithEveryTask) {
  const Ts before = Now();
  checkin_.Setup(kAgent, "1.0.0",
                 "1.0.0 0123456789abcdef0123456789abcdef01234567", *client_);
  auto monitor = checkin_.StartWithTimeout("MonitorDocumentDBCluster", 0s);
  monitor->Warn("describe failed");
  // A task may also report through Update without having a State; it has to appear in the check-in
  // all the same.
  checkin_.Update("SendEvents", "Started", "");
  // The State is dropped at the end of this statement, but the entry stays and is still posted.
  checkin_.StartWithTimeout("TagSyncer", 0s)->Exit();
  checkin_.Send(42);
  const Ts after = Now();

  auto checkins = sb_->Monitoring().CheckIns();
  ASSERT_EQ(checkins.size(), 1u);
  EXPECT_EQ(checkins[0].host, 42u);
  EXPECT_EQ(checkins[0].agent, kAgent);
  const sandbox::Json& s = checkins[0].status;
  // The Checkin runs inside the test process, so its own process id is the expected one.
  EXPECT_EQ(s.value("pid", int64_t{0}), int64_t{::getpid()});
  EXPECT_EQ(s.value("version", ""), "1.0.0");
  EXPECT_EQ(s.value("sha", ""), "0123456789abcdef0123456789abcdef01234567");
  const auto started = s.value("started", Ts{0});
  // Stamps are whole seconds and the test may take less than one, so the comparisons allow
  // equality.
  EXPECT_GE(started, before);
  EXPECT_GE(s.value("ts", Ts{0}), started);
  EXPECT_LE(s.value("ts", Ts{0}), after);

  std::map<std::string, std::pair<std::string, std::string>> tasks;
  ASSERT_TRUE(s["tasks"].is_array()) << s.dump();
  for (const auto& t : s["tasks"]) {
    tasks[t.value("name", "")] = {t.value("status", ""), t.value("event", "")};
    EXPECT_GE(t.value("ts", Ts{0}), before);
    EXPECT_LE(t.value("ts", Ts{0}), after);
  }
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(tasks,
            (std::map<std::string, P>{
                {"MonitorDocumentDBCluster", {"Warn", "describe failed"}},
                {"SendEvents", {"Started", ""}},
                {"TagSyncer", {"ExitedOK", ""}},
            }));
  EXPECT_THAT(logs_.Texts(), ElementsAre("checkin OK"));
}

// Setup is called again for each case and overwrites the revision of the case before, so one
// Checkin serves them all.
TEST_F(CheckinTest, ShaIsTheBuildDescriptionsLastWord) {
  struct Case {
    std::string build, sha;
  };
  const Case cases[] = {
      {"1.0.0 (go1.21) 4f2a9c1e", "4f2a9c1e"},
      {"4f2a9c1e", ""},   // no blank
      {" 4f2a9c1e", ""},  // the only blank is the first character
      {"1.0.0 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    checkin_.Setup(kAgent, "1.0.0", c.build, *client_);
    checkin_.Send(7);
    auto checkins = sb_->Monitoring().CheckIns();
    ASSERT_FALSE(checkins.empty());
    // The default "<absent>" tells a missing field from an empty one: an unknown revision has to
    // be sent as "".
    EXPECT_EQ(checkins.back().status.value("sha", "<absent>"), c.sha);
  }
}

// A 500 comes back as an error in the reply and is logged as a warning. A 201 is no error but is
// not 200 either, so it takes the INFO branch, where the code is followed by a status text that
// repeats it.
TEST_F(CheckinTest, SendLogsItsOutcome) {
  struct Case {
    int status;  // of the service's answer; 0 for the normal one
    std::string level, text;
  };
  const Case cases[] = {
      {0, "INFO", "checkin OK"},
      {500, "WARN",
       "checkin failed: HTTP Status Code: 500 Internal Server Error"},
      {201, "INFO", "checkin failed with http status 201 201 Created"},
  };
  checkin_.Setup(kAgent, "1.0.0", "1.0.0 abc", *client_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Removes the fault of the case before, which would otherwise also answer this one.
    sb_->ClearFaults();
    if (c.status != 0) {
      // The 9 in the path is the host id passed to Send below; the two must match for the fault to
      // apply.
      ASSERT_TRUE(sb_->AddFault({.method = "POST",
                                 .path = "/v2/hosts/9/agents/",
                                 .status = c.status}));
    }
    logs_.Clear();
    checkin_.Send(9);
    auto lines = logs_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    // Only the beginning is compared, since an error text may go on after the status.
    EXPECT_THAT(lines[0].text, StartsWith(c.text));
  }
  // A failed check-in is not retried.
  EXPECT_EQ(sb_->Requests().size(), 3u);
}

// In read-only mode nothing reaches the service, yet the reply must lead Send to its success
// branch.
TEST_F(CheckinTest, DryRunChecksInWithoutTheService) {
  client_->SetReadOnly(true);
  checkin_.Setup(kAgent, "1.0.0", "1.0.0 abc", *client_);
  checkin_.Send(5);
  EXPECT_THAT(logs_.Texts(), ElementsAre("checkin OK"));
  EXPECT_TRUE(sb_->Requests().empty());
}

// Runs SendLoop on a fake clock, one tick per call of Tick, and records the
// tick times that brought a check-in.
class LoopRun {
 public:
  LoopRun(Checkin& checkin, std::string token, uint64_t host,
          sandbox::Sandbox& sb)
      : sb_(sb) {
    // The token is captured by value because SendLoop takes only a view of it and runs on after
    // the constructor has returned.
    thread_ = std::thread([this, &checkin, token, host] {
      checkin.SendLoop(token, host, ticks_, clock_);
    });
    // Waits until the loop sleeps for its first tick, so that Tick starts from a known state.
    EXPECT_TRUE(clock_.AwaitSleepers(1, kWait));
  }
  // Closing the channel is what makes SendLoop return, so it has to come before the join, which
  // would otherwise not end.
  ~LoopRun() {
    ticks_->Close();
    thread_.join();
  }

  // Moves the clock on by `step`, delivers a tick for the new time and
  // returns once the loop has dealt with it. True when it checked in.
  bool Tick(std::chrono::seconds step = 1s) {
    const size_t before = sb_.Monitoring().CheckIns().size();
    // The clock moves before the tick is sent: the loop compares the tick's time with its schedule
    // but plans the next check-in from the clock, and the two must agree.
    clock_.Advance(step);
    ticks_->Send(clock_.Now());
    // The loop takes the tick after it stopped sleeping, so once the queue
    // is empty, its next sleep means it is done with the tick.
    const auto give_up = std::chrono::steady_clock::now() + kWait;
    while (ticks_->size() > 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(50us);
    }
    EXPECT_TRUE(clock_.AwaitSleepers(1, kWait));
    // A check-in is recognised by the sandbox's count having grown, so only one LoopRun at a time
    // may use a sandbox.
    const bool sent = sb_.Monitoring().CheckIns().size() > before;
    if (sent) checkins.push_back(Seconds());
    return sent;
  }

  // Rounds down to whole seconds as the Checkin does, so the recorded times can be compared with
  // scheduled ones.
  Ts Seconds() const {
    return static_cast<Ts>(
        std::chrono::floor<std::chrono::seconds>(clock_.Now())
            .time_since_epoch()
            .count());
  }

  std::vector<Ts> checkins;

 private:
  sandbox::Sandbox& sb_;
  FakeClock clock_;  // starts at 2023-11-14 22:13:20 UTC
  std::shared_ptr<Chan<TickTime>> ticks_ = MakeChan<TickTime>(1);
  std::thread thread_;
};

constexpr Ts kStart = 1'700'000'000;    // FakeClock's start, 22:13:20
constexpr Ts kMinute1 = 1'700'000'040;  // 22:14:00

// Follows the loop through three full minutes, with one tick left out on purpose. Setup gets no
// clock here, so only the schedule runs on the fake clock.
TEST_F(CheckinTest, SendLoopChecksInOncePerMinuteAtItsSecond) {
  // SendLoop logs the time of its next check-in only at debug level, and those lines are read at
  // the end.
  log::SetLevel(log::kDebug);
  checkin_.Setup(kAgent, "1.0.0", "1.0.0 abc", *client_);
  // Repeats the seed computation of SendLoop, "token:host" cut to 32 bits. If one changes, the
  // other has to follow.
  const auto seed = static_cast<uint32_t>(IDFromString("tok-c4e1b07a:42"));
  std::vector<Ts> due;
  for (Ts m = kMinute1; m < kMinute1 + 3 * 60; m += 60) {
    due.push_back(RandomlyWithinNext(m, 60, seed));
  }
  // The second check-in is scheduled on a tick that the loop misses; its
  // next tick must still fall in the same minute.
  ASSERT_LT(due[1] % 60, 59u);

  LoopRun run(checkin_, kToken, 42, *sb_);
  // This tick falls on 1'700'000'001, which rounds up to kMinute1, so the next check-in is planned
  // for due[0].
  EXPECT_TRUE(run.Tick());  // the first tick checks in at once
  // Up to the last second before the fourth minute.
  while (run.Seconds() + 1 < kMinute1 + 3 * 60) {
    // When the next second would be due[1], the clock jumps two seconds, so the loop first sees a
    // tick at due[1] + 1 and has to check in then.
    run.Tick(run.Seconds() + 1 == due[1] ? 2s : 1s);
  }
  EXPECT_THAT(run.checkins,
              ElementsAre(kStart + 1, due[0], due[1] + 1, due[2]));

  std::vector<std::string> debug;
  for (const auto& l : logs_.Lines()) {
    if (l.level == "DEBUG") debug.push_back(l.text);
  }
  // One line per check-in. The first was written after the immediate check-in and therefore names
  // due[0].
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_EQ(debug[0], fmt::format("\tCheckin done! Go again at "
                                  "2023-11-14 22:14:{:02} +0000 UTC",
                                  due[0] - kMinute1));
}

TEST_F(CheckinTest, AgentsCheckInAtTheirOwnSeconds) {
  checkin_.Setup(kAgent, "1.0.0", "1.0.0 abc", *client_);
  // The seconds of the minute of four check-ins after the first.
  auto seconds = [&](const std::string& token, uint64_t host) {
    // Each run has a fresh clock with the same start, so the runs cover the same minutes and
    // differ only in token or host.
    LoopRun run(checkin_, token, host, *sb_);
    // The time limit ends the run if check-ins stop coming. The fifth is due by kStart + 279, well
    // inside the 360 seconds.
    while (run.checkins.size() < 5 && run.Seconds() < kStart + 6 * 60) {
      run.Tick();
    }
    std::vector<Ts> out;
    // Skips the first check-in, which comes with the first tick whatever the seed is.
    for (size_t i = 1; i < run.checkins.size(); ++i) {
      out.push_back(run.checkins[i] % 60);
    }
    EXPECT_EQ(out.size(), 4u);
    return out;
  };
  const auto a = seconds("tok-a", 42);
  const auto b = seconds("tok-b", 42);
  const auto c = seconds("tok-a", 43);
  // Whole lists are compared, so two agents may share a second in some minute. Changing either the
  // token or the host alone must change the list.
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  // One agent's second moves from minute to minute.
  EXPECT_FALSE(
      std::all_of(a.begin(), a.end(), [&](Ts s) { return s == a[0]; }));
}

// Runs without Setup: the event calls take their client as an argument, and the stamps come from
// the real clock.
TEST_F(CheckinTest, AgentEventsArePostedAndLogged) {
  const Ts before = Now();
  checkin_.SendStartupEvent(*client_, 42, kAgent, "1.0.0");
  checkin_.SendShutdownEvent(
      *client_, 42, "ox-rivur-izodida version 1.0.0 exiting on terminated");
  const Ts after = Now();

  auto events = sb_->Monitoring().Events();
  ASSERT_EQ(events.size(), 2u);
  const std::pair<std::string, std::string> want[] = {
      {"Agent Startup", "ox-rivur-izodida starting version 1.0.0"},
      {"Agent Shutdown",
       "ox-rivur-izodida version 1.0.0 exiting on terminated"}};
  for (size_t i = 0; i < 2; ++i) {
    const sandbox::Json& ev = events[i];
    SCOPED_TRACE(ev.dump());
    EXPECT_EQ(ev.value("type", ""), want[i].first);
    EXPECT_EQ(ev.value("message", ""), want[i].second);
    EXPECT_EQ(ev.value("host", uint64_t{0}), 42u);
    EXPECT_EQ(ev.value("level", ""), "info");
    // Checkin does not pass a group; the value comes from NewEvent.
    EXPECT_EQ(ev.value("group", ""), "system");
    EXPECT_THAT(ev.value("uuid", ""), MatchesRegex("[0-9a-f]{32}"));
    EXPECT_GE(ev.value("start", Ts{0}), before);
    EXPECT_LE(ev.value("start", Ts{0}), after);
  }
  EXPECT_NE(events[0].value("uuid", ""), events[1].value("uuid", ""));
  // A shutdown event that was posted leaves only the line written before the attempt; success adds
  // none.
  EXPECT_THAT(logs_.Texts(), ElementsAre("sent agent startup event to API",
                                         "sending shutdown event"));
}

// Every stamp comes from the clock given to Setup: the start, each task's
// report, each check-in and the agent events.
TEST_F(CheckinTest, StampsComeFromTheSetUpClock) {
  FakeClock& clock = clock_;  // 1'700'000'000
  // Setup reads the clock at 1'700'000'000. The advances then put the first task at +10, the
  // second at +30, the check-in at +60 and both events at +100.
  checkin_.Setup(kAgent, "1.0.0", "1.0.0 abc", *client_, clock);
  clock.Advance(10s);
  auto state = checkin_.StartWithTimeout("MonitorDocumentDBCluster", 0s);
  clock.Advance(20s);
  checkin_.StartWithTimeout("TagSyncer", 0s);
  clock.Advance(30s);
  checkin_.Send(42);
  clock.Advance(40s);
  checkin_.SendStartupEvent(*client_, 42, kAgent, "1.0.0");
  clock.Advance(500ms);  // the same second
  checkin_.SendShutdownEvent(*client_, 42, "bye");
  // Reported after the check-in, so the posted entry still carries +10 while the table moves on to
  // +100.
  state->Ok();

  auto checkins = sb_->Monitoring().CheckIns();
  ASSERT_EQ(checkins.size(), 1u);
  const sandbox::Json& s = checkins[0].status;
  // The start time stays at the Setup reading, while the check-in time is renewed by Send.
  EXPECT_EQ(s.value("started", Ts{0}), 1'700'000'000u);
  EXPECT_EQ(s.value("ts", Ts{0}), 1'700'000'060u);
  std::map<std::string, Ts> stamps;
  for (const auto& t : s["tasks"]) {
    stamps[t.value("name", "")] = t.value("ts", Ts{0});
  }
  EXPECT_EQ(stamps, (std::map<std::string, Ts>{
                        {"MonitorDocumentDBCluster", 1'700'000'010u},
                        {"TagSyncer", 1'700'000'030u},
                    }));
  auto events = sb_->Monitoring().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value("start", Ts{0}), 1'700'000'100u);
  EXPECT_EQ(events[1].value("start", Ts{0}), 1'700'000'100u);
  for (const auto& t : checkin_.Tasks()) {
    if (t.name == "MonitorDocumentDBCluster") {
      EXPECT_EQ(t.ts, 1'700'000'100u);
    }
  }
}

// The startup event logs one line on failure and leaves the error out; the shutdown event logs its
// attempt and then the failure with the error. That makes three lines for two events.
TEST_F(CheckinTest, FailedAgentEventsAreLoggedOnce) {
  ASSERT_TRUE(
      sb_->AddFault({.method = "POST", .path = "/v2/events", .status = 503}));
  checkin_.SendStartupEvent(*client_, 42, kAgent, "1.0.0");
  checkin_.SendShutdownEvent(*client_, 42, "bye");
  auto texts = logs_.Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "could not send agent startup event to API");
  EXPECT_EQ(texts[1], "sending shutdown event");
  EXPECT_THAT(texts[2], StartsWith("could not send shutdown event: HTTP "
                                   "Status Code: 503 Service Unavailable"));
  // Two events, two requests: a failed post is not repeated.
  EXPECT_EQ(sb_->Requests().size(), 2u);
}

// Tasks report while check-ins copy the table.
TEST_F(CheckinTest, TasksReportWhileCheckInsRun) {
  // Read-only mode keeps requests out of the test, which is about the locking between reports and
  // copies.
  client_->SetReadOnly(true);
  checkin_.Setup(kAgent, "1.0.0", "1.0.0 abc", *client_);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([this, i] {
      auto state = checkin_.StartWithTimeout("task" + std::to_string(i), 0s);
      ExitGuard exit(state);
      // The last round has k = 199, which is odd, so each task ends on a warning and its guard's
      // exit is stored as "ExitedWarn".
      for (int k = 0; k < 200; ++k) {
        if (k % 2 == 0) {
          state->Ok();
        } else {
          state->Warn("slow");
        }
      }
    });
  }
  for (int k = 0; k < 20; ++k) checkin_.Send(1);
  // The tasks use the fixture through this, so they have to end before it is destroyed, and before
  // the final statuses can be read.
  for (auto& t : tasks) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(TaskTable()["task" + std::to_string(i)].first, "ExitedWarn");
  }
  // Twenty check-ins give twenty lines: task reports log nothing, and task starts log only at
  // debug level.
  EXPECT_EQ(logs_.Texts().size(), 20u);
}

}  // namespace
}  // namespace ox::runtime
