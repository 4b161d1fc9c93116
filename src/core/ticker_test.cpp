#include "core/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"

namespace ox {
namespace {

using namespace std::chrono_literals;

// A real-time bound for things that must happen; only a fault reaches it.
constexpr auto kWait = 10s;

const TickTime kBase = FakeClock::kDefaultStart;  // a multiple of 10 s

// The tick waiting in `sub`'s queue, if any (the queue stays open).
std::optional<TickTime> Take(Subscriber& sub) {
  return sub.C()->TryRecv().value;
}

TEST(FakeClockTest, SleepersWakeAtTheirDeadlineOrOnAnItem) {
  FakeClock clock;
  Done done;
  int timed = -2;
  int signalled = -2;
  std::thread by_time(
      [&] { timed = clock.SelectUntil({&done}, clock.SteadyNow() + 10s); });
  std::thread by_item([&] {
    Done never;
    signalled = clock.SelectUntil({&never, &done}, clock.SteadyNow() + 1h);
  });
  ASSERT_TRUE(clock.AwaitSleepers(2));
  clock.Advance(9s);
  ASSERT_TRUE(clock.AwaitSleepers(2));  // both still sleep
  clock.Advance(1s);
  by_time.join();
  EXPECT_EQ(timed, -1);
  EXPECT_EQ(clock.Now(), kBase + 10s);
  done.Close();
  by_item.join();
  EXPECT_EQ(signalled, 1);
}

// Starts the ticker's clock `start` after kBase and checks when the first
// two ticks fall.
TEST(TickerAlignmentTest, FirstTickFollowsPeriodAndPhase) {
  struct Case {
    std::chrono::nanoseconds start, period, phase, first;
  };
  const Case cases[] = {
      {300ms, 1s, 1s, 1s},       // the next whole second
      {0s, 1s, 1s, 1s},          // on a whole second: one period later
      {1s, 10s, 3s, 3s},         // before the phase in this period
      {5s, 10s, 3s, 13s},        // past it: at the phase of the next period
      {300ms, 1s, -1ns, 1300ms}  // not aligned: one period after the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start.count() << " phase "
                                    << c.phase.count());
    FakeClock clock(kBase + c.start);
    auto ticker = NewTicker(c.period, c.phase, clock);
    auto sub = ticker->Subscribe("s");
    sub->C();
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(c.first - c.start - 1ms);
    ASSERT_TRUE(clock.AwaitSleepers(1));
    EXPECT_EQ(Take(*sub), std::nullopt);
    clock.Advance(1ms);
    ASSERT_TRUE(clock.AwaitSleepers(1));
    EXPECT_EQ(Take(*sub), kBase + c.first);
    clock.Advance(c.period);
    ASSERT_TRUE(clock.AwaitSleepers(1));
    EXPECT_EQ(Take(*sub), kBase + c.first + c.period);
  }
}

// A one-second ticker aligned to whole seconds on a fake clock that starts
// 300 ms past kBase, so tick n falls at kBase + n s.
class TickerTest : public testing::Test {
 protected:
  // Moves the clock to the next whole second and waits until the ticker has
  // delivered that tick and sleeps again.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_.AwaitSleepers(1));
      clock_.Advance(1s - clock_.Now().time_since_epoch() % 1s);
      ASSERT_TRUE(clock_.AwaitSleepers(1));
    }
  }

  FakeClock clock_{kBase + 300ms};
  std::shared_ptr<Ticker> ticker_ = NewTicker(1s, 1s, clock_);
};

TEST_F(TickerTest, CountsDropsPerSubscriberAndInTotal) {
  // "ticker" takes every tick; its entry in DroppedDetails is the total.
  auto fast = ticker_->Subscribe("ticker");
  auto busy = ticker_->Subscribe("busy");  // takes every third tick
  auto idle = ticker_->Subscribe("idle");  // never asks for its queue
  fast->C();
  busy->C();
  for (int i = 1; i <= 10; ++i) {
    Tick();
    EXPECT_EQ(Take(*fast), kBase + std::chrono::seconds(i));
    if (i % 3 == 1) {
      EXPECT_EQ(Take(*busy), kBase + std::chrono::seconds(i));
    }
  }
  // Busy for three ticks after each it takes: two of them are lost.
  EXPECT_EQ(ticker_->Dropped(), 6);
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, std::int64_t>{
                {"busy", 6}, {"idle", 0}, {"ticker", 6}}));
  EXPECT_EQ(Take(*idle), std::nullopt);

  busy->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("busy"));
  EXPECT_EQ(ticker_->Dropped(), 6);
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, std::int64_t>{{"idle", 0}, {"ticker", 6}}));
}

TEST_F(TickerTest, ResubscribingReplacesTheQueueAndKeepsTheDrops) {
  auto old = ticker_->Subscribe("a");
  auto old_ticks = old->C();
  Tick(3);  // none taken: two drops
  auto fresh = ticker_->Subscribe("a");
  EXPECT_TRUE(old_ticks->Closed());
  EXPECT_EQ(ticker_->DroppedDetails()["a"], 2);
  auto ticks = fresh->C();
  EXPECT_NE(ticks, old_ticks);
  EXPECT_EQ(ticks->size(), 0u);

  old->Unsubscribe();  // the replaced consumer leaving takes nothing along
  EXPECT_TRUE(ticker_->IsSubscribed("a"));
  Tick();
  EXPECT_EQ(Take(*fresh), kBase + 4s);
  EXPECT_EQ(ticker_->DroppedDetails()["a"], 2);

  // Likewise after a dry subscription, whose queue is closed from the start.
  auto dry = ticker_->DrySubscribe("b");
  EXPECT_EQ(dry->C()->Recv(), std::nullopt);
  auto real = ticker_->Subscribe("b");
  dry->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("b"));
  real->C();
  Tick();
  EXPECT_EQ(Take(*real), kBase + 5s);
}

TEST_F(TickerTest, StopWithoutSubscribersFinishesAtOnce) {
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, std::int64_t>{{"ticker", 0}}));
  EXPECT_FALSE(ticker_->Stopped());
  EXPECT_FALSE(ticker_->FinishCh().IsClosed());
  ticker_->Stop();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->StopCh().IsClosed());
  EXPECT_TRUE(ticker_->FinishCh().IsClosed());

  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(late->C()->Closed());
}

TEST_F(TickerTest, StopFinishesOnlyWhenTheLastSubscriberLeaves) {
  auto a = ticker_->Subscribe("a");
  auto b = ticker_->Subscribe("b");
  auto a_ticks = a->C();
  Tick();
  ticker_->Stop();  // the ticker's thread sleeps until the next second
  EXPECT_EQ(a_ticks->Recv(), kBase + 1s);  // what was queued still arrives
  EXPECT_EQ(a_ticks->Recv(), std::nullopt);
  EXPECT_TRUE(b->C()->Closed());
  EXPECT_FALSE(ticker_->FinishCh().IsClosed());
  a->Unsubscribe();
  a->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().IsClosed());
  b->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().IsClosed());
}

TEST_F(TickerTest, ConsumerLoopsEndWhenStopped) {
  struct Consumer {
    std::shared_ptr<Subscriber> sub;
    int received = 0;
    std::thread thread;
  };
  std::vector<Consumer> consumers(2);
  for (std::size_t i = 0; i < consumers.size(); ++i) {
    Consumer& c = consumers[i];
    c.sub = ticker_->Subscribe("loop" + std::to_string(i));
    auto ticks = c.sub->C();
    c.thread = std::thread([&c, ticks] {
      while (ticks->Recv()) ++c.received;
      c.sub->Unsubscribe();
    });
  }
  Tick(3);
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh().WaitFor(kWait));
  for (Consumer& c : consumers) c.thread.join();
  // Every tick was either taken or counted as dropped.
  EXPECT_EQ(consumers[0].received + consumers[1].received + ticker_->Dropped(),
            6);
}

TEST_F(TickerTest, ClockJumpGivesOneLateTickAndSkipsTheRest) {
  auto sub = ticker_->Subscribe("s");
  sub->C();
  Tick();
  EXPECT_EQ(Take(*sub), kBase + 1s);
  clock_.Advance(2500ms);  // ticks at 2 s and 3 s are due
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_EQ(Take(*sub), kBase + 2s);
  Tick();
  EXPECT_EQ(Take(*sub), kBase + 4s);
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, SetPeriodDeliversEveryPeriodthTickFromThePhase) {
  struct Case {
    std::int64_t period, phase, first;  // first: the tick of the first delivery
  };
  const Case cases[] = {
      {60, -1, 1},  // the next tick, then every 60th
      {6, 5, 1},    // phase period - 1: the next tick too
      {6, 0, 6},    // phase 0: at the end of the first period
      {6, 2, 4},    // two ticks before the end of it
      {6, 6, 1},    // a phase past the period counts as none
      {1, 0, 1},
  };
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::vector<std::vector<int>> got(std::size(cases));
  for (const Case& c : cases) {
    subs.push_back(ticker_->Subscribe("p" + std::to_string(c.period) + "h" +
                                      std::to_string(c.phase)));
    subs.back()->C();
    subs.back()->SetPeriod(c.period, c.phase);
  }
  constexpr int kTicks = 121;
  for (int i = 1; i <= kTicks; ++i) {
    Tick();
    for (std::size_t k = 0; k < subs.size(); ++k) {
      if (Take(*subs[k])) got[k].push_back(i);
    }
  }
  for (std::size_t k = 0; k < subs.size(); ++k) {
    std::vector<int> want;
    for (auto i = cases[k].first; i <= kTicks; i += cases[k].period) {
      want.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(got[k], want) << subs[k]->Name();
  }
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, SetPeriodPausesAndRemovesAWaitingTick) {
  auto sub = ticker_->Subscribe("s");
  auto ticks = sub->C();
  Tick();
  sub->SetPeriod(1, 0);  // no change: the waiting tick stays
  EXPECT_EQ(ticks->size(), 1u);

  sub->SetPeriod(0, 0);  // a pause is a change
  EXPECT_EQ(ticks->size(), 0u);
  Tick(3);
  EXPECT_EQ(ticks->size(), 0u);
  EXPECT_FALSE(ticks->Closed());

  sub->SetPeriod(1, 0);
  Tick();
  EXPECT_EQ(ticks->size(), 1u);
  // The removed tick counts as the first of the new period of five.
  sub->SetPeriod(5, 0);
  EXPECT_EQ(ticks->size(), 0u);
  Tick(3);
  EXPECT_EQ(ticks->size(), 0u);
  Tick();
  EXPECT_EQ(Take(*sub), kBase + 9s);
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, CutOffClosesTheQueueOfASubscriberThatKeepsLosingTicks) {
  struct Case {
    const char* name;
    int take_every;      // the consumer takes after every n-th tick
    int min_pct;         // 0: cut-off off
    int nuked_at;        // tick of the cut-off, 0 for none
    std::int64_t drops;  // after kTicks
  };
  // Taking every second or third tick keeps half of the outcomes at 1 (a
  // run of losses counts once). The first 31 outcomes only fill the window.
  const Case cases[] = {
      {"every2", 2, 60, 32, 16},
      {"every2at50", 2, 50, 0, 25},  // 50% is not below 50
      {"every3", 3, 60, 47, 31},
      {"all", 1, 100, 0, 0},
      {"off", 2, 0, 0, 25},
  };
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::vector<int> nuked_at(std::size(cases), 0);
  for (const Case& c : cases) {
    subs.push_back(ticker_->Subscribe(c.name));
    subs.back()->C();
    subs.back()->NukeOnDroppedRate(60);
    subs.back()->NukeOnDroppedRate(c.min_pct);
  }
  constexpr int kTicks = 50;
  for (int i = 1; i <= kTicks; ++i) {
    Tick();
    for (std::size_t k = 0; k < subs.size(); ++k) {
      if (nuked_at[k] != 0) continue;
      auto ticks = subs[k]->C();
      if (subs[k]->NukedByDroppedRate()) {
        nuked_at[k] = i;
        EXPECT_TRUE(ticks->TryRecv().Closed()) << cases[k].name;
      } else if (i % cases[k].take_every == 0) {
        EXPECT_TRUE(ticks->TryRecv()) << cases[k].name << " tick " << i;
      }
    }
  }
  auto details = ticker_->DroppedDetails();
  for (std::size_t k = 0; k < subs.size(); ++k) {
    EXPECT_EQ(nuked_at[k], cases[k].nuked_at) << cases[k].name;
    EXPECT_EQ(details[cases[k].name], cases[k].drops) << cases[k].name;
  }
}

TEST(TickerRealClockTest, TicksAndEndsPromptly) {
  auto ticker = NewTicker(5ms, -1ns, Clock::Real());
  auto sub = ticker->Subscribe("s");
  auto ticks = sub->C();
  std::optional<TickTime> last;
  for (int i = 0; i < 3; ++i) {
    auto r = ticks->RecvFor(kWait);
    ASSERT_TRUE(r);
    if (last) {
      EXPECT_GT(*r.value, *last);
    }
    last = r.value;
  }
  // Dropping the last handle stops the ticker and joins its thread even when
  // it sleeps for an hour (aligning to a whole hour, or between ticks).
  for (auto phase : {0ns, -1ns}) {
    auto slow = NewTicker(1h, phase, Clock::Real());
    auto s = slow->Subscribe("s");
    auto slow_ticks = s->C();
    const auto start = std::chrono::steady_clock::now();
    slow.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
    EXPECT_EQ(slow_ticks->RecvFor(kWait).status, RecvStatus::kClosed);
    s->Unsubscribe();  // the subscriber outlives every handle
  }
}

}  // namespace
}  // namespace ox
