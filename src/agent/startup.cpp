#include "agent/startup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "agent/identity.h"
#include "agent/options.h"
#include "api/records.h"
#include "cluster/monitor.h"
#include "cluster/services.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/exit.h"
#include "core/mutex.h"
#include "core/signal_mask.h"
#include "core/thread.h"
#include "core/ticker.h"
#include "log/logger.h"
#include "metrics/internal.h"
#include "metrics/sample.h"
#include "metrics/selector.h"
#include "net/transport.h"
#include "profile/upload.h"
#include "runtime/checkin.h"
#include "runtime/event_reporter.h"
#include "runtime/lock.h"
#include "runtime/runpaths.h"
#include "runtime/send_vars.h"
#include "runtime/signals.h"
#include "runtime/tagsync.h"

namespace ox::agent {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSampleQueueSize = 400;
constexpr size_t kEventQueueSize = 40;
constexpr size_t kVariablesQueueSize = 10;
// Another instance holds the process lock.
constexpr int kLockedExitCode = 5;

// What the start-up sequence creates and the clean-up routine tears down.
// Created once on the main thread; the tasks only read the pointers.
struct Wiring {
  // The observation queue: the metric reporters write, the aggregator
  // sender reads; closed by the clean-up once the ticker has finished.
  std::shared_ptr<Chan<metrics::Sample>> samples;
  std::shared_ptr<Chan<api::Event>> events;
  std::shared_ptr<Chan<api::StringMap>> vars;
  std::shared_ptr<Ticker> one_sec;
  // Lives as long as the process: its tasks end when the ticker stops.
  std::shared_ptr<runtime::Syncer> syncer;
  // The aggregator sender's exit token. The start-up token is taken back
  // just before the sender starts, so the only token the clean-up can get
  // is the one the sender puts here when it has drained and ended.
  std::shared_ptr<Chan<int>> send_to_aggr_exited;
  // The agent's check-in and task health table. Never destroyed: tasks may
  // still report while the process ends.
  runtime::Checkin* checkin = nullptr;

  // The cloud tag source queue, filled before the cluster task starts and
  // only when cloud tags are on. A signal may arrive while start-up fills
  // it, so the clean-up reads it under the lock.
  void SetTags(std::shared_ptr<Chan<api::TagsPayload>> q) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    tags_ch_ = std::move(q);
  }
  std::shared_ptr<Chan<api::TagsPayload>> Tags() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return tags_ch_;
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<Chan<api::TagsPayload>> tags_ch_ GUARDED_BY(mu_);
};

// A long-lived task: its own thread, named for ps, debuggers and profiles
// (the system keeps 15 bytes), ended by its queues closing; the process ends
// through the signal handler without joining it.
template <typename F>
void StartTask(std::string name, F&& body) {
  StartThread(std::move(name), std::forward<F>(body)).detach();
}

// Stops the ticker (which ends every ticker-driven task) and waits for the
// tasks to leave, then for the aggregator sender, then retires the tag
// source (there only when `cloud_tags` is on). Each wait is named in the
// stage marker.
bool CleanUp(const Wiring& w, bool cloud_tags, runtime::StageMarker& stage) {
  stage.Set(w.one_sec);
  w.one_sec->Stop();
  w.one_sec->FinishCh().Wait();
  w.samples->Close();
  stage.Set(std::string("sendToAggrExited"));
  w.send_to_aggr_exited->Recv();
  if (auto tags = w.Tags(); cloud_tags && tags) tags->Close();
  return true;
}

// A ticker-driven task's life: runs `body(sub)` on a subscription to the
// shared ticker named `name`, and unsubscribes once it returns, so that the
// clean-up's wait for the ticker to finish ends.
template <typename F>
void RunSubscribed(const Wiring& w, std::string_view name, F&& body) {
  std::shared_ptr<Subscriber> sub = w.one_sec->Subscribe(name);
  body(sub);
  sub->Unsubscribe();
}

// As RunSubscribed, for a task with a health entry under the same name:
// `body(sub, state)` runs after "Started", and the exit is reported on
// every way out.
template <typename F>
void RunSubscribedWithState(const Wiring& w, std::string_view name, F&& body) {
  std::shared_ptr<runtime::State> state = w.checkin->StartWithTimeout(name, 0s);
  runtime::ExitGuard exit(state);
  RunSubscribed(w, name, [&](const std::shared_ptr<Subscriber>& sub) {
    body(sub, state);
  });
}

void StartEventReporter(std::shared_ptr<const Wiring> w,
                        std::shared_ptr<api::Client> client) {
  StartTask("events", [w, client] {
    w->checkin->Update("SendEvents", runtime::kStatusStarted, "");
    RunSubscribed(*w, "SendEvents", [&](const auto& sub) {
      runtime::EventsServiceClient events(client->events);
      runtime::ReportEvents(events, w->events, sub->C());
    });
    w->checkin->Update("SendEvents", runtime::kStatusExited, "");
  });
}

void StartCheckinLoop(std::shared_ptr<const Wiring> w, std::string token,
                      uint64_t host_id,
                      std::shared_ptr<runtime::ProcessLock> lock) {
  StartTask("checkin", [w, token = std::move(token), host_id, lock] {
    RunSubscribed(*w, "SendLoop", [&](const auto& sub) {
      // A deleted lock file would let a second agent start beside this one.
      w->checkin->SendLoop(token, host_id, sub->C(), Clock::Real(),
                           [&lock] { runtime::CheckProcessLock(*lock); });
    });
  });
}

void StartMissedTicksReporter(std::shared_ptr<const Wiring> w,
                              uint64_t host_id) {
  StartTask("missed-ticks", [w, host_id] {
    // Never asks for ticks: the subscription only keeps the ticker from
    // finishing before this task has noticed the stop and left.
    RunSubscribedWithState(*w, "sys.GetMissedMultiticks",
                           [&](const auto&, const auto&) {
                             metrics::GetMissedMultiticks(w->samples, host_id,
                                                          kName, {w->one_sec});
                           });
  });
}

void StartApiTrafficReporter(std::shared_ptr<const Wiring> w,
                             std::shared_ptr<api::Client> client,
                             uint64_t host_id) {
  StartTask("api-traffic", [w, client, host_id] {
    RunSubscribedWithState(
        *w, "GetApiTraffic", [&](const auto& sub, const auto& state) {
          metrics::GetApiTraffic(w->samples, host_id, kName, sub->C(), *state,
                                 [&client] { return client->GetStats(); });
        });
  });
}

void StartAggregatorSender(std::shared_ptr<const Wiring> w,
                           std::vector<std::string> uris, bool binary) {
  StartTask("aggr-sender", [w, uris = std::move(uris), binary] {
    metrics::SendToAggregator(uris, binary, kName, w->samples,
                              w->send_to_aggr_exited, *w->checkin);
  });
}

void StartVariablesSender(std::shared_ptr<const Wiring> w,
                          std::shared_ptr<api::Client> api, uint64_t host_id) {
  StartTask("variables", [w, api, host_id] {
    runtime::HostsVariablesClient client(api->hosts);
    runtime::SendVarsToAPI(w->vars, client, host_id, *w->one_sec, false,
                           *w->checkin);
  });
}

// The cluster task: the monitor on its own subscription. When the monitor
// gives up (it has no usable cluster identity) the agent shuts down in
// order; when it ends because the ticker stopped, a shutdown is already
// under way and the interrupt changes nothing.
void StartClusterTask(std::shared_ptr<const Wiring> w,
                      std::shared_ptr<api::Client> client,
                      std::shared_ptr<net::Transport> transport,
                      uint64_t host_id,
                      std::chrono::nanoseconds poll_interval) {
  StartTask("cluster", [w, client, transport, host_id, poll_interval] {
    RunSubscribedWithState(
        *w, "MonitorDocumentDBCluster",
        [&](const auto& sub, const auto& state) {
          cluster::HostsServiceClient hosts(client->hosts);
          // The cloud clients and their credential chain share the agent's
          // network.
          cluster::AwsDocdbResolver resolver({.transport = transport.get()});
          cluster::ClusterMonitor monitor({
              .ticks = sub,
              .poll_interval = poll_interval,
              .hosts = &hosts,
              .resolver = &resolver,
              .events = w->events,
              .vars = w->vars,
              .tags = w->Tags(),  // read once: empty when cloud tags are off
              .state = state,
              .cluster_host_id = host_id,
          });
          monitor.Run();
          // The interrupt is refused while the signal handler has not made its
          // queue yet (a monitor that gives up at once) or while a signal waits
          // in it; keep asking until it is taken or the ticker has stopped,
          // which means a shutdown is under way and must not wait for this
          // task.
          for (int i = 0;
               i < 200 && !runtime::SelfInterrupt() && !w->one_sec->Stopped();
               ++i) {
            std::this_thread::sleep_for(25ms);
          }
        });
  });
}

// The one-instance lock, held until the process ends: giving it back would
// let a second agent in. Empty when the supervisor runs this agent (it
// keeps the one instance). Ends the process when another agent holds it.
std::shared_ptr<runtime::ProcessLock> TakeLock(const Options& o) {
  auto lock = std::make_shared<runtime::ProcessLock>();
  if (runtime::IsSupervisorChild()) return lock;
  if (Error err = runtime::LockProcess(
          o.lock_dir, fmt::format("{}_{}", kName, o.host_id), *lock)) {
    FatalExit(kLockedExitCode, [&] {
      std::fputs("another instance appears to be running\n", stderr);
      // When no other instance holds it, the operator needs the reason.
      if (!runtime::HeldElsewhere(err)) {
        std::fputs(fmt::format("cannot take the lock: {}\n", err).c_str(),
                   stderr);
      }
    });
  }
  return lock;
}

// The signal task: the shutdown event, then the clean-up of every task.
void StartExitHandler(const std::shared_ptr<Wiring>& w,
                      const std::shared_ptr<api::Client>& client,
                      uint64_t host_id, bool cloud_tags) {
  StartTask("exit-handler", [w, client, host_id, cloud_tags] {
    runtime::HandleStandardSignals(
        [client, host_id, checkin = w->checkin](const std::string& message) {
          checkin->SendShutdownEvent(*client, host_id, message);
        },
        std::string(kName), std::string(kVersion),
        [w, cloud_tags](runtime::StageMarker& stage) {
          return CleanUp(*w, cloud_tags, stage);
        });
  });
}

}  // namespace

void Run() {
  // Every option is settled here, and the one network built, before any
  // task starts; the tasks get the values, the network and the client they
  // use.
  const Settled& settled = ConfigInit();
  const Options& o = settled.opts;
  const std::shared_ptr<api::Client> client = settled.client;

  const std::shared_ptr<runtime::ProcessLock> lock = TakeLock(o);

  auto w = std::make_shared<Wiring>();
  w->samples = MakeChan<metrics::Sample>(kSampleQueueSize);
  w->events = MakeChan<api::Event>(kEventQueueSize);
  w->vars = MakeChan<api::StringMap>(kVariablesQueueSize);
  w->one_sec = NewTicker(1s, 1s, Clock::Real());
  w->checkin = new runtime::Checkin;

  log::Printf("{} version {} starting, sending to [{}]", kName, kVersion,
              fmt::join(o.aggr_uri, " "));

  w->send_to_aggr_exited = MakeChan<int>(1);
  w->send_to_aggr_exited->TrySend(1);

  // Until here the stop signals end the process by their default action;
  // from now on only the signal thread takes them, and every thread started
  // later inherits the blocked mask.
  BlockStopSignals();
  StartExitHandler(w, client, o.host_id, o.enable_cloud_tags);
  const uint64_t host_id = o.host_id;

  if (o.fetch_config) {
    auto reported = client->agents.ReportConfig(o.host_id, kName,
                                                ConfigReport(settled.cfg));
    if (reported.err)
      log::Warnf("can't report config to API: {}", reported.err);
  }

  if (!o.profiling.empty()) {
    StartTask("profile", [client, host_id, option = o.profiling] {
      log::Println(profile::Profile(*client, host_id, kName, option).Message());
    });
  }

  w->checkin->Setup(kName, kVersion, BuildVersion(), *client);
  w->checkin->Send(o.host_id);
  w->checkin->SendStartupEvent(*client, o.host_id, kName, kVersion);

  // The aggregator sender gets the list with the run directory filled in.
  // The options stay as parsed: the signal task already reads them.
  std::vector<std::string> aggr_uris =
      runtime::ReplacePathPartSlice(o.aggr_uri, "{RUNDIR}", o.run_dir);

  StartCheckinLoop(w, o.api_token, o.host_id, lock);
  StartMissedTicksReporter(w, o.host_id);
  StartApiTrafficReporter(w, client, o.host_id);
  StartEventReporter(w, client);
  StartVariablesSender(w, client, o.host_id);

  if (o.enable_cloud_tags) {
    w->syncer = runtime::NewSyncer(
        o.host_id, w->one_sec->Subscribe("TagSyncer"),
        std::make_shared<runtime::HostsTagsClient>(client->hosts), "merge");
    w->SetTags(w->syncer->AddSource("CloudTags"));
  }

  // Nothing else takes this token: it is there since the start.
  w->send_to_aggr_exited->TryRecv();
  StartAggregatorSender(w, std::move(aggr_uris), o.aggr_bin_proto);

  StartClusterTask(w, client, settled.network.transport, o.host_id,
                   o.poll_interval);

  // The main thread has nothing more to do; the process ends through the
  // signal handler.
  Done never;
  never.Wait();
  ExitNow(0);
}

}  // namespace ox::agent
