// The shared ticker: one periodic clock that paces every periodic task of the
// agent, handing each tick to named subscribers whose own period has come up.
//
// A subscriber receives tick times through a queue of capacity one. A tick it
// has not taken by the time its next one is due is dropped and counted, so a
// slow task never piles up ticks and the agent can report how many each task
// missed. Stop closes every queue, which ends the subscribers' loops; each
// consumer then calls Unsubscribe, and FinishCh closes once the ticker is
// stopped and the last subscriber has left. The orderly shutdown waits for it.
//
//   auto ticker = NewTicker(1s, 1s, Clock::Real());  // on whole seconds
//
//   // A periodic task:
//   std::thread task = StartThread("send-loop", [ticker] {
//     auto sub = ticker->Subscribe("SendLoop");
//     auto ticks = sub->C();
//     while (auto t = ticks->Recv()) DoWork(*t);
//     sub->Unsubscribe();
//   });
//
//   // Shutdown:
//   ticker->Stop();
//   ticker->FinishCh().Wait();  // every task has left its loop
//
// Delivery of one tick, to each subscriber that has called C() and whose
// queue is open: a subscriber with ticks still to skip (its period) skips
// this one; otherwise a tick still sitting in its queue is taken out and
// counted as dropped, and the new tick is put in. Neither step waits, so a
// slow subscriber never holds up the ticker or the others.
//
// Timing: with a phase >= 0 the ticker first waits until the wall clock,
// modulo the period, equals the phase and delivers an immediate tick there;
// then one tick per period, measured on the clock's steady time. With period
// and phase both one second, ticks fall on whole seconds. With a negative
// phase the first tick comes one period after the start. When a delivery
// pass overruns a period, one late tick follows at once and any further
// missed ones are skipped without being counted.
//
// Lifetime: the ticker's thread ends after Stop, and dropping the last
// Ticker handle stops the ticker and joins the thread. Subscribers keep the
// ticker's state alive, so they may outlive every handle (their queues are
// closed by then).
//
// Thread safety: one mutex per ticker guards the ticker and all of its
// subscribers; every operation except Subscriber::Name takes it for its
// whole duration. Queues are closed and filled under it, so the lock order
// is ticker, then a queue's own lock. The ticker never calls out to user
// code.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/clock.h"

namespace ox {

// What a tick carries: the wall-clock time it fell due.
using TickTime = std::chrono::system_clock::time_point;

// One named subscription to a Ticker.
class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // The queue of tick times (capacity one). The first call marks the
  // subscriber started: no tick is delivered before. It is closed by Stop,
  // by a later subscription under the same name, by Unsubscribe, and by the
  // dropped-rate cut-off.
  virtual std::shared_ptr<Chan<TickTime>> C() = 0;

  // The name given at subscription; needs no lock.
  virtual const std::string& Name() const = 0;

  // Deliver every `period`-th tick, counted in ticks. `period` < 1 pauses
  // deliveries (the queue stays open) until a later SetPeriod with a
  // positive period. The phase says how many ticks before the end of the
  // first period the first delivery comes: with 0 <= phase < period the
  // next period - phase - 1 ticks are skipped, otherwise (e.g. -1) the next
  // tick is delivered. When the period changes (a pause always counts as a
  // change) a tick still waiting in the queue is removed, and it counts as
  // one of the ticks to skip.
  virtual void SetPeriod(std::int64_t period, std::int64_t phase) = 0;

  // Leaves the ticker: removes the name (unless a later subscription took
  // it over) and closes the queue. Idempotent.
  virtual void Unsubscribe() = 0;

  // Switches on the cut-off for subscribers that keep losing ticks;
  // `min_pct` <= 0 switches it off. Every delivery records whether the
  // previous tick had been taken (a run of consecutive losses counts once)
  // in a window of the latest 32 outcomes. Once 31 outcomes were recorded
  // before a loss, and the share of taken ticks in the window (count * 100
  // / 32, rounded down) is below `min_pct`, the queue is closed instead of
  // delivering. Each call with a positive `min_pct` starts a fresh window.
  virtual void NukeOnDroppedRate(int min_pct) = 0;

  // True once the cut-off closed the queue.
  virtual bool NukedByDroppedRate() const = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;

  // A new subscription with period 1. An existing one under `name` is
  // replaced: its queue is closed, its later Unsubscribe no longer touches
  // the name, and its dropped count carries over to the new one. After Stop
  // the new queue is closed at once.
  virtual std::shared_ptr<Subscriber> Subscribe(std::string_view name) = 0;

  // As Subscribe, but the queue is closed at once, so the consumer's loop
  // ends immediately.
  virtual std::shared_ptr<Subscriber> DrySubscribe(std::string_view name) = 0;

  virtual bool IsSubscribed(std::string_view name) const = 0;

  // Stops ticking and closes every subscriber's queue; FinishCh closes now
  // if no subscriber is left, else when the last one unsubscribes.
  // Idempotent.
  virtual void Stop() = 0;
  virtual bool Stopped() const = 0;

  // Closed by Stop. Lives as long as the ticker.
  virtual Done& StopCh() = 0;
  // Closed once stopped with no subscriber left. Lives as long as the ticker.
  virtual Done& FinishCh() = 0;

  // Ticks dropped for all subscribers since start, including those that have
  // left.
  virtual std::int64_t Dropped() const = 0;

  // Current subscriber name -> its dropped ticks, plus "ticker" -> Dropped()
  // (which overwrites a subscriber named "ticker").
  virtual std::map<std::string, std::int64_t> DroppedDetails() const = 0;
};

// Starts a ticker and returns at once. REQUIRES: period > 0. A negative
// phase means no wall-clock alignment. `clock` must outlive the ticker.
std::shared_ptr<Ticker> NewTicker(std::chrono::nanoseconds period,
                                  std::chrono::nanoseconds phase, Clock& clock);

}  // namespace ox
