// The agent's own metrics: API traffic per tick and missed ticks per second.
#include "metrics/internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace ox::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Counts the Ok calls, which GetApiTraffic makes once per sample after sending it; the other
// reports do nothing.
class CountingState final : public runtime::State {
 public:
  void Ok() override { ++oks; }
  void Warn(std::string_view) override {}
  void Error(std::string_view) override {}
  void Exit() override {}
  const std::string& Name() const override { return name_; }
  std::atomic<int> oks = 0;

 private:
  std::string name_ = "GetApiTraffic";
};

// name -> (value, type) of a sample's points.
std::map<std::string, std::pair<double, char>> PointsOf(const Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [k, p] : s.points) out[k] = {p.value, char(p.type)};
  return out;
}

TEST(GetApiTrafficTest, TotalsEveryTickIncrementsOnlyWhenTheyGrew) {
  const std::string p = "agents.ox_rivur_izodida.api.";
  using Points = std::map<std::string, std::pair<double, char>>;
  // Each row pairs the cumulative counters seen at one tick with the complete set of points
  // expected, so an extra point fails the test just as a missing one does.
  const struct {
    api::Stats stats;
    Points want;
  } ticks[] = {
      // No traffic yet: the totals at 0 and no increments.
      {{},
       {{p + "total.req_count", {0, 'd'}}, {p + "total.bytes_sent", {0, 'd'}}}},
      // One request with a 100-byte body to /events.
      {{1, 100, {{"events", 100}}},
       {{p + "total.req_count", {1, 'd'}},
        {p + "total.bytes_sent", {100, 'd'}},
        {p + "events.bytes_sent", {100, 'd'}},
        {"agents.all.api.total.req_count", {1, 'c'}},
        {"agents.all.api.total.bytes_sent", {100, 'c'}}}},
      // Nothing new: no increments.
      {{1, 100, {{"events", 100}}},
       {{p + "total.req_count", {1, 'd'}},
        {p + "total.bytes_sent", {100, 'd'}},
        {p + "events.bytes_sent", {100, 'd'}}}},
      // A request without a body; keys scrubbed ("_" to nothing).
      {{3, 130, {{"events", 100}, {"hosts?multi=true", 20}, {"_", 10}}},
       {{p + "total.req_count", {3, 'd'}},
        {p + "total.bytes_sent", {130, 'd'}},
        {p + "events.bytes_sent", {100, 'd'}},
        {p + "hosts?multi_true.bytes_sent", {20, 'd'}},
        {p + ".bytes_sent", {10, 'd'}},
        {"agents.all.api.total.req_count", {2, 'c'}},
        {"agents.all.api.total.bytes_sent", {30, 'c'}}}},
  };
  // Room for 10 lets the four samples be queued on this same thread, with nobody receiving until
  // GetApiTraffic has returned.
  auto samples = MakeChan<Sample>(10);
  auto tick_queue = MakeChan<TickTime>(10);
  // The 300 ms past the full second must vanish from the time stamps, which are expected to be
  // whole seconds.
  const TickTime t0 = FakeClock::kDefaultStart + 300ms;
  for (size_t i = 0; i < std::size(ticks); ++i) {
    tick_queue->Send(t0 + std::chrono::seconds(i));
  }
  // Closed before the call: the four queued ticks are still delivered, then Recv comes back empty
  // and ends the loop.
  tick_queue->Close();
  size_t call = 0;
  CountingState state;
  // The source moves on one row per call, so this relies on the counters being read exactly once
  // per tick.
  GetApiTraffic(samples, 12, "ox-rivur-izodida", tick_queue, state,
                [&] { return ticks[call++].stats; });
  EXPECT_EQ(state.oks, 4);
  for (size_t i = 0; i < std::size(ticks); ++i) {
    auto s = samples->TryRecv();
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s.value->host, 12u);
    EXPECT_EQ(s.value->timestamp, 1'700'000'000u + i);
    // In the last row the increments are 3 - 1 = 2 requests and 130 - 100 = 30 bytes, measured
    // against the row before.
    EXPECT_EQ(PointsOf(*s.value), ticks[i].want) << "tick " << i;
  }
  EXPECT_EQ(samples->size(), 0u);
}

// A ticker whose drop counts and stop the test sets.
class FakeTicker final : public Ticker {
 public:
  // GetMissedMultiticks subscribes to nothing; it calls only Dropped, Stopped and DroppedDetails,
  // so the other overrides return placeholders.
  std::shared_ptr<Subscriber> Subscribe(std::string_view) override {
    return nullptr;
  }
  std::shared_ptr<Subscriber> DrySubscribe(std::string_view) override {
    return nullptr;
  }
  bool IsSubscribed(std::string_view) const override { return false; }
  void Stop() override { stopped = true; }
  bool Stopped() const override { return stopped; }
  Done& StopCh() override { return done_; }
  Done& FinishCh() override { return done_; }
  std::int64_t Dropped() const override { return dropped; }
  std::map<std::string, std::int64_t> DroppedDetails() const override {
    MutexLock lock(mu);
    auto d = details;
    // Adds a "ticker" entry holding the total, which the task has to skip; otherwise a
    // ticker.dropped_ticks point would break the exact comparisons below.
    d["ticker"] = dropped;
    return d;
  }
  // Replaces the details and makes the total their sum. The mutex is held throughout, so a task
  // that already sees the new total waits in DroppedDetails until the matching details are in
  // place.
  void Set(std::map<std::string, std::int64_t> d) {
    MutexLock lock(mu);
    int64_t sum = 0;
    for (auto& [k, v] : d) sum += v;
    details = std::move(d);
    dropped = sum;
  }

  std::atomic<bool> stopped = false;
  // Atomic because the task's thread reads it without taking `mu`.
  std::atomic<int64_t> dropped = 0;
  mutable Mutex mu;
  std::map<std::string, std::int64_t> details GUARDED_BY(mu);

 private:
  Done done_;
};

TEST(GetMissedMultiticksTest, TotalEverySecondDetailsWhenTheTotalChanged) {
  FakeClock clock;
  auto a = std::make_shared<FakeTicker>();
  auto b = std::make_shared<FakeTicker>();
  auto samples = MakeChan<Sample>(10);
  std::atomic<bool> returned = false;
  // The task needs its own thread, since it blocks in SleepUntil until the test advances the
  // clock.
  std::thread task([&] {
    GetMissedMultiticks(samples, 12, "ox-rivur-izodida", {a, b}, clock);
    returned = true;
  });
  const std::string p = "agents.ox_rivur_izodida.";
  // One second of the task: advance, then take its sample.
  auto second = [&] {
    // The task must be asleep before time moves. Advancing before it has read its starting time
    // would put its first deadline a second later, and no sample would come.
    EXPECT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(1s);
    // The wait is bounded, so a missing sample reaches the caller's ASSERT_TRUE as an empty value.
    return samples->RecvFor(10s).value;
  };

  auto s = second();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host, 12u);
  EXPECT_EQ(s->timestamp, 1'700'000'001u);
  EXPECT_EQ(PointsOf(*s), (std::map<std::string, std::pair<double, char>>{
                              {p + "dropped_ticks", {0, 'c'}}}));

  // The total is 3 + 0 + 2 + 1 = 6. SendLoop gets no point because its count is 0, and "_" gets
  // none because it scrubs to nothing, yet its 2 still count.
  a->Set({{"SendEvents", 3}, {"SendLoop", 0}, {"_", 2}});
  b->Set({{"GetApiTraffic", 1}});
  s = second();
  ASSERT_TRUE(s);
  EXPECT_EQ(PointsOf(*s), (std::map<std::string, std::pair<double, char>>{
                              {p + "dropped_ticks", {6, 'c'}},
                              {p + "sendevents.dropped_ticks", {3, 'g'}},
                              {p + "getapitraffic.dropped_ticks", {1, 'g'}}}));

  // Nothing changed: the total only. Then only b changes.
  s = second();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->points.size(), 1u);
  // The total becomes 5 + 4 = 9; ticker a stays at 5, so its details are not repeated.
  b->Set({{"GetApiTraffic", 4}});
  s = second();
  ASSERT_TRUE(s);
  EXPECT_EQ(PointsOf(*s), (std::map<std::string, std::pair<double, char>>{
                              {p + "dropped_ticks", {9, 'c'}},
                              {p + "getapitraffic.dropped_ticks", {4, 'g'}}}));

  // One ticker stopped: still reporting; both stopped: the task returns
  // without a sample for that second.
  a->Stop();
  s = second();
  ASSERT_TRUE(s);
  // The 5 drops of the stopped ticker are still included: 5 + 4 = 9.
  EXPECT_EQ(s->points.at(p + "dropped_ticks").value, 9);
  b->Stop();
  // The steps of `second` without its receive, as no sample follows this time.
  EXPECT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(1s);
  // Joining first makes sure the task can send nothing more before the queue is checked.
  task.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(samples->size(), 0u);
}

}  // namespace
}  // namespace ox::metrics
