// The variables sender: the one task that takes the maps of host variables
// the cluster monitor publishes, gathers them, waits until a burst of
// updates has settled and uploads everything gathered with ReportVariables.
//
// Schedule, counted in ticks of the shared ticker (one second in the agent):
// every batch that changes the pending variables moves the upload to the
// fifth tick after it, until ten such batches came without an upload; from
// then on batches only add to what is pending. After an upload deliveries
// pause until the next changed batch. A failed upload (an error, or any
// status but 200) keeps everything pending and is retried every r + 300
// ticks, r drawn uniformly from 0..599 at the last changed batch, so that
// many agents do not retry in step.
//
//   std::thread vars_task = StartThread("variables", [&] {
//     HostsVariablesClient client(hosts);
//     SendVarsToAPI(vars, client, host_id, *ticker, false, checkin);
//   });
//
// SendVarsToAPI returns when the tick queue closes (the ticker stopped; the
// variables still pending are logged as lost), or once the variables queue
// is closed and nothing is left to upload. On every way out it unsubscribes
// from the ticker and then reports its exit on its health state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/records.h"
#include "api/response.h"
#include "core/chan.h"
#include "core/ticker.h"
#include "runtime/checkin.h"

namespace ox::api {
class HostsService;
}  // namespace ox::api

namespace ox::runtime {

// The operation of the hosts service the sender calls.
class VariablesClient {
 public:
  virtual ~VariablesClient() = default;
  // PUT /hosts/<id>/variables.
  virtual api::Reply ReportVariables(uint64_t host_id,
                                     const api::StringMap& vars) = 0;
};

// VariablesClient over the API client's hosts service, which must outlive
// it.
class HostsVariablesClient final : public VariablesClient {
 public:
  explicit HostsVariablesClient(api::HostsService& hosts) : hosts_(hosts) {}

  api::Reply ReportVariables(uint64_t host_id,
                             const api::StringMap& vars) override;

 private:
  api::HostsService& hosts_;
};

// Starts health reporting for a task (recorded as "Started"); a timeout of
// zero means nobody watches the task for silence.
using StartHealthFunc = std::function<std::shared_ptr<State>(
    std::string_view name, std::chrono::nanoseconds timeout)>;

struct SendVarsHooks {
  // How the task starts its health reporting. Empty: the StartWithTimeout
  // of the Checkin it is given.
  StartHealthFunc start_health;
  // Draws r, uniform in 0..599. Empty: a generator of the sender's own.
  std::function<int64_t()> draw_spread;
};

// Runs the sender until one of its ends (above). Subscribes `ticker` under
// the health state's name, "SendVarsToAPI". With `skip_unchanged` a
// variable whose value equals the last one this sender received under its
// name is not sent again.
void SendVarsToAPI(std::shared_ptr<Chan<api::StringMap>> vars,
                   VariablesClient& client, uint64_t host_id, Ticker& ticker,
                   bool skip_unchanged, Checkin& checkin,
                   const SendVarsHooks& hooks = {});

// Go's %v of a string map: "map[a:1 b:2]", in ascending key order.
std::string FormatGoMap(const api::StringMap& m);

}  // namespace ox::runtime
