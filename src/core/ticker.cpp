#include "core/ticker.h"

#include <bit>
#include <functional>
#include <thread>
#include <utility>

#include "core/mutex.h"
#include "core/thread.h"

// Tells the thread-safety analysis that a lock it knows by another name is
// held: every subscriber's owner_->mu_ is its ticker's mu_.
#define ASSERT_HELD(x) OX_THREAD_ANNOTATION_(assert_capability(x))

namespace ox {
namespace {

using std::chrono::nanoseconds;

// The latest delivery outcomes for the dropped-rate cut-off: a shift
// register with the newest outcome in bit 0 (1 = the previous tick had been
// taken) and the number recorded, which stops counting at 31.
class MovingAverage {
 public:
  static constexpr std::uint32_t kMaxSamples = 31;

  void Add(bool taken) {
    val_ = (val_ << 1) | (taken ? 1u : 0u);
    if (samples_ < kMaxSamples) ++samples_;
  }
  std::uint32_t Samples() const { return samples_; }
  // The share of ones among all 32 bits, rounded down.
  int Pct() const { return std::popcount(val_) * 100 / 32; }

 private:
  std::uint32_t val_ = 0;
  std::uint32_t samples_ = 0;
};

class SubscriberImpl;

class TickerImpl final : public Ticker,
                         public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(nanoseconds period, nanoseconds phase, Clock& clock)
      : period_(period), phase_(phase), clock_(clock) {}
  TickerImpl(const TickerImpl&) = delete;
  TickerImpl& operator=(const TickerImpl&) = delete;

  ~TickerImpl() override { Shutdown(); }

  // Starts the thread; called once, right after construction.
  void Start() {
    thread_ = StartThread("ticker", [this] { Run(); });
  }

  // Stops and joins the thread. Stopping wakes it wherever it waits, so
  // this is prompt. Never called on the thread itself: it holds no handle.
  void Shutdown() EXCLUDES(mu_) {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Forgets every subscription once the last handle is gone: each holds the
  // ticker, so entries left in the table would keep the pair alive forever.
  // Subscriptions still held by consumers go on working (closed).
  void ForgetSubscribers() EXCLUDES(mu_) {
    std::map<std::string, std::shared_ptr<SubscriberImpl>, std::less<>> gone;
    MutexLock lock(mu_);
    gone.swap(subscribers_);
  }

  std::shared_ptr<Subscriber> Subscribe(std::string_view name) override {
    return Add(name, /*dry=*/false);
  }
  std::shared_ptr<Subscriber> DrySubscribe(std::string_view name) override {
    return Add(name, /*dry=*/true);
  }
  bool IsSubscribed(std::string_view name) const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return subscribers_.find(name) != subscribers_.end();
  }
  void Stop() override EXCLUDES(mu_);
  bool Stopped() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return stopped_;
  }
  Done& StopCh() override { return stop_; }
  Done& FinishCh() override { return finish_; }
  std::int64_t Dropped() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return dropped_;
  }
  std::map<std::string, std::int64_t> DroppedDetails() const override
      EXCLUDES(mu_);

 private:
  friend class SubscriberImpl;

  std::shared_ptr<Subscriber> Add(std::string_view name, bool dry)
      EXCLUDES(mu_);
  void Run() EXCLUDES(mu_);
  void Deliver(TickTime t) EXCLUDES(mu_);
  void MaybeFinishLocked() REQUIRES(mu_) {
    if (stopped_ && subscribers_.empty()) finish_.Close();
  }

  const nanoseconds period_;
  const nanoseconds phase_;
  Clock& clock_;
  Done stop_;           // closed by Stop
  Done finish_;         // closed once stopped_ and no subscriber is left
  std::thread thread_;  // set by Start, joined by the destructor

  mutable Mutex mu_;  // guards this ticker and all its subscribers
  std::map<std::string, std::shared_ptr<SubscriberImpl>, std::less<>>
      subscribers_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::int64_t dropped_ GUARDED_BY(mu_) = 0;  // all subscribers, ever
};

class SubscriberImpl final : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<TickerImpl> owner, std::string name)
      : owner_(std::move(owner)), name_(std::move(name)) {}
  SubscriberImpl(const SubscriberImpl&) = delete;
  SubscriberImpl& operator=(const SubscriberImpl&) = delete;

  std::shared_ptr<Chan<TickTime>> C() override EXCLUDES(owner_->mu_) {
    MutexLock lock(owner_->mu_);
    started_ = true;
    return ch_;
  }

  const std::string& Name() const override { return name_; }

  void SetPeriod(std::int64_t period, std::int64_t phase) override
      EXCLUDES(owner_->mu_);
  void Unsubscribe() override EXCLUDES(owner_->mu_);

  void NukeOnDroppedRate(int min_pct) override EXCLUDES(owner_->mu_) {
    MutexLock lock(owner_->mu_);
    if (min_pct <= 0) {
      min_success_pct_ = 0;
      return;
    }
    min_success_pct_ = min_pct;
    success_ = MovingAverage();
    last_tick_lost_ = false;
  }

  bool NukedByDroppedRate() const override EXCLUDES(owner_->mu_) {
    MutexLock lock(owner_->mu_);
    return nuked_;
  }

 private:
  friend class TickerImpl;

  void AssertOwnerLockHeld() const ASSERT_HELD(owner_->mu_) {}

  void CloseLocked() REQUIRES(owner_->mu_) {
    if (ch_closed_) return;
    ch_closed_ = true;
    ch_->Close();
  }

  void DeliverLocked(TickTime t) REQUIRES(owner_->mu_);

  const std::shared_ptr<TickerImpl> owner_;
  const std::string name_;
  const std::shared_ptr<Chan<TickTime>> ch_ = MakeChan<TickTime>(1);

  bool started_ GUARDED_BY(owner_->mu_) = false;    // C() was called
  bool ch_closed_ GUARDED_BY(owner_->mu_) = false;  // ch_ closed by us
  // Left, or replaced by a later subscription under the same name.
  bool unsubscribed_ GUARDED_BY(owner_->mu_) = false;
  bool nuked_ GUARDED_BY(owner_->mu_) = false;  // closed by the cut-off
  // The last delivery found the previous tick still waiting.
  bool last_tick_lost_ GUARDED_BY(owner_->mu_) = false;
  std::int64_t dropped_ GUARDED_BY(owner_->mu_) = 0;
  std::int64_t period_ GUARDED_BY(owner_->mu_) = 1;  // 0: paused
  // Ticks to let pass before the next delivery; -1: paused.
  std::int64_t ticks_to_skip_ GUARDED_BY(owner_->mu_) = 0;
  int min_success_pct_ GUARDED_BY(owner_->mu_) = 0;  // 0: no cut-off
  MovingAverage success_ GUARDED_BY(owner_->mu_);
};

void SubscriberImpl::SetPeriod(std::int64_t period, std::int64_t phase) {
  MutexLock lock(owner_->mu_);
  bool changed = true;
  if (period < 1) {
    period_ = 0;
    ticks_to_skip_ = -1;
  } else {
    changed = period_ != period;
    period_ = period;
    ticks_to_skip_ = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
  }
  // A tick delivered under the old period would come early or late for the
  // new one; it counts as one of the ticks to skip.
  if (changed && started_ && !ch_closed_ && ch_->TryRecv() &&
      ticks_to_skip_ > 0) {
    --ticks_to_skip_;
  }
}

void SubscriberImpl::Unsubscribe() {
  std::shared_ptr<SubscriberImpl> entry;  // released after the lock
  MutexLock lock(owner_->mu_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    // Still ours: a later subscription under the name marks this one.
    auto it = owner_->subscribers_.find(name_);
    if (it != owner_->subscribers_.end()) {
      entry = std::move(it->second);
      owner_->subscribers_.erase(it);
    }
  }
  CloseLocked();
  owner_->MaybeFinishLocked();
}

void SubscriberImpl::DeliverLocked(TickTime t) {
  if (!started_ || ch_closed_ || ticks_to_skip_ < 0) return;
  if (ticks_to_skip_ > 0) {
    --ticks_to_skip_;
    return;
  }
  ticks_to_skip_ = period_ - 1;
  if (ch_->TryRecv()) {
    ++dropped_;
    ++owner_->dropped_;
    // A run of consecutive losses counts as one outcome.
    if (min_success_pct_ > 0 && !last_tick_lost_) {
      last_tick_lost_ = true;
      const bool window_full = success_.Samples() == MovingAverage::kMaxSamples;
      success_.Add(false);
      if (window_full && min_success_pct_ > success_.Pct()) {
        nuked_ = true;
        CloseLocked();
        return;
      }
    }
  } else if (min_success_pct_ > 0) {
    last_tick_lost_ = false;
    success_.Add(true);
  }
  ch_->TrySend(t);  // the queue is empty now, so this always fits
}

std::shared_ptr<Subscriber> TickerImpl::Add(std::string_view name, bool dry) {
  auto sub =
      std::make_shared<SubscriberImpl>(shared_from_this(), std::string(name));
  std::shared_ptr<SubscriberImpl> old;  // released after the lock
  MutexLock lock(mu_);
  sub->AssertOwnerLockHeld();
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    old = it->second;
    old->AssertOwnerLockHeld();
    sub->dropped_ = old->dropped_;
    old->CloseLocked();
    // Even when its queue was closed already (a dry or cut-off
    // subscription), so that its consumer's Unsubscribe leaves the new
    // subscription alone.
    old->unsubscribed_ = true;
  }
  if (stopped_ || dry) sub->CloseLocked();
  subscribers_.insert_or_assign(std::string(name), sub);
  return sub;
}

void TickerImpl::Stop() {
  MutexLock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  stop_.Close();
  // Closing here rather than on the thread's way out ends the subscribers'
  // loops at once, wherever the thread is.
  for (auto& [name, sub] : subscribers_) {
    sub->AssertOwnerLockHeld();
    sub->CloseLocked();
  }
  MaybeFinishLocked();
}

std::map<std::string, std::int64_t> TickerImpl::DroppedDetails() const {
  MutexLock lock(mu_);
  std::map<std::string, std::int64_t> details;
  for (const auto& [name, sub] : subscribers_) {
    sub->AssertOwnerLockHeld();
    details[name] = sub->dropped_;
  }
  details["ticker"] = dropped_;
  return details;
}

void TickerImpl::Deliver(TickTime t) {
  MutexLock lock(mu_);
  if (stopped_) return;
  for (auto& [name, sub] : subscribers_) {
    sub->AssertOwnerLockHeld();
    sub->DeliverLocked(t);
  }
}

void TickerImpl::Run() {
  const bool aligned = phase_ >= nanoseconds::zero();
  if (aligned) {
    const auto since_epoch = std::chrono::duration_cast<nanoseconds>(
        clock_.Now().time_since_epoch());
    nanoseconds d = since_epoch % period_;
    if (d < nanoseconds::zero()) d += period_;
    const nanoseconds wait = d == phase_  ? nanoseconds::zero()
                             : d < phase_ ? phase_ - d
                                          : period_ + phase_ - d;
    if (wait > nanoseconds::zero() &&
        clock_.SelectUntil({&stop_}, clock_.SteadyNow() + wait) == 0) {
      return;
    }
  }
  Clock::SteadyTime due = clock_.SteadyNow() + period_;
  if (aligned) Deliver(clock_.Now());
  for (;;) {
    if (clock_.SelectUntil({&stop_}, due) == 0) return;
    const Clock::SteadyTime now = clock_.SteadyNow();
    const nanoseconds late = now - due;
    const TickTime tick =
        clock_.Now() - std::chrono::duration_cast<TickTime::duration>(late);
    // Like a timer whose one-place queue holds the first tick that fell due
    // while a pass overran: that one is delivered now, later ones never
    // were.
    due += period_ * (1 + late / period_);
    Deliver(tick);
  }
}

}  // namespace

std::shared_ptr<Ticker> NewTicker(std::chrono::nanoseconds period,
                                  std::chrono::nanoseconds phase,
                                  Clock& clock) {
  // The handles given out own a Handle, which ends the thread when the last
  // of them goes; subscribers keep only the state alive.
  struct Handle {
    explicit Handle(std::shared_ptr<TickerImpl> t) : ticker(std::move(t)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      ticker->Shutdown();
      ticker->ForgetSubscribers();
    }
    const std::shared_ptr<TickerImpl> ticker;
  };
  auto ticker = std::make_shared<TickerImpl>(period, phase, clock);
  auto handle = std::make_shared<Handle>(ticker);
  ticker->Start();
  return std::shared_ptr<Ticker>(handle, ticker.get());
}

}  // namespace ox
