/*
 * Keeps an ordered list of faults and gives a request a copy of the first one that matches, so the
 * caller can act on it without the lock. Faults go to and from JSON through one table of action
 * names. A single mutex guards the list, the random generator and the wait state. Sleep blocks on
 * the condition variable until its deadline, a Release or a Stop, and WriteRaw makes its pauses
 * with Sleep.
 */
#include "sandbox/faults.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace ox::sandbox {
namespace {

struct ActionName {
  Fault::Action action;
  const char* name;
};
constexpr ActionName kActionNames[] = {
    {Fault::Action::kPass, "pass"},
    {Fault::Action::kRespond, "respond"},
    {Fault::Action::kHang, "hang"},
    {Fault::Action::kRedirect, "redirect"},
    {Fault::Action::kClose, "close"},
    {Fault::Action::kChunkedEmpty, "chunked-empty"},
    {Fault::Action::kRaw, "raw"},
};

}  // namespace

Json FaultToJson(const Fault& f) {
  std::string action;
  for (const auto& a : kActionNames) {
    if (a.action == f.action) action = a.name;
  }
  return {{"method", f.method},
          {"path", f.path},
          {"regex", f.regex},
          {"action", action},
          {"status", f.status},
          {"body", f.body},
          {"contentType", f.content_type},
          {"location", f.location},
          {"delayMs", f.delay.count()},
          {"dripMs", f.drip.count()},
          {"times", f.times},
          {"chance", f.chance}};
}

Result<Fault> FaultFromJson(const Json& j) {
  if (!j.is_object()) return Unexpected(Error("fault: not a JSON object"));
  Fault f;
  try {
    if (j.contains("action")) {
      const auto name = j.at("action").get<std::string>();
      auto it = std::ranges::find_if(
          kActionNames, [&](const ActionName& a) { return name == a.name; });
      if (it == std::end(kActionNames)) {
        return Unexpected(Errorf("fault: unknown action {:?}", name));
      }
      f.action = it->action;
    }
    // A missing key keeps the default of a fresh Fault; a value of the wrong type throws and
    // becomes the error below.
    f.method = j.value("method", f.method);
    f.path = j.value("path", f.path);
    f.regex = j.value("regex", f.regex);
    f.status = j.value("status", f.status);
    f.body = j.value("body", f.body);
    f.content_type = j.value("contentType", f.content_type);
    f.location = j.value("location", f.location);
    f.delay = std::chrono::milliseconds(j.value("delayMs", int64_t{0}));
    f.drip = std::chrono::milliseconds(j.value("dripMs", int64_t{0}));
    f.times = j.value("times", f.times);
    f.chance = j.value("chance", f.chance);
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Errorf("fault: {}", e.what()));
  }
  return f;
}

Result<uint64_t> FaultEngine::Add(Fault fault) {
  // Compiled before the lock is taken, so a bad pattern uses up no id and a slow one holds up no
  // request.
  std::optional<std::regex> re;
  if (fault.regex) {
    try {
      re.emplace(fault.path);
    } catch (const std::regex_error& e) {
      return Unexpected(
          Errorf("fault: bad regex {:?}: {}", fault.path, e.what()));
    }
  }
  MutexLock lock(mu_);
  const uint64_t id = next_id_++;
  faults_.push_back({id, std::move(fault), std::move(re)});
  return id;
}

std::vector<std::pair<uint64_t, Fault>> FaultEngine::List() const {
  std::vector<std::pair<uint64_t, Fault>> out;
  MutexLock lock(mu_);
  for (const auto& f : faults_) out.emplace_back(f.id, f.fault);
  return out;
}

void FaultEngine::Seed(uint64_t seed) {
  MutexLock lock(mu_);
  chance_gen_.seed(seed);
}

void FaultEngine::Release(bool clear_faults) {
  MutexLock lock(mu_);
  if (clear_faults) faults_.clear();
  // Sleepers compare this count with the one they saw on entry, so a release ends the waits in
  // progress but not those that start later.
  ++release_gen_;
  changed_.NotifyAll();
}

void FaultEngine::Stop() {
  MutexLock lock(mu_);
  stopping_ = true;
  changed_.NotifyAll();
}

std::optional<FaultEngine::Taken> FaultEngine::Take(
    const Call& call, const std::string& second) {
  MutexLock lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const Fault& f = it->fault;
    if (!f.method.empty() && f.method != call.method) continue;
    auto hit = [&](const std::string& target) {
      // A regex must match the whole target, query included, while a plain path need only be a
      // prefix: "/a" also takes "/ab?x=1", and an empty path takes everything.
      return it->re ? std::regex_match(target, *it->re)
                    : std::string_view(target).starts_with(f.path);
    };
    if (!hit(call.target) && (second.empty() || !hit(second))) continue;
    // Drawn only for faults that may let a request pass, so that adding one
    // does not shift the draws of the others.
    if (f.chance < 1.0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(chance_gen_) >=
            f.chance) {
      continue;
    }
    // Copied before the count drops, since erasing the entry would leave f dangling.
    Taken taken{it->id, it->fault};
    // With times at 2, the first take leaves 1 and the second erases the fault. A count of 0 or
    // less is not touched, so such a fault stays until cleared.
    if (it->fault.times > 0 && --it->fault.times == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void FaultEngine::WriteRaw(const Fault& f, loopback_http::Connection& conn) {
  if (f.drip.count() <= 0) {
    conn.Write(f.body);
    return;
  }
  // Each byte is followed by its own pause, the last one included: 5 bytes with a drip of 100 ms
  // take about 500 ms. mu_ must not be held here, because Sleep locks it.
  for (size_t i = 0; i < f.body.size(); ++i) {
    if (!conn.Write(std::string_view(f.body).substr(i, 1)) ||
        Sleep(std::chrono::steady_clock::now() + f.drip) == Wake::kStopping) {
      return;
    }
  }
}

FaultEngine::Wake FaultEngine::Sleep(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  MutexLock lock(mu_);
  const uint64_t gen = release_gen_;
  for (;;) {
    if (stopping_) return Wake::kStopping;
    if (release_gen_ != gen) return Wake::kReleased;
    if (!deadline) {
      changed_.Wait(lock);
    } else if (!changed_.WaitUntil(lock, *deadline)) {
      // The wait timed out, but a stop or release may have come in before the lock was regained;
      // either takes precedence over the deadline.
      if (stopping_) return Wake::kStopping;
      return release_gen_ != gen ? Wake::kReleased : Wake::kDeadline;
    }
  }
}

}  // namespace ox::sandbox
