// Check-in and task health: the agent's status record, a table with the
// latest health report of every long-lived task, the once-a-minute check-in
// that carries both to the monitoring service, and the agent's start-up and
// shutdown events.
//
//   // Start-up (main task) makes the agent's one Checkin and hands it to
//   // every task that reports:
//   runtime::Checkin& checkin = *new runtime::Checkin;
//   checkin.Setup("ox-rivur-izodida", "1.0.0", build_description, *client);
//   checkin.Send(host_id);                        // an immediate check-in
//   checkin.SendStartupEvent(*client, host_id, name, version);
//
//   // A long-lived task:
//   StartTask("cluster", [&checkin] {
//     auto state = checkin.StartWithTimeout("MonitorCluster", 0s);
//     runtime::ExitGuard exit(state);             // Exit on every way out
//     while (auto t = ticks->Recv()) {
//       if (Error err = Work()) state->Warn(err.Message()); else state->Ok();
//     }
//   });
//
//   // The check-in loop, on the ticker subscription "SendLoop":
//   checkin.SendLoop(api_token, host_id, sub->C(), Clock::Real());
//
// Task statuses: "Started", "OK", "Warn", "Error", and the exit statuses
// "ExitedOK", "ExitedWarn" and "Exited". An exit is reported as "Exited" and
// stored according to the status the task held before: none, "Started",
// "OK" or "ExitedOK" -> "ExitedOK"; "Warn" or "ExitedWarn" -> "ExitedWarn";
// anything else -> "Exited". Entries are never removed: a task that has
// exited keeps being reported with every check-in.
//
// A Checkin is never destroyed while the process runs: tasks may still
// report while the process ends. A test builds a Checkin of its own.
//
// Thread safety: every operation may be called from any thread. A
// Checkin's lock guards the agent status, the task table, the client and
// the agent's name; it is held only while they are read or written, never
// during a request. Each State has its own lock. Lock order: a State's lock
// before its Checkin's lock (reporting on a State updates the table while
// holding the State's lock); nothing takes them the other way.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ident.h"
#include "core/mutex.h"
#include "core/ticker.h"
#include "runtime/state.h"

namespace ox::runtime {

inline constexpr std::string_view kStatusStarted = "Started";
inline constexpr std::string_view kStatusOK = "OK";
inline constexpr std::string_view kStatusWarn = "Warn";
inline constexpr std::string_view kStatusError = "Error";
inline constexpr std::string_view kStatusExited = "Exited";
inline constexpr std::string_view kStatusExitedOK = "ExitedOK";
inline constexpr std::string_view kStatusExitedWarn = "ExitedWarn";

// The agent status, the task table and what a check-in needs to post them.
// REQUIRES: a Checkin outlives the States it made.
class Checkin {
 public:
  Checkin() = default;
  Checkin(const Checkin&) = delete;
  Checkin& operator=(const Checkin&) = delete;

  // Fills the agent status: the process id, `version`, the start time (also
  // the first check-in time) and the source revision, which is the text of
  // `build_version` after its last blank ("" when there is no blank after the
  // first character). Remembers `client` and `name` for Send, and `clock`,
  // which from now on stamps the agent status, the task entries and the
  // agent events (the real clock until Setup).
  // REQUIRES: `client` and `clock` outlive every later call on this Checkin.
  void Setup(std::string_view name, std::string_view version,
             std::string_view build_version, api::Client& client,
             Clock& clock = Clock::Real()) EXCLUDES(mu_);

  // Writes the task's entry: `status` (an exit, "Exited", mapped as described
  // above), `event` and the current time. Returns the status stored.
  std::string Update(std::string_view task, std::string_view status,
                     std::string_view event) EXCLUDES(mu_);

  // One check-in for `host_id`: stamps the agent status with the current time
  // and posts a copy of it with every task entry. The outcome is logged:
  // "checkin failed: <error>" (WARN), "checkin failed with http status <code>
  // <status>" (INFO) for a response other than 200, else "checkin OK" (INFO).
  // Nothing is retried. Without Setup only the failure is logged.
  void Send(uint64_t host_id) EXCLUDES(mu_);

  // The check-in loop: for each tick from `ticks`, checks in unless the tick
  // falls before the scheduled time, then schedules the next check-in at a
  // second of the following minute that depends on `token`, `host_id` and
  // that minute. The first tick checks in at once. Returns when `ticks` is
  // closed. The current time is read from `clock`, and the loop waits for
  // ticks through it. `before_send`, when given, runs before each check-in
  // (the agent checks its lock file there).
  void SendLoop(std::string_view token, uint64_t host_id,
                std::shared_ptr<Chan<TickTime>> ticks,
                Clock& clock = Clock::Real(),
                const std::function<void()>& before_send = nullptr);

  // Posts the event "Agent Startup" ("<name> starting version <version>").
  // Logs "sent agent startup event to API", or "could not send agent startup
  // event to API" on failure (without the error).
  void SendStartupEvent(api::Client& client, uint64_t host_id,
                        std::string_view name, std::string_view version);

  // Logs "sending shutdown event" and posts the event "Agent Shutdown" with
  // `message`. On failure logs "could not send shutdown event: <error>".
  void SendShutdownEvent(api::Client& client, uint64_t host_id,
                         std::string_view message);

  // Starts health reporting for the task `name`: records "Started" and
  // returns its State. A second start under the same name makes a new State
  // and overwrites the entry. `timeout` is accepted for the callers' sake and
  // ignored: no task is watched for silence.
  std::shared_ptr<State> StartWithTimeout(std::string_view name,
                                          std::chrono::nanoseconds timeout);

  // The task table now, ordered by task name.
  std::vector<api::AgentTaskStatus> Tasks() EXCLUDES(mu_);

 private:
  // The current time of the check-in's clock.
  Ts Now() EXCLUDES(mu_);

  Mutex mu_;
  api::AgentStatus status_ GUARDED_BY(mu_);
  api::Client* client_ GUARDED_BY(mu_) = nullptr;
  Clock* clock_ GUARDED_BY(mu_) = &Clock::Real();
  std::string name_ GUARDED_BY(mu_);
  std::map<std::string, api::AgentTaskStatus, std::less<>> tasks_
      GUARDED_BY(mu_);
};

}  // namespace ox::runtime
