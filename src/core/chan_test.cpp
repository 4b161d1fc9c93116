#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ox {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long a thread is given to get somewhere it should not get (past a
// full channel, out of a wait). Such checks can only miss a fault on a slow
// machine, never fail a correct channel.
constexpr auto kSettle = 20ms;

TEST(ChanTest, KeepsOrderAndCapacity) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(4));  // full
  EXPECT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(ch.Send(5));  // a place is free: does not wait
  for (int want : {2, 3, 5}) {
    auto r = ch.TryRecv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(ch.TryRecv().status, RecvStatus::kEmpty);
  EXPECT_EQ(ch.size(), 0u);

  Chan<int> one(0);  // no unbuffered channels: 0 means 1
  EXPECT_EQ(one.Capacity(), 1u);
  EXPECT_TRUE(one.TrySend(1));
  EXPECT_FALSE(one.TrySend(2));
}

TEST(ChanTest, CarriesMoveOnlyElements) {
  Chan<std::unique_ptr<int>> ch(2);
  EXPECT_TRUE(ch.Send(std::make_unique<int>(7)));
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(8)));
  auto first = ch.Recv();
  auto second = ch.TryRecv();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second);
  EXPECT_EQ(**first, 7);
  EXPECT_EQ(**second.value, 8);
}

TEST(ChanTest, SendWaitsWhileFull) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(ch.Send(2));
    sent = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(ChanTest, ClosedChannelDrainsThenReportsClosed) {
  Chan<std::string> ch(4);
  ASSERT_TRUE(ch.Send("a"));
  ASSERT_TRUE(ch.Send("b"));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_FALSE(ch.TrySend("d"));
  EXPECT_EQ(ch.Recv(), "a");
  auto b = ch.TryRecv();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b.value, "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv().status, RecvStatus::kClosed);
  EXPECT_EQ(ch.RecvFor(1h).status, RecvStatus::kClosed);  // no waiting
  EXPECT_EQ(ch.size(), 0u);
}

TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  auto empty = MakeChan<int>(1);
  auto full = MakeChan<int>(1);
  ASSERT_TRUE(full->Send(1));
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(empty->Recv(), std::nullopt);
      ++woken;
    });
    threads.emplace_back([&] {
      EXPECT_EQ(empty->RecvFor(1h).status, RecvStatus::kClosed);
      ++woken;
    });
    threads.emplace_back([&] {
      EXPECT_FALSE(full->Send(2));
      ++woken;
    });
  }
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(woken, 0);
  empty->Close();
  full->Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 6);
  EXPECT_EQ(full->Recv(), 1);  // queued before the close: still delivered
  EXPECT_EQ(full->Recv(), std::nullopt);
}

TEST(ChanTest, RecvWithDeadline) {
  Chan<int> ch(2);
  const auto start = SteadyClock::now();
  EXPECT_EQ(ch.RecvFor(10ms).status, RecvStatus::kTimeout);
  EXPECT_GE(SteadyClock::now() - start, 10ms);
  EXPECT_EQ(ch.RecvUntil(std::chrono::system_clock::now() + 1ms).status,
            RecvStatus::kTimeout);

  ASSERT_TRUE(ch.Send(1));
  auto r =
      ch.RecvUntil(SteadyClock::now() - 1s);  // queued: delivered regardless
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.value, 1);

  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    ch.Send(2);
  });
  r = ch.RecvFor(10s);
  producer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.value, 2);
}

TEST(DoneTest, WakesEveryWaiterOnce) {
  Done done;
  EXPECT_FALSE(done.IsClosed());
  EXPECT_FALSE(done.WaitFor(5ms));
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      done.Wait();
      ++woken;
    });
  }
  threads.emplace_back([&] {
    EXPECT_TRUE(done.WaitFor(1h));
    ++woken;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(woken, 0);
  done.Close();
  done.Close();  // idempotent
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(done.IsClosed());
  EXPECT_TRUE(done.WaitUntil(SteadyClock::now() - 1s));
  done.Wait();  // returns at once
}

TEST(SelectTest, PicksTheReadyEntryAcrossTypes) {
  auto nums = MakeChan<int>(1);
  auto words = MakeChan<std::string>(1);
  Done done;

  const auto start = SteadyClock::now();
  EXPECT_EQ(SelectFor({nums.get(), words.get(), &done}, 10ms), -1);
  EXPECT_GE(SteadyClock::now() - start, 10ms);

  ASSERT_TRUE(words->Send("hi"));
  EXPECT_EQ(Select({nums.get(), words.get(), &done}), 1);
  auto w = words->TryRecv();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w.value, "hi");

  ASSERT_TRUE(nums->Send(3));
  // A deadline already passed only polls.
  EXPECT_EQ(Select({nums.get(), words.get(), &done}, SteadyClock::now() - 1s),
            0);
  EXPECT_EQ(nums->TryRecv().value, 3);
  EXPECT_EQ(Select({nums.get(), words.get(), &done}, SteadyClock::now() - 1s),
            -1);

  done.Close();
  EXPECT_EQ(Select({nums.get(), words.get(), &done}), 2);
}

TEST(SelectTest, ClosedChannelIsReadyAndNullEntriesNever) {
  auto a = MakeChan<int>(1);
  auto b = MakeChan<double>(1);
  b->Close();
  EXPECT_EQ(Select({a.get(), b.get()}), 1);
  EXPECT_TRUE(b->TryRecv().Closed());

  EXPECT_EQ(SelectFor({nullptr, a.get()}, 5ms), -1);
  ASSERT_TRUE(a->Send(1));
  EXPECT_EQ(Select({nullptr, a.get()}), 1);   // indexes stay as given
  EXPECT_EQ(Select({nullptr, nullptr}), -1);  // nothing could ever be ready
}

// A send, close or Done arriving while Select waits (or while it registers)
// must wake it; a lost wake-up shows as a timeout here.
TEST(SelectTest, WakesOnEventsFromOtherThreads) {
  for (int round = 0; round < 90; ++round) {
    auto a = MakeChan<int>(1);
    auto b = MakeChan<std::string>(1);
    Done d;
    const int which = round % 3;
    std::thread actor([&] {
      if (round % 2 == 0) std::this_thread::sleep_for(1ms);
      switch (which) {
        case 0:
          a->Close();
          break;
        case 1:
          b->Send("x");
          break;
        case 2:
          d.Close();
          break;
      }
    });
    const int got = SelectFor({a.get(), b.get(), &d}, 5s);
    actor.join();
    ASSERT_EQ(got, which) << "round " << round;
  }
}

TEST(SelectTest, BusyEntryDoesNotStarveAnother) {
  auto a = MakeChan<int>(1);
  Done done;
  ASSERT_TRUE(a->Send(1));
  done.Close();  // both stay ready: nothing is taken
  int counts[2] = {0, 0};
  for (int i = 0; i < 1000; ++i) ++counts[Select({a.get(), &done})];
  EXPECT_GT(counts[0], 300);
  EXPECT_GT(counts[1], 300);
}

TEST(ChanStressTest, EveryItemArrivesExactlyOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  auto ch = MakeChan<int>(8);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);

  // Three kinds of consumer, one each: plain recv, recv with a deadline,
  // and Select followed by TryRecv (which may lose the race: kEmpty).
  std::vector<std::thread> consumers;
  consumers.emplace_back([&] {
    while (auto v = ch->Recv()) ++seen[*v];
  });
  consumers.emplace_back([&] {
    for (;;) {
      auto r = ch->RecvFor(1ms);
      if (r) ++seen[*r.value];
      if (r.Closed()) return;
    }
  });
  consumers.emplace_back([&] {
    for (;;) {
      EXPECT_EQ(Select({ch.get()}), 0);
      auto r = ch->TryRecv();
      if (r) ++seen[*r.value];
      if (r.Closed()) return;
    }
  });

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        EXPECT_TRUE(ch->Send(p * kPerProducer + i));
      }
    });
  }
  for (auto& t : producers) t.join();
  ch->Close();
  for (auto& t : consumers) t.join();

  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  }
}

// One consumer merging two channels of different types; each ends with
// its own close, and the consumer ends when both have.
TEST(ChanStressTest, SelectFanInKeepsEachProducersOrder) {
  constexpr int kItems = 3000;
  auto nums = MakeChan<int>(4);
  auto words = MakeChan<std::string>(4);
  std::thread num_producer([&] {
    for (int i = 0; i < kItems; ++i) EXPECT_TRUE(nums->Send(i));
    nums->Close();
  });
  std::thread word_producer([&] {
    for (int i = 0; i < kItems; ++i)
      EXPECT_TRUE(words->Send(std::to_string(i)));
    words->Close();
  });

  int next_num = 0;
  int next_word = 0;
  Chan<int>* n = nums.get();
  Chan<std::string>* w = words.get();
  while (n != nullptr || w != nullptr) {
    switch (Select({n, w})) {
      case 0:
        if (auto r = n->TryRecv()) {
          EXPECT_EQ(*r.value, next_num++);
        } else if (r.Closed()) {
          n = nullptr;
        }
        break;
      case 1:
        if (auto r = w->TryRecv()) {
          EXPECT_EQ(*r.value, std::to_string(next_word++));
        } else if (r.Closed()) {
          w = nullptr;
        }
        break;
      default:
        ADD_FAILURE() << "Select without a deadline returned -1";
        n = nullptr;
        w = nullptr;
    }
  }
  num_producer.join();
  word_producer.join();
  EXPECT_EQ(next_num, kItems);
  EXPECT_EQ(next_word, kItems);
}

// The event reporter's loop: takes events until its tick queue closes; a
// closed event queue is dropped from the Select and never read again. What
// it does goes to `log` ("event ...", "events closed", "tick"), which also
// lets a test wait for it. Returns how often Select returned, which shows
// whether the loop spins.
int RunReporter(Chan<std::string>* events, Chan<SteadyClock::time_point>* ticks,
                Chan<std::string>* log) {
  int wakeups = 0;
  for (;;) {
    const int ready = Select({events, ticks});
    ++wakeups;
    if (ready == 0) {
      if (auto r = events->TryRecv()) {
        log->Send(*r.value);
      } else if (r.Closed()) {
        log->Send("events closed");
        events = nullptr;
      }
    } else {
      auto r = ticks->TryRecv();
      if (r) log->Send("tick");
      if (r.Closed()) return wakeups;
    }
  }
}

std::vector<std::string> Drain(Chan<std::string>& ch) {
  std::vector<std::string> out;
  while (auto r = ch.TryRecv()) out.push_back(*r.value);
  return out;
}

TEST(SelectTest, ReporterLoopOutlivesItsClosedEventQueue) {
  constexpr int kEvents = 100;  // more than the queue holds
  auto events = MakeChan<std::string>(40);
  auto ticks = MakeChan<SteadyClock::time_point>(1);
  Chan<std::string> log(kEvents + 10);
  int wakeups = 0;
  std::thread reporter(
      [&] { wakeups = RunReporter(events.get(), ticks.get(), &log); });

  std::vector<std::string> want;
  for (int i = 0; i < kEvents; ++i) {
    want.push_back("event " + std::to_string(i));
    ASSERT_TRUE(events->Send(want.back()));
  }
  events->Close();
  want.push_back("events closed");
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(log.Recv(), want[i]);
  }
  // Ticks still arrive after the event queue has gone.
  ASSERT_TRUE(ticks->Send(SteadyClock::now()));
  ASSERT_TRUE(
      ticks->Send(SteadyClock::now()));  // waits until the first is taken
  ticks->Close();
  reporter.join();

  EXPECT_EQ(Drain(log), std::vector<std::string>({"tick", "tick"}));
  // One wake-up per event, the event queue's closure, two ticks and the
  // tick queue's closure: a loop still watching the closed event queue
  // would spin and count far more.
  EXPECT_EQ(wakeups, kEvents + 1 + 2 + 1);
}

TEST(SelectTest, ReporterLoopEndsWhenTicksCloseWithEventsOpen) {
  auto events = MakeChan<std::string>(40);
  auto ticks = MakeChan<SteadyClock::time_point>(1);
  Chan<std::string> log(10);
  ASSERT_TRUE(events->Send("a"));
  ASSERT_TRUE(events->Send("b"));
  ticks->Close();
  RunReporter(events.get(), ticks.get(), &log);
  // Either ready entry may win, so only a prefix of the events is posted;
  // the rest stays queued.
  const auto posted = Drain(log);
  ASSERT_LE(posted.size(), 2u);
  for (std::size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i], i == 0 ? "a" : "b");
  }
  EXPECT_FALSE(events->Closed());
  EXPECT_EQ(events->size(), 2 - posted.size());
}

}  // namespace
}  // namespace ox
