/*
 * Turns running counters into samples on a queue. One loop is driven by the ticks it receives and
 * remembers the last totals it saw, so it can send both the totals and their growth. The other
 * wakes itself by the clock and polls a list of tickers until the last one has stopped. Each round
 * builds a fresh sample with AddPoint and moves it into the queue, and the two loops share no
 * state.
 */
#include "metrics/internal.h"

#include <chrono>
#include <string>

namespace ox::metrics {
namespace {

Ts UnixSecond(std::chrono::system_clock::time_point t) {
  // Rounds down, so a tick at 1'700'000'000.3 s is stamped 1'700'000'000.
  return static_cast<Ts>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

void GetApiTraffic(std::shared_ptr<Chan<Sample>> samples, uint64_t host_id,
                   std::string_view program,
                   std::shared_ptr<Chan<TickTime>> ticks, runtime::State& state,
                   const StatsSource& stats) {
  const std::string prefix =
      "agents." + ScrubMetricNameComponent(program) + ".api.";
  const std::string req_name = prefix + "total.req_count";
  const std::string bytes_name = prefix + "total.bytes_sent";
  // Starting at 0 makes the first increments equal to the whole totals at that time.
  uint64_t last_requests = 0, last_bytes = 0;
  while (auto tick = ticks->Recv()) {
    const api::Stats s = stats();
    Sample sample{.host = host_id, .timestamp = UnixSecond(*tick)};
    AddPoint(sample, req_name, static_cast<double>(s.requests), 'd');
    AddPoint(sample, bytes_name, static_cast<double>(s.bytes), 'd');
    // Being unsigned, the difference is formed only when the counter grew: 130 after 100 gives 30.
    if (s.bytes > last_bytes) {
      AddPoint(sample, "agents.all.api.total.bytes_sent",
               static_cast<double>(s.bytes - last_bytes), 'c');
      last_bytes = s.bytes;
    }
    if (s.requests > last_requests) {
      AddPoint(sample, "agents.all.api.total.req_count",
               static_cast<double>(s.requests - last_requests), 'c');
      last_requests = s.requests;
    }
    for (const auto& [key, bytes] : s.bytes_by_key) {
      AddPoint(sample, prefix + ScrubMetricNameComponent(key) + ".bytes_sent",
               static_cast<double>(bytes), 'd');
    }
    samples->Send(std::move(sample));
    state.Ok();
  }
}

void GetMissedMultiticks(std::shared_ptr<Chan<Sample>> samples,
                         uint64_t host_id, std::string_view program,
                         const std::vector<std::shared_ptr<Ticker>>& tickers,
                         Clock& clock) {
  const std::string prefix =
      "agents." + ScrubMetricNameComponent(program) + ".";
  const std::string total_name = prefix + "dropped_ticks";
  struct Watched {
    int64_t last_dropped = 0;
    bool stopped = false;
  };
  // Parallel to `tickers`: entry i belongs to tickers[i].
  std::vector<Watched> watched(tickers.size());
  size_t running = tickers.size();
  auto next = clock.SteadyNow();
  for (;;) {
    // Stepping from the previous deadline, not from the present time, keeps the time spent in a
    // round from adding up as drift.
    next += std::chrono::seconds(1);
    clock.SleepUntil(next);
    Sample sample{.host = host_id, .timestamp = UnixSecond(clock.Now())};
    int64_t total = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      Ticker& t = *tickers[i];
      Watched& w = watched[i];
      const int64_t dropped = t.Dropped();
      // Added before the stopped check, so a stopped ticker's drops stay in the total.
      total += dropped;
      if (w.stopped) continue;
      if (t.Stopped()) {
        w.stopped = true;
        // The `stopped` mark lets each ticker lower `running` once only. The last stop returns at
        // once and discards the sample being built.
        if (--running == 0) return;
      }
      if (dropped != w.last_dropped) {
        w.last_dropped = dropped;
        for (const auto& [name, count] : t.DroppedDetails()) {
          // The "ticker" entry is not a subscriber and gets no point of its own.
          if (count == 0 || name == "ticker") continue;
          const std::string scrubbed = ScrubMetricNameComponent(name);
          if (scrubbed.empty()) continue;
          AddPoint(sample, prefix + scrubbed + ".dropped_ticks",
                   static_cast<double>(count), 'g');
        }
      }
    }
    AddPoint(sample, total_name, static_cast<double>(total), 'c');
    samples->Send(std::move(sample));
  }
}

}  // namespace ox::metrics
