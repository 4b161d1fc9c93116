// Channels between tasks, after Go's: Chan<T>, Done and Select.
//
// Chan<T> is a bounded first-in, first-out queue shared by threads through a
// std::shared_ptr (MakeChan). Producers wait while it is full; consumers wait
// while it is empty. Closing it ends the conversation: senders get false from
// then on, receivers drain what is queued and then see it closed. Closing
// twice is harmless, so whichever side decides to stop may close.
//
// Done is a one-shot signal: closed once, waited on by any number of threads.
//
// Select waits until one of several channels (of any element types) or Done
// signals is ready to be received from, or a deadline passes, and returns the
// index of the ready one; the caller then takes the element with TryRecv. A
// closed channel is always ready (TryRecv reports it closed), so a loop
// stops watching a closed channel by passing nullptr in its place, as Go's
// nil channel: a null entry is never ready and keeps the other indexes.
//
//   // An event reporter: posts events until its tick queue closes.
//   void ReportEvents(std::shared_ptr<Chan<Event>> events,
//                     std::shared_ptr<Chan<Tick>> ticks) {
//     Chan<Event>* ev = events.get();
//     for (;;) {
//       switch (Select({ev, ticks.get()})) {
//         case 0:
//           if (auto r = ev->TryRecv()) {
//             Post(*r.value);
//           } else if (r.Closed()) {
//             ev = nullptr;  // never read again; keep waiting for ticks
//           }
//           break;
//         case 1:
//           if (ticks->TryRecv().Closed()) return;
//           break;
//       }
//     }
//   }
//
//   auto events = MakeChan<Event>(40);
//   events->Send(Event{...});  // waits while 40 events are queued
//
// Thread safety: every operation may be called from any thread at any time.
// With one consumer per channel, a TryRecv right after Select chose that
// channel always yields an element or reports it closed; with several
// consumers another one may have taken the element first (kEmpty), and the
// caller simply selects again.
//
// When several entries are ready, Select picks one at random, so one busy
// channel cannot starve another. Select never loses a wake-up: it registers
// with every channel before it checks them, and each channel notifies its
// registered selectors on every send and on close.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"

namespace ox {

// What a receive that may not deliver an element found.
enum class RecvStatus {
  kValue,    // an element was taken
  kEmpty,    // TryRecv only: nothing queued and the channel is open
  kTimeout,  // RecvFor/RecvUntil only: the deadline passed first
  kClosed,   // closed and drained: nothing will ever arrive
};

template <typename T>
struct RecvResult {
  RecvStatus status = RecvStatus::kEmpty;
  std::optional<T> value;  // engaged exactly when status == kValue

  explicit operator bool() const { return status == RecvStatus::kValue; }
  bool Closed() const { return status == RecvStatus::kClosed; }
};

class Selectable;

// A steady-clock instant to wait until; absent: wait forever.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// True once `deadline` is behind us; never for an absent one.
inline bool Passed(const Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

namespace chan_internal {

// One selecting thread's wake-up flag. Lock order: a channel's mutex, then
// the waiter's (a channel notifies its waiters while holding its own mutex,
// so a waiter outlives every notification once it has unregistered).
class Waiter {
 public:
  void Notify() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    fired_ = true;
    cv_.NotifyOne();
  }

  // Waits for Notify or the deadline; true when notified.
  bool Wait(const Deadline& deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!fired_) {
      if (!deadline) {
        cv_.Wait(lock);
      } else if (!cv_.WaitUntil(lock, *deadline)) {
        break;
      }
    }
    return fired_;
  }

  void Reset() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    fired_ = false;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

// The selectors waiting on one channel; used under that channel's mutex.
class WaiterList {
 public:
  void Add(Waiter* w) { waiters_.push_back(w); }
  void Remove(Waiter* w) {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it == waiters_.end()) return;
    *it = waiters_.back();
    waiters_.pop_back();
  }
  void NotifyAll() {
    for (Waiter* w : waiters_) w->Notify();
  }

 private:
  std::vector<Waiter*> waiters_;
};

int SelectImpl(std::span<Selectable* const> items, const Deadline& deadline);

}  // namespace chan_internal

// Something Select can wait on: Chan<T> and Done.
class Selectable {
 public:
  virtual ~Selectable() = default;

 protected:
  Selectable() = default;

 private:
  friend int chan_internal::SelectImpl(std::span<Selectable* const>,
                                       const Deadline&);

  // True when a receive would not wait (an element is queued or the channel
  // is closed). Otherwise registers `w`, to be notified when that changes;
  // the check and the registration are one step under the channel's lock.
  virtual bool ReadyOrWatch(chan_internal::Waiter* w) = 0;
  virtual void Unwatch(chan_internal::Waiter* w) = 0;
};

// A bounded FIFO channel. Not copyable; share it through std::shared_ptr.
template <typename T>
class Chan final : public Selectable {
 public:
  // Capacity is at least one: there are no unbuffered channels, and 0 is
  // taken as 1.
  explicit Chan(std::size_t capacity)
      : capacity_(std::max<std::size_t>(capacity, 1)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues `value`, waiting while the channel is full. Returns false, and
  // drops the value, when the channel is closed (also when it is closed
  // while this waits).
  bool Send(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && queue_.size() >= capacity_) not_full_.Wait(lock);
    if (closed_) return false;
    Push(std::move(value));
    return true;
  }

  // Queues `value` if there is room now. Returns false, and drops the value,
  // when the channel is full or closed.
  bool TrySend(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    Push(std::move(value));
    return true;
  }

  // Takes the oldest element, waiting while the channel is empty and open.
  // Empty once the channel is closed and drained.
  std::optional<T> Recv() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (queue_.empty() && !closed_) not_empty_.Wait(lock);
    if (queue_.empty()) return std::nullopt;
    return Pop();
  }

  // Takes the oldest element if there is one: kValue, kEmpty or kClosed.
  RecvResult<T> TryRecv() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!queue_.empty()) return {RecvStatus::kValue, Pop()};
    return {closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty, std::nullopt};
  }

  // As recv, but gives up at `deadline`: kValue, kClosed or kTimeout. A
  // queued element is returned even when the deadline has already passed.
  template <typename Clock, typename Duration>
  RecvResult<T> RecvUntil(std::chrono::time_point<Clock, Duration> deadline)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (queue_.empty() && !closed_) {
      // After a timeout the queue is checked once more: a notification
      // that raced the deadline must not strand an element.
      if (!not_empty_.WaitUntil(lock, deadline)) break;
    }
    if (!queue_.empty()) return {RecvStatus::kValue, Pop()};
    return {closed_ ? RecvStatus::kClosed : RecvStatus::kTimeout, std::nullopt};
  }

  template <typename Rep, typename Period>
  RecvResult<T> RecvFor(std::chrono::duration<Rep, Period> timeout)
      EXCLUDES(mu_) {
    return RecvUntil(std::chrono::steady_clock::now() + timeout);
  }

  // Closes the channel and wakes every waiting sender, receiver and
  // selector. Queued elements stay receivable. Idempotent.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
    waiters_.NotifyAll();
  }

  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

  // Elements queued now.
  std::size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return queue_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  bool ReadyOrWatch(chan_internal::Waiter* w) EXCLUDES(mu_) override {
    MutexLock lock(mu_);
    if (!queue_.empty() || closed_) return true;
    waiters_.Add(w);
    return false;
  }

  void Unwatch(chan_internal::Waiter* w) EXCLUDES(mu_) override {
    MutexLock lock(mu_);
    waiters_.Remove(w);
  }

  void Push(T value) REQUIRES(mu_) {
    queue_.push_back(std::move(value));
    not_empty_.NotifyOne();
    waiters_.NotifyAll();
  }

  T Pop() REQUIRES(mu_) {
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.NotifyOne();
    return value;
  }

  const std::size_t capacity_;

  mutable Mutex mu_;
  CondVar not_empty_;  // an element arrived, or closed
  CondVar not_full_;   // a place freed, or closed
  std::deque<T> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  chan_internal::WaiterList waiters_ GUARDED_BY(mu_);
};

template <typename T>
std::shared_ptr<Chan<T>> MakeChan(std::size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

// A one-shot signal. In a Select it is ready once closed.
class Done final : public Selectable {
 public:
  Done() = default;
  Done(const Done&) = delete;
  Done& operator=(const Done&) = delete;

  // Signals every current and future waiter. Idempotent.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.NotifyAll();
    waiters_.NotifyAll();
  }

  bool IsClosed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

  void Wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_) cv_.Wait(lock);
  }

  // Waits until closed or `deadline`; true when closed.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_) {
      if (!cv_.WaitUntil(lock, deadline)) break;
    }
    return closed_;
  }

  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) EXCLUDES(mu_) {
    return WaitUntil(std::chrono::steady_clock::now() + timeout);
  }

 private:
  bool ReadyOrWatch(chan_internal::Waiter* w) EXCLUDES(mu_) override {
    MutexLock lock(mu_);
    if (closed_) return true;
    waiters_.Add(w);
    return false;
  }

  void Unwatch(chan_internal::Waiter* w) EXCLUDES(mu_) override {
    MutexLock lock(mu_);
    waiters_.Remove(w);
  }

  mutable Mutex mu_;
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  chan_internal::WaiterList waiters_ GUARDED_BY(mu_);
};

namespace chan_internal {

// Where a Select starts looking, so that ties go to a random entry.
inline std::size_t RandomStart(std::size_t n) {
  thread_local std::minstd_rand rng(static_cast<std::uint_fast32_t>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
      static_cast<std::size_t>(
          std::chrono::steady_clock::now().time_since_epoch().count())));
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

inline int SelectImpl(std::span<Selectable* const> items,
                      const Deadline& deadline) {
  const std::size_t n = items.size();
  const bool any = std::any_of(items.begin(), items.end(),
                               [](Selectable* s) { return s != nullptr; });
  // Nothing could ever become ready: waiting without a deadline would never
  // end.
  if (!any && !deadline) return -1;
  const std::size_t start = n == 0 ? 0 : RandomStart(n);
  Waiter waiter;
  // Unregisters from the first `count` entries in visiting order.
  auto unwatch = [&](std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      if (Selectable* s = items[(start + k) % n]) s->Unwatch(&waiter);
    }
  };
  for (;;) {
    for (std::size_t k = 0; k < n; ++k) {
      Selectable* s = items[(start + k) % n];
      if (s != nullptr && s->ReadyOrWatch(&waiter)) {
        unwatch(k);
        return static_cast<int>((start + k) % n);
      }
    }
    const bool notified = waiter.Wait(deadline);
    unwatch(n);
    if (!notified) return -1;
    // Something changed, but another consumer may have been quicker: look
    // again. No channel refers to the waiter now, so resetting is safe.
    waiter.Reset();
  }
}

}  // namespace chan_internal

// Waits until one of `items` is ready to be received from (an element is
// queued, or it is closed) and returns its index; -1 when `deadline` passes
// first. Null entries are never ready. With a deadline already passed it
// only polls. Without a deadline and with no non-null entry it returns -1 at
// once rather than wait forever.
inline int Select(std::initializer_list<Selectable*> items,
                  std::optional<std::chrono::steady_clock::time_point>
                      deadline = std::nullopt) {
  return chan_internal::SelectImpl(
      std::span<Selectable* const>(items.begin(), items.size()), deadline);
}

// Select with a deadline `timeout` from now.
inline int SelectFor(std::initializer_list<Selectable*> items,
                     std::chrono::steady_clock::duration timeout) {
  return Select(items, std::chrono::steady_clock::now() + timeout);
}

}  // namespace ox
