#include "runtime/send_vars.h"

#include <fmt/format.h>

#include <random>
#include <utility>

#include "api/services.h"
#include "core/strings.h"
#include "log/logger.h"

namespace ox::runtime {
namespace {

constexpr const char* kTaskName = "SendVarsToAPI";

// Changed batches without an upload after which the schedule stays put.
constexpr int kMaxBurst = 10;
// Below this many pending variables the burst notice lists them all.
constexpr std::size_t kListLimit = 50;
// Ticks from a changed batch to its upload, and the least retry interval.
constexpr int64_t kSettleTicks = 5;
constexpr int64_t kMinRetryTicks = 300;
constexpr int64_t kRetrySpread = 600;

// The retry spread of one sender, from a generator of its own: only the
// sender's thread draws.
std::function<int64_t()> NewSpreadDraw() {
  return [rng = std::mt19937_64{std::random_device{}()}]() mutable {
    return std::uniform_int_distribution<int64_t>(0, kRetrySpread - 1)(rng);
  };
}

// Adds `batch` to `pending`; true when something was taken. `seen` holds
// the last value the sender received under each name; it is read only when
// unchanged values are skipped.
bool Gather(const api::StringMap& batch, api::StringMap& pending,
            api::StringMap& seen, bool skip_unchanged) {
  bool changed = false;
  for (const auto& [name, value] : batch) {
    if (skip_unchanged) {
      auto it = seen.find(name);
      if (it != seen.end() && it->second == value) continue;
    }
    seen[name] = value;
    pending[name] = value;
    changed = true;
  }
  return changed;
}

// Unsubscribes and then reports the exit, however the task ends.
class LeaveGuard {
 public:
  LeaveGuard(Subscriber& subs, State& state) : subs_(subs), state_(state) {}
  LeaveGuard(const LeaveGuard&) = delete;
  LeaveGuard& operator=(const LeaveGuard&) = delete;
  ~LeaveGuard() {
    subs_.Unsubscribe();
    state_.Exit();
  }

 private:
  Subscriber& subs_;
  State& state_;
};

// Sends `pending`; false, with the health state in error and the reason
// logged, when the service did not take it.
bool Upload(VariablesClient& client, uint64_t host_id,
            const api::StringMap& pending, State& state) {
  log::Printf("sending {} variables to API", pending.size());
  api::Reply reply = client.ReportVariables(host_id, pending);
  if (reply.err) {
    state.Error("");
    log::Warnln("error sending variables:", reply.err);
    return false;
  }
  if (!reply.response || reply.response->status_code != 200) {
    const int code = reply.response ? reply.response->status_code : 0;
    const std::string text = reply.response ? reply.response->status : "";
    state.Error("");
    log::Warnln("error sending variables:", code, EscapeControls(text));
    return false;
  }
  return true;
}

}  // namespace

api::Reply HostsVariablesClient::ReportVariables(uint64_t host_id,
                                                 const api::StringMap& vars) {
  return hosts_.ReportVariables(host_id, vars);
}

std::string FormatGoMap(const api::StringMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}:{}", k, v);
  }
  out += ']';
  return out;
}

void SendVarsToAPI(std::shared_ptr<Chan<api::StringMap>> vars,
                   VariablesClient& client, uint64_t host_id, Ticker& ticker,
                   bool skip_unchanged, Checkin& checkin,
                   const SendVarsHooks& hooks) {
  const std::function<int64_t()> draw =
      hooks.draw_spread ? hooks.draw_spread : NewSpreadDraw();
  std::shared_ptr<State> state =
      hooks.start_health
          ? hooks.start_health(kTaskName, std::chrono::nanoseconds::zero())
          : checkin.StartWithTimeout(kTaskName,
                                     std::chrono::nanoseconds::zero());
  std::shared_ptr<Subscriber> subs = ticker.Subscribe(state->Name());
  LeaveGuard guard(*subs, *state);
  subs->SetPeriod(0, 0);  // nothing to send yet
  const std::shared_ptr<Chan<TickTime>> ticks = subs->C();

  api::StringMap pending;
  api::StringMap last_seen;
  int burst = 0;
  bool burst_noticed = false;
  Chan<api::StringMap>* in = vars.get();  // null once found closed

  for (;;) {
    const int ready = Select({in, ticks.get()});
    if (ready == 0) {
      RecvResult<api::StringMap> batch = in->TryRecv();
      if (batch.Closed()) {
        if (pending.empty()) return;
        in = nullptr;  // drain: the next successful upload ends the task
        continue;
      }
      if (!batch) continue;
      if (!Gather(*batch.value, pending, last_seen, skip_unchanged) ||
          burst >= kMaxBurst) {
        continue;
      }
      if (burst == kMaxBurst - 1 && !burst_noticed) {
        if (pending.size() < kListLimit) {
          log::Printf("SendVarsToAPI hammered by {}",
                      EscapeControls(FormatGoMap(pending)));
        } else {
          log::Printf("SendVarsToAPI hammered by {} vars", pending.size());
        }
        burst_noticed = true;
      }
      const int64_t r = draw();
      // The next delivery on the fifth tick from now, then every r + 300.
      subs->SetPeriod(r + kMinRetryTicks, r + kMinRetryTicks - kSettleTicks);
      ++burst;
      continue;
    }

    RecvResult<TickTime> tick = ticks->TryRecv();
    if (tick.Closed()) {
      if (!pending.empty()) {
        log::Warnln("exiting SendVarsToAPI with", pending.size(),
                    "unsent variables");
      }
      return;
    }
    if (!tick) continue;
    if (!pending.empty() && !Upload(client, host_id, pending, *state)) {
      burst = 0;
      continue;  // retried at the scheduled tick
    }
    subs->SetPeriod(0, 0);
    state->Ok();
    pending = api::StringMap();
    burst = 0;
    if (in == nullptr) return;
  }
}

}  // namespace ox::runtime
