// The agent's own metrics, one sample a second on the observation queue:
// its traffic to the monitoring service and the ticks its tasks missed.
//
//   API traffic (on a ticker subscription, type d unless noted):
//     agents.<program>.api.total.req_count      requests since start
//     agents.<program>.api.total.bytes_sent     body bytes since start
//     agents.<program>.api.<segment>.bytes_sent body bytes per path segment
//     agents.all.api.total.req_count   (c)      requests since the last
//     agents.all.api.total.bytes_sent  (c)      sample, bytes likewise; only
//                                               when above 0
//   Missed ticks (on its own one-second timer):
//     agents.<program>.dropped_ticks             (c) total over all tickers
//     agents.<program>.<subscriber>.dropped_ticks (g) per subscriber, only in
//                                               the second its ticker's
//                                               total changed
//
// <program> and the other components are scrubbed by
// ScrubMetricNameComponent. Both tasks wait while the queue is full.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ticker.h"
#include "metrics/sample.h"
#include "runtime/state.h"

namespace ox::metrics {

// Where the traffic counters come from: the agent's API client's GetStats.
using StatsSource = std::function<api::Stats()>;

// One sample per tick from `ticks`, stamped with the tick's second; `state`
// reports OK after each. Returns when `ticks` is closed.
void GetApiTraffic(std::shared_ptr<Chan<Sample>> samples, uint64_t host_id,
                   std::string_view program,
                   std::shared_ptr<Chan<TickTime>> ticks, runtime::State& state,
                   const StatsSource& stats);

// One sample per second of `clock` for the watched tickers. Returns once
// every ticker has stopped (noticed within a second); with no tickers it
// never returns.
void GetMissedMultiticks(std::shared_ptr<Chan<Sample>> samples,
                         uint64_t host_id, std::string_view program,
                         const std::vector<std::shared_ptr<Ticker>>& tickers,
                         Clock& clock = Clock::Real());

}  // namespace ox::metrics
