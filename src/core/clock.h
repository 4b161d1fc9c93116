// Clock: where time-driven code reads the time and sleeps, so that tests can
// drive time by hand instead of sleeping.
//
// A clock has two faces: Now() is wall-clock time (what ticks carry and what
// alignment to whole seconds uses), SteadyNow() is a monotonic time that all
// waiting is measured in, so a wall-clock step never stretches or cuts a
// wait. Waits are Selects with a deadline: a task sleeps until its next
// deadline or until one of its channels or signals is ready, whichever comes
// first.
//
//   // Sleeps until the next whole second unless `stop` closes first.
//   bool SleepToNextSecond(Clock& clock, Done& stop) {
//     auto since = clock.Now().time_since_epoch() % std::chrono::seconds(1);
//     auto wake = clock.SteadyNow() + (std::chrono::seconds(1) - since);
//     return clock.SelectUntil({&stop}, wake) == -1;
//   }
//
// Clock::Real() is the process's real clock. FakeClock stands still until a
// test calls Advance; AwaitSleepers lets the test wait until the threads it
// woke have done their work and sleep again.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "core/mutex.h"

namespace ox {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual WallTime Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;

  // As Select: waits until one of `items` is ready and returns its index, or
  // returns -1 once this clock's steady time reaches `deadline`. A ready
  // item wins over a deadline that has already passed.
  int SelectUntil(std::initializer_list<Selectable*> items,
                  SteadyTime deadline) {
    return DoSelectUntil(
        std::span<Selectable* const>(items.begin(), items.size()), deadline);
  }

  void SleepUntil(SteadyTime deadline) { SelectUntil({}, deadline); }

  // The process's real clock (system_clock and steady_clock).
  static Clock& Real();

 protected:
  virtual int DoSelectUntil(std::span<Selectable* const> items,
                            SteadyTime deadline) = 0;
};

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  int DoSelectUntil(std::span<Selectable* const> items,
                    SteadyTime deadline) override {
    return chan_internal::SelectImpl(items, deadline);
  }
};

inline Clock& Clock::Real() {
  static RealClock clock;
  return clock;
}

// A clock that moves only when told. Wall and steady time advance together;
// steady time starts at the steady clock's epoch.
class FakeClock final : public Clock {
 public:
  // 2023-11-14 22:13:20 UTC: an arbitrary whole second.
  static constexpr WallTime kDefaultStart =
      WallTime(std::chrono::seconds(1'700'000'000));

  explicit FakeClock(WallTime start = kDefaultStart) : start_(start) {}

  WallTime Now() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }

  SteadyTime SteadyNow() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return SteadyNowLocked();
  }

  // Moves time forward by `d` (not backward: a negative `d` is ignored) and
  // wakes every sleeper to look at its deadline again.
  void Advance(std::chrono::nanoseconds d) EXCLUDES(mu_) {
    std::shared_ptr<Done> woken;
    {
      MutexLock lock(mu_);
      if (d > std::chrono::nanoseconds::zero()) elapsed_ += d;
      woken = std::exchange(advanced_, std::make_shared<Done>());
      sleepers_changed_.NotifyAll();
    }
    woken->Close();
  }

  // Waits, in real time up to `timeout`, until at least `n` threads sleep in
  // SelectUntil with a deadline still ahead; false on timeout. After an
  // Advance this tells a test that the threads it woke have done what fell
  // due and wait again. (A thread counts from the moment it starts to wait,
  // even if one of its items turns out ready at once.)
  bool AwaitSleepers(std::size_t n,
                     std::chrono::steady_clock::duration timeout =
                         std::chrono::seconds(10)) EXCLUDES(mu_) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (SleepersAheadLocked() < n) {
      if (!sleepers_changed_.WaitUntil(lock, give_up)) {
        return SleepersAheadLocked() >= n;
      }
    }
    return true;
  }

 private:
  int DoSelectUntil(std::span<Selectable* const> items,
                    SteadyTime deadline) override EXCLUDES(mu_) {
    std::vector<Selectable*> watched(items.begin(), items.end());
    watched.push_back(nullptr);  // the current round's Advance signal
    for (;;) {
      std::shared_ptr<Done> advanced;
      std::multiset<SteadyTime>::iterator entry;
      bool expired = false;
      {
        MutexLock lock(mu_);
        expired = SteadyNowLocked() >= deadline;
        if (!expired) {
          advanced = advanced_;
          entry = deadlines_.insert(deadline);
          sleepers_changed_.NotifyAll();
        }
      }
      if (expired) {
        // Only poll: a ready item still wins over the deadline.
        return chan_internal::SelectImpl(items,
                                         std::chrono::steady_clock::now());
      }
      watched.back() = advanced.get();
      const int ready = chan_internal::SelectImpl(watched, std::nullopt);
      {
        MutexLock lock(mu_);
        deadlines_.erase(entry);
        sleepers_changed_.NotifyAll();
      }
      if (ready >= 0 && static_cast<std::size_t>(ready) < items.size()) {
        return ready;
      }
      // Time moved: look at the deadline again.
    }
  }

  SteadyTime SteadyNowLocked() const REQUIRES(mu_) {
    return SteadyTime(
        std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
  }

  std::size_t SleepersAheadLocked() const REQUIRES(mu_) {
    const SteadyTime now = SteadyNowLocked();
    return static_cast<std::size_t>(
        std::distance(deadlines_.upper_bound(now), deadlines_.end()));
  }

  const WallTime start_;

  mutable Mutex mu_;
  CondVar sleepers_changed_;  // a sleeper came or went, or time moved
  std::chrono::nanoseconds elapsed_ GUARDED_BY(mu_){0};
  std::multiset<SteadyTime> deadlines_ GUARDED_BY(mu_);  // one per sleeper
  // Closed (and replaced) by every Advance.
  std::shared_ptr<Done> advanced_ GUARDED_BY(mu_) = std::make_shared<Done>();
};

}  // namespace ox
