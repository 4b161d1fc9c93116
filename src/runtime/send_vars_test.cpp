/*
 * Runs the real sender on its own thread, on a real ticker driven by a fake clock, and checks when
 * uploads happen, what they carry and how the sender treats its health state and subscription.
 * Thin wrappers forward to the real ticker and write to one journal shared with the fake health
 * state, so the order across both can be compared. A test starts the sender, queues batches, steps
 * the clock and then waits for recorded uploads or journal entries, since the sender works
 * concurrently. Teardown stops the ticker, which ends the sender, and joins the thread.
 */
#include "runtime/send_vars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "log/logger.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/reply_script.h"

namespace ox::runtime {
namespace {

using namespace std::chrono_literals;
using Vars = api::StringMap;

// A real-time bound for things that must happen; only a fault reaches it.
constexpr auto kWait = 10s;

const TickTime kBase = FakeClock::kDefaultStart;

using testsupport::Eventually;
using testsupport::LogCapture;

// What the sender did to its health state and its subscription, in order:
// "Start <name>", "Subscribe <name>", "SetPeriod <p> <h>", "Ok",
// "Error <text>", "Unsubscribe", "Exit".
class Journal {
 public:
  // Called on the sender's thread while the test thread reads, hence the lock.
  void Add(std::string event) {
    MutexLock lock(mu_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so a test can compare it while the sender goes on adding events.
  std::vector<std::string> Events() const {
    MutexLock lock(mu_);
    return events_;
  }
  // Matching by prefix lets "SetPeriod" count every reschedule and "SetPeriod 300 295" just those
  // with these arguments.
  int Count(std::string_view prefix) const {
    MutexLock lock(mu_);
    return static_cast<int>(std::count_if(
        events_.begin(), events_.end(),
        [&](const std::string& e) { return e.starts_with(prefix); }));
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

class FakeHealth final : public State {
 public:
  FakeHealth(std::string_view name, Journal& journal)
      : name_(name), journal_(journal) {}
  void Ok() override { journal_.Add("Ok"); }
  void Error(std::string_view event) override {
    journal_.Add(fmt::format("Error {}", event));
  }
  void Warn(std::string_view event) override {
    journal_.Add(fmt::format("Warn {}", event));
  }
  void Exit() override { journal_.Add("Exit"); }
  const std::string& Name() const override { return name_; }

 private:
  const std::string name_;
  Journal& journal_;
};

// The real ticker's subscription, with SetPeriod and Unsubscribe recorded.
class RecordingSubscriber final : public Subscriber {
 public:
  RecordingSubscriber(std::shared_ptr<Subscriber> real, Journal& journal)
      : real_(std::move(real)), journal_(journal) {}
  std::shared_ptr<Chan<TickTime>> C() override { return real_->C(); }
  const std::string& Name() const override { return real_->Name(); }
  // The real call comes first: once a test sees the entry, the new schedule is already in force
  // and the clock may be moved. With the order reversed, a tick could pass under the old schedule.
  void SetPeriod(std::int64_t period, std::int64_t phase) override {
    real_->SetPeriod(period, phase);
    journal_.Add(fmt::format("SetPeriod {} {}", period, phase));
  }
  void Unsubscribe() override {
    journal_.Add("Unsubscribe");
    real_->Unsubscribe();
  }
  void NukeOnDroppedRate(int min_pct) override {
    real_->NukeOnDroppedRate(min_pct);
  }
  bool NukedByDroppedRate() const override {
    return real_->NukedByDroppedRate();
  }

 private:
  const std::shared_ptr<Subscriber> real_;
  Journal& journal_;
};

// The real ticker, handing out recording subscriptions.
class RecordingTicker final : public Ticker {
 public:
  RecordingTicker(Ticker& real, Journal& journal)
      : real_(real), journal_(journal) {}
  // The sender gets the recording wrapper, while last_ keeps the real subscription. Both give the
  // same tick queue, which is how Tick can watch the sender empty it.
  std::shared_ptr<Subscriber> Subscribe(std::string_view name) override {
    journal_.Add(fmt::format("Subscribe {}", name));
    auto sub = real_.Subscribe(name);
    MutexLock lock(mu_);
    last_ = sub;
    return std::make_shared<RecordingSubscriber>(sub, journal_);
  }
  std::shared_ptr<Subscriber> DrySubscribe(std::string_view name) override {
    return real_.DrySubscribe(name);
  }
  bool IsSubscribed(std::string_view name) const override {
    return real_.IsSubscribed(name);
  }
  void Stop() override { real_.Stop(); }
  bool Stopped() const override { return real_.Stopped(); }
  Done& StopCh() override { return real_.StopCh(); }
  Done& FinishCh() override { return real_.FinishCh(); }
  std::int64_t Dropped() const override { return real_.Dropped(); }
  std::map<std::string, std::int64_t> DroppedDetails() const override {
    return real_.DroppedDetails();
  }

  // The latest real subscription handed out.
  std::shared_ptr<Subscriber> Last() const {
    // Subscribe runs on the sender's thread and this on the test's, so last_ is read under the
    // lock.
    MutexLock lock(mu_);
    return last_;
  }

 private:
  Ticker& real_;
  Journal& journal_;
  mutable Mutex mu_;
  std::shared_ptr<Subscriber> last_ GUARDED_BY(mu_);
};

struct VarsCall {
  TickTime at;
  Vars vars;
};

// Records every upload with the clock's time; answers with the queued
// replies in turn, then with 200.
class FakeVarsClient final : public VariablesClient,
                             public testsupport::ReplyScript<VarsCall> {
 public:
  using Call = VarsCall;

  explicit FakeVarsClient(Clock& clock) : clock_(clock) {}

  api::Reply ReportVariables(uint64_t host_id, const Vars& vars) override {
    // 7 is the host id that Start passes to the sender.
    EXPECT_EQ(host_id, 7u);
    return Answer({clock_.Now(), vars});
  }

 private:
  Clock& clock_;
};

// A sender on a one-second ticker whose fake clock starts 300 ms past
// kBase, so tick n falls at kBase + n s; r is fixed by `spread_`.
class SendVarsTest : public testing::Test {
 protected:
  // Stopping the ticker comes first because it ends the sender even with variables pending;
  // closing the queue alone would leave it waiting for another tick. The join must finish before
  // the members are destroyed, as the thread uses them through this.
  void TearDown() override {
    ticker_->Stop();
    vars_->Close();
    if (task_.joinable()) task_.join();
  }

  void Start(bool skip_unchanged = false) {
    task_ = std::thread([this, skip_unchanged] {
      SendVarsHooks hooks{
          .start_health =
              [this](std::string_view name, std::chrono::nanoseconds timeout) {
                journal_.Add(fmt::format("Start {} {}", name, timeout.count()));
                return std::make_shared<FakeHealth>(name, journal_);
              },
          .draw_spread = [this] { return spread_.load(); }};
      SendVarsToAPI(vars_, client_, 7, recording_, skip_unchanged, checkin_,
                    hooks);
      // Closed after the sender has returned, so whoever waits on it finds "Unsubscribe" and
      // "Exit" already in the journal.
      ended_.Close();
    });
    // Subscribed and paused.
    ASSERT_TRUE(Eventually([&] { return journal_.Count("SetPeriod") == 1; }));
  }

  // Sends a batch that changes the pending variables and waits until the
  // sender has rescheduled for it.
  void SendScheduled(Vars batch) {
    // Counted before sending: the sender may reschedule at once, and a count taken later would
    // already include that entry and wait for one more.
    const int before = journal_.Count("SetPeriod");
    ASSERT_TRUE(vars_->Send(std::move(batch)));
    ASSERT_TRUE(
        Eventually([&] { return journal_.Count("SetPeriod") > before; }));
  }

  // Sends a batch and waits until the sender has taken it.
  void SendTaken(Vars batch) {
    ASSERT_TRUE(vars_->Send(std::move(batch)));
    // Such a batch may reschedule nothing, so there is no journal entry to wait for; the empty
    // queue is the sign that it was received.
    ASSERT_TRUE(Eventually([&] { return vars_->size() == 0; }));
  }

  // Moves through `n` ticks; after each, a tick delivered to the sender has
  // been taken by it.
  void Tick(int n) {
    auto ticks = recording_.Last()->C();
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_.AwaitSleepers(1));
      // Steps to the next whole second: 700 ms from the starting 300 ms, and a full second once
      // the clock stands on one.
      clock_.Advance(1s - clock_.Now().time_since_epoch() % 1s);
      ASSERT_TRUE(clock_.AwaitSleepers(1));
      // An empty queue shows that the tick was received, not that its upload has finished, so
      // tests still wait for the call or the journal entry.
      ASSERT_TRUE(Eventually([&] { return ticks->size() == 0; }));
    }
  }

  // The clamp makes a journal shorter than `first` give an empty list instead of an iterator past
  // the end.
  std::vector<std::string> Since(std::size_t first) const {
    auto events = journal_.Events();
    return {events.begin() + std::min(first, events.size()), events.end()};
  }

  LogCapture log_;
  // The clock and the journal must stay declared ahead of the ticker, the wrappers and the client,
  // which are built from references to them.
  FakeClock clock_{kBase + 300ms};
  std::shared_ptr<Ticker> ticker_ = NewTicker(1s, 1s, clock_);
  Journal journal_;
  Checkin checkin_;  // unused: the hook starts the health reporting
  RecordingTicker recording_{*ticker_, journal_};
  FakeVarsClient client_{clock_};
  std::shared_ptr<Chan<Vars>> vars_ = MakeChan<Vars>(10);
  // Atomic because the sender's thread reads it on each draw while the test sets it.
  std::atomic<int64_t> spread_{0};
  Done ended_;
  std::thread task_;
};

// With r at 0 the period is 300 and the phase 295, which leaves 5 ticks to the first delivery. The
// fourth tick must therefore bring no upload and the fifth exactly this one.
TEST_F(SendVarsTest, UploadsFiveTicksAfterAMapAndThenPauses) {
  Start();
  SendScheduled({{"docdb.a", "1"}, {"docdb.b", "2"}, {"docdb.c", "3"}});
  Tick(4);
  EXPECT_EQ(client_.Count(), 0u);
  Tick(1);
  auto calls = client_.WaitCalls(1);
  EXPECT_EQ(calls[0].at, kBase + 5s);
  EXPECT_EQ(calls[0].vars,
            (Vars{{"docdb.a", "1"}, {"docdb.b", "2"}, {"docdb.c", "3"}}));
  EXPECT_TRUE(log_.WaitFor("INFO", "sending 3 variables to API"));
  ASSERT_TRUE(Eventually([&] { return journal_.Count("Ok") == 1; }));
  EXPECT_EQ(journal_.Events(),
            (std::vector<std::string>{
                "Start SendVarsToAPI 0", "Subscribe SendVarsToAPI",
                "SetPeriod 0 0", "SetPeriod 300 295", "SetPeriod 0 0", "Ok"}));
}

// The second map arrives at tick 2 and moves the upload from tick 5 to tick 7. With r = 17 the
// period is 317 and the phase 312, so the spread does not change the five-tick wait.
TEST_F(SendVarsTest, ALaterMapMovesTheUploadAndItsValueWins) {
  spread_ = 17;
  Start();
  SendScheduled({{"x", "1"}});
  Tick(2);
  SendScheduled({{"x", "2"}, {"y", "1"}});
  Tick(5);
  auto calls = client_.WaitCalls(1);
  EXPECT_EQ(calls[0].at, kBase + 7s);
  EXPECT_EQ(calls[0].vars, (Vars{{"x", "2"}, {"y", "1"}}));
  EXPECT_EQ(journal_.Count("SetPeriod 317 312"), 2);
}

// An empty map changes nothing in the pending variables, so the subscription stays paused for ten
// ticks. The map sent at tick 10 is then uploaded at tick 15.
TEST_F(SendVarsTest, AnEmptyMapSchedulesNothing) {
  Start();
  SendTaken({});
  Tick(10);
  SendScheduled({{"k", "v"}});
  EXPECT_EQ(Since(2),
            (std::vector<std::string>{"SetPeriod 0 0", "SetPeriod 300 295"}));
  Tick(5);
  EXPECT_EQ(client_.WaitCalls(1)[0].at, kBase + 15s);
}

// The tenth map finds the burst count at 9, which triggers the notice and still reschedules. The
// eleventh finds it at 10 and is only added to what is pending.
TEST_F(SendVarsTest, TheTenthMapOfABurstLogsOnceAndLaterMapsKeepTheSchedule) {
  Start();
  for (int i = 0; i < 10; ++i) {
    SendScheduled({{fmt::format("v{}", i), fmt::format("{}", i)}});
  }
  const std::string notice =
      "SendVarsToAPI hammered by map[v0:0 v1:1 v2:2 v3:3 v4:4 v5:5 v6:6 v7:7 "
      "v8:8 v9:9]";
  EXPECT_EQ(log_.Count("INFO", notice), 1);
  Tick(2);
  SendTaken({{"v10", "10"}});  // gathered, but the upload stays at tick 5
  Tick(3);
  auto calls = client_.WaitCalls(1);
  EXPECT_EQ(calls[0].at, kBase + 5s);
  EXPECT_EQ(calls[0].vars.size(), 11u);
  EXPECT_EQ(journal_.Count("SetPeriod 300 295"), 10);

  // The notice comes once in the task's life.
  ASSERT_TRUE(Eventually([&] { return journal_.Count("Ok") == 1; }));
  // The upload has put the burst count back to 0, so each of these maps reschedules again; only
  // the flag that outlives uploads holds back a second notice.
  for (int i = 0; i < 10; ++i) {
    SendScheduled({{fmt::format("w{}", i), "1"}});
  }
  EXPECT_EQ(log_.Containing("hammered"), 1);
}

// Ten maps of five distinct names make exactly 50 pending variables, the first size at which the
// notice gives a count instead of the list.
TEST_F(SendVarsTest, TheBurstNoticeCountsFromFiftyVariables) {
  Start();
  for (int i = 0; i < 10; ++i) {
    Vars batch;
    for (int j = 0; j < 5; ++j) batch[fmt::format("v{}.{}", i, j)] = "x";
    SendScheduled(std::move(batch));
  }
  EXPECT_EQ(log_.Count("INFO", "SendVarsToAPI hammered by 50 vars"), 1);
}

// Covers both kinds of failure: a reply carrying an error, whose text is logged, and one without
// an error but with a status other than 200, logged as code and status text. Neither clears the
// pending variables nor touches the schedule.
TEST_F(SendVarsTest, AFailedUploadIsRetriedLaterAndANewMapBringsItForward) {
  api::Reply failed = FakeVarsClient::Status(500, "500 Internal Server Error");
  failed.err = Error("HTTP Status Code: 500 [sending 9 bytes]",
                     ErrorKind::kGeneric, 500);
  client_.QueueReply(failed);
  client_.QueueReply(FakeVarsClient::Status(204, "204 No Content"));
  Start();
  SendScheduled({{"a", "1"}});
  Tick(5);
  EXPECT_EQ(client_.WaitCalls(1)[0].at, kBase + 5s);
  EXPECT_TRUE(log_.WaitFor(
      "WARN",
      "error sending variables: HTTP Status Code: 500 [sending 9 bytes]"));

  // Not five ticks later: r + 300 (r is 0 here).
  Tick(299);
  EXPECT_EQ(client_.Count(), 1u);
  Tick(1);
  auto calls = client_.WaitCalls(2);
  EXPECT_EQ(calls[1].at, kBase + 305s);
  EXPECT_EQ(calls[1].vars, (Vars{{"a", "1"}}));
  EXPECT_TRUE(
      log_.WaitFor("WARN", "error sending variables: 204 204 No Content"));

  Tick(10);
  // Sent at tick 315, this map brings the upload to tick 320; the retry would otherwise have come
  // at tick 605. Both scripted replies are used up, so the third upload is answered with 200.
  SendScheduled({{"b", "2"}});
  Tick(5);
  calls = client_.WaitCalls(3);
  EXPECT_EQ(calls[2].at, kBase + 320s);
  EXPECT_EQ(calls[2].vars, (Vars{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(Eventually([&] { return journal_.Count("Ok") == 1; }));
  // The sender reports errors with an empty text, which leaves the trailing space in "Error ".
  EXPECT_EQ(Since(2),
            (std::vector<std::string>{"SetPeriod 0 0", "SetPeriod 300 295",
                                      "Error ", "Error ", "SetPeriod 300 295",
                                      "SetPeriod 0 0", "Ok"}));
}

// With a variable still pending, closing the queue does not end the task: it keeps its schedule,
// uploads at the fifth tick and then returns. The pause and "Ok" therefore come before
// "Unsubscribe" and "Exit".
TEST_F(SendVarsTest, AClosedQueueIsDrainedByOneMoreUpload) {
  Start();
  SendScheduled({{"a", "1"}});
  vars_->Close();
  Tick(5);
  EXPECT_EQ(client_.WaitCalls(1)[0].vars, (Vars{{"a", "1"}}));
  ASSERT_TRUE(ended_.WaitFor(kWait));
  EXPECT_EQ(Since(3),
            (std::vector<std::string>{"SetPeriod 300 295", "SetPeriod 0 0",
                                      "Ok", "Unsubscribe", "Exit"}));
}

// No tick is needed here, because the sender returns as soon as it finds the queue closed with
// nothing pending.
TEST_F(SendVarsTest, AClosedQueueWithNothingPendingEndsAtOnce) {
  Start();
  vars_->Close();
  ASSERT_TRUE(ended_.WaitFor(kWait));
  EXPECT_EQ(Since(2),
            (std::vector<std::string>{"SetPeriod 0 0", "Unsubscribe", "Exit"}));
  EXPECT_EQ(client_.Count(), 0u);
}

TEST_F(SendVarsTest, StoppingTheTickerLosesWhatIsPendingWithAWarning) {
  Start();
  SendScheduled({{"a", "1"}, {"b", "2"}});
  ticker_->Stop();
  ASSERT_TRUE(ended_.WaitFor(kWait));
  EXPECT_TRUE(ticker_->FinishCh().IsClosed());  // it unsubscribed
  EXPECT_EQ(log_.Count("WARN", "exiting SendVarsToAPI with 2 unsent variables"),
            1);
  EXPECT_EQ(client_.Count(), 0u);
  // The first four entries are the start, the subscription, the initial pause and the one
  // reschedule; no "Ok" or "Error" follows, as no upload was tried.
  EXPECT_EQ(Since(4), (std::vector<std::string>{"Unsubscribe", "Exit"}));
}

TEST_F(SendVarsTest, SkippingUnchangedValuesSendsOnlyWhatChanged) {
  // The last-seen values are the sender's own: a repeated run (or another
  // test's sender) starts from none under the same names.
  const std::string k = "skip.k";
  const std::string j = "skip.j";
  Start(/*skip_unchanged=*/true);
  SendScheduled({{k, "v"}});
  Tick(5);
  client_.WaitCalls(1);
  // The upload emptied the pending variables but not the last-seen values, so the same value is
  // still recognised.
  SendTaken({{k, "v"}});  // unchanged: nothing to schedule
  SendScheduled({{k, "v"}, {j, "1"}});
  Tick(5);
  auto calls = client_.WaitCalls(2);
  EXPECT_EQ(calls[1].vars, (Vars{{j, "1"}}));
  // One reschedule for each of the two maps that changed something; the repeated one added none.
  EXPECT_EQ(journal_.Count("SetPeriod 300 295"), 2);
}

// Values are written without quotes, so a space inside one looks like the separator between
// entries.
TEST(FormatGoMapTest, WritesGoMapForm) {
  EXPECT_EQ(FormatGoMap({}), "map[]");
  EXPECT_EQ(FormatGoMap({{"b", "2"}, {"a", "x y"}}), "map[a:x y b:2]");
}

}  // namespace
}  // namespace ox::runtime
