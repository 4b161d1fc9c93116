/*
 * Turns task reports into a status table and posts copies of that table to the monitoring service.
 * A task reports through a CheckinState, which rejects anything after its exit and passes the rest
 * to Update, where the entry is stamped and an exit is mapped by the entry's earlier status. Send
 * copies the agent status and the table under the lock and makes the request after releasing it.
 * SendLoop decides which ticks lead to a Send. Setup has to come before Send, which without a
 * client only logs a failure.
 */
#include "runtime/checkin.h"

#include <unistd.h>

#include <ctime>
#include <map>
#include <utility>

#include "core/ident.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "log/fatal.h"
#include "log/logger.h"
#include "runtime/event_reporter.h"

namespace ox::runtime {
namespace {

// How long SendLoop waits for a tick before it simply waits again. Ticks
// come every second; this only bounds a single wait.
constexpr auto kIdleWait = std::chrono::hours(24);

// "1.0.0 (go1.21) 4f2a9c1e" gives "4f2a9c1e". A trailing blank, as in "1.0.0 ", gives "": the
// substring then starts exactly at the end, which substr allows.
std::string ShaOf(std::string_view build_version) {
  const size_t blank = build_version.rfind(' ');
  if (blank == std::string_view::npos || blank == 0) return "";
  return std::string(build_version.substr(blank + 1));
}

// The exit statuses are inputs too, so a repeated exit keeps its result: "ExitedWarn" stays
// "ExitedWarn". An unknown status falls through to "Exited", as "Error" does. The views returned
// point at constants, so callers may keep them.
std::string_view ExitStatusAfter(std::string_view previous) {
  if (previous.empty() || previous == kStatusStarted || previous == kStatusOK ||
      previous == kStatusExitedOK) {
    return kStatusExitedOK;
  }
  if (previous == kStatusWarn || previous == kStatusExitedWarn) {
    return kStatusExitedWarn;
  }
  return kStatusExited;
}

// A time as Go's %v of a UTC time.Time prints it.
std::string GoUtcText(Ts t) {
  const std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n) + " +0000 UTC";
}

// Rounds down, so a stamp is not ahead of the clock: 1'700'000'100.5 s becomes 1'700'000'100.
Ts Seconds(std::chrono::system_clock::time_point t) {
  return static_cast<Ts>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

class CheckinState final : public State {
 public:
  CheckinState(Checkin& owner, std::string name)
      : owner_(owner), name_(std::move(name)) {}

  void Ok() override { SetState(kStatusOK, ""); }
  void Warn(std::string_view text) override { SetState(kStatusWarn, text); }
  void Error(std::string_view text) override { SetState(kStatusError, text); }
  void Exit() override { SetState(kStatusExited, ""); }
  const std::string& Name() const override { return name_; }

 private:
  // The State's lock is held across the table update, so reports made through one State reach the
  // table in order and none can slip in behind its exit.
  void SetState(std::string_view status, std::string_view event) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (exited_) {
      // A task reporting after its own exit is a bug in that task.
      log::Panic(fmt::format("checkin {} for exited {}", status, name_));
    }
    owner_.Update(name_, status, event);
    // Compares the status as reported. The table may hold "ExitedOK" or "ExitedWarn" instead,
    // which is what Update returns and this method ignores.
    if (status == kStatusExited) exited_ = true;
  }

  Checkin& owner_;
  const std::string name_;
  Mutex mu_;  // before the owner's lock
  bool exited_ GUARDED_BY(mu_) = false;
};

}  // namespace

// Takes the lock because Setup may replace the clock. Code that already holds mu_, such as Update
// and Send, has to read clock_ directly.
Ts Checkin::Now() {
  MutexLock lock(mu_);
  return Seconds(clock_->Now());
}

void Checkin::Setup(std::string_view name, std::string_view version,
                    std::string_view build_version, api::Client& client,
                    Clock& clock) {
  MutexLock lock(mu_);
  clock_ = &clock;
  const Ts now = Seconds(clock.Now());
  status_.pid = static_cast<int64_t>(::getpid());
  status_.version = std::string(version);
  status_.started = now;
  status_.ts = now;
  status_.sha = ShaOf(build_version);
  client_ = &client;
  name_ = std::string(name);
}

std::string Checkin::Update(std::string_view task, std::string_view status,
                            std::string_view event) {
  MutexLock lock(mu_);
  const Ts now = Seconds(clock_->Now());
  auto it = tasks_.find(task);
  if (status == kStatusExited) {
    // The mapping needs the old entry, so it runs before the entry is overwritten. A task without
    // an entry counts as having an empty status and ends as "ExitedOK".
    status = ExitStatusAfter(it == tasks_.end() ? std::string_view()
                                                : it->second.status);
  }
  if (it == tasks_.end()) {
    it = tasks_.emplace(std::string(task), api::AgentTaskStatus{}).first;
  }
  // Replaces the whole entry, so the text of an earlier warning does not survive a later report
  // with an empty event.
  it->second = api::AgentTaskStatus{std::string(task), std::string(status),
                                    std::string(event), now};
  return it->second.status;
}

void Checkin::Send(uint64_t host_id) {
  api::AgentStatus status;
  api::Client* client = nullptr;
  std::string name;
  {
    MutexLock lock(mu_);
    status_.ts = Seconds(clock_->Now());
    status = status_;
    // Only the copy gets the task list; status_ itself stays without one. The list is present,
    // though empty, when no task has reported yet.
    status.tasks.emplace();
    status.tasks->reserve(tasks_.size());
    for (const auto& [task, entry] : tasks_) status.tasks->push_back(entry);
    client = client_;
    name = name_;
  }
  if (client == nullptr) {
    log::Warnln("checkin failed:", "not set up");
    return;
  }
  api::Reply r = client->agents.CheckIn(host_id, name, status);
  // A reply with neither an error nor a response falls through to "checkin OK".
  if (r.err) {
    log::Warnln("checkin failed:", r.err);
  } else if (r.response && r.response->status_code != 200) {
    log::Println("checkin failed with http status", r.response->status_code,
                 EscapeControls(r.response->status));
  } else {
    log::Println("checkin OK");
  }
}

void Checkin::SendLoop(std::string_view token, uint64_t host_id,
                       std::shared_ptr<Chan<TickTime>> ticks, Clock& clock,
                       const std::function<void()>& before_send) {
  // The same token and host give the same seed, so an agent keeps its schedule across restarts.
  const auto seed =
      static_cast<uint32_t>(IDFromString(fmt::format("{}:{}", token, host_id)));
  // Empty until the first check-in, which lets the first tick through.
  std::optional<Ts> next;
  for (;;) {
    // Waiting through the clock lets a test on a FakeClock see when a tick
    // has been dealt with (the loop sleeps again).
    if (clock.SelectUntil({ticks.get()}, clock.SteadyNow() + kIdleWait) < 0) {
      continue;
    }
    auto tick = ticks->TryRecv();
    if (tick.Closed()) return;
    if (!tick) continue;
    // Compares the tick's own time, and a tick later than the scheduled second still passes. A
    // missed tick therefore delays a check-in but does not drop it.
    if (next && Seconds(*tick.value) < *next) continue;

    if (before_send) before_send();
    Send(host_id);
    // The next whole minute; a time on a whole minute is that minute.
    const Ts now = Seconds(clock.Now());
    // Rounds up: 1'700'000'001 + 59 = 1'700'000'060, divided by 60 and multiplied back gives
    // 1'700'000'040. The clock is read after Send, so a slow request moves the schedule on from
    // the time it ended.
    const Ts minute = static_cast<Ts>((uint64_t{now} + 59) / 60 * 60);
    next = RandomlyWithinNext(minute, 60, seed);
    if (log::Level() >= log::kDebug) {
      log::Debugln("\tCheckin done! Go again at", GoUtcText(*next));
    }
  }
}

void Checkin::SendStartupEvent(api::Client& client, uint64_t host_id,
                               std::string_view name,
                               std::string_view version) {
  api::Event ev =
      NewEvent(host_id, "Agent Startup", "info",
               fmt::format("{} starting version {}", name, version), Now());
  if (client.events.Create(ev).err) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

void Checkin::SendShutdownEvent(api::Client& client, uint64_t host_id,
                                std::string_view message) {
  log::Println("sending shutdown event");
  api::Event ev = NewEvent(host_id, "Agent Shutdown", "info", message, Now());
  if (api::Reply r = client.events.Create(ev); r.err) {
    log::Println("could not send shutdown event:", r.err);
  }
}

std::shared_ptr<State> Checkin::StartWithTimeout(
    std::string_view name, std::chrono::nanoseconds /*timeout*/) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<CheckinState>(*this, std::string(name));
  // Goes straight to Update, since State has no call for "Started". An older State of the same
  // name still writes to this same entry.
  Update(name, kStatusStarted, "");
  return state;
}

std::vector<api::AgentTaskStatus> Checkin::Tasks() {
  MutexLock lock(mu_);
  std::vector<api::AgentTaskStatus> out;
  out.reserve(tasks_.size());
  for (const auto& [task, entry] : tasks_) out.push_back(entry);
  return out;
}

}  // namespace ox::runtime
