// The sandbox's fault engine: the faults in place, which request takes
// which, and the waits a fault's delay, hang or drip makes. What a fault
// does to the connection is the server's to carry out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "loopback_http/server.h"
#include "sandbox/module.h"
#include "sandbox/sandbox.h"

namespace ox::sandbox {

class FaultEngine {
 public:
  struct Taken {
    uint64_t id;
    Fault fault;
  };

  // Puts `fault` in place after those already there; its id.
  Result<uint64_t> Add(Fault fault) EXCLUDES(mu_);
  // The faults in place with their ids, in the order they match.
  std::vector<std::pair<uint64_t, Fault>> List() const EXCLUDES(mu_);
  // The first fault whose method and path match the call's target, or
  // `second_target` when that is not "" (a module's name for the call);
  // a fault with a count is used up when it reaches 0.
  std::optional<Taken> Take(const Call& call,
                            const std::string& second_target) EXCLUDES(mu_);
  // Restarts the generator that draws against the faults' chances.
  void Seed(uint64_t seed) EXCLUDES(mu_);
  // Ends every Sleep in progress; with `clear_faults` also drops the
  // faults.
  void Release(bool clear_faults) EXCLUDES(mu_);
  // Ends every Sleep for good: the sandbox is stopping.
  void Stop() EXCLUDES(mu_);

  // Waits until `deadline` (none: forever). Returns kReleased or kStopping
  // when that came first.
  enum class Wake { kDeadline, kReleased, kStopping };
  Wake Sleep(std::optional<std::chrono::steady_clock::time_point> deadline)
      EXCLUDES(mu_);
  // Writes a kRaw fault's bytes to `conn`, dripping them when it says
  // so, until done, the peer leaves or the sandbox stops (a release ends
  // only the pauses, not the answer).
  void WriteRaw(const Fault& f, loopback_http::Connection& conn)
      EXCLUDES(mu_);

 private:
  struct Active {
    uint64_t id;
    Fault fault;
    std::optional<std::regex> re;
  };

  mutable Mutex mu_;
  // Signalled when sleepers are released or the sandbox stops.
  CondVar changed_;
  std::vector<Active> faults_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::mt19937_64 chance_gen_ GUARDED_BY(mu_){1};
  uint64_t release_gen_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace ox::sandbox
