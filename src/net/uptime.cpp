#include "net/uptime.h"

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "core/chan.h"
#include "core/signal_mask.h"

namespace ox::net {
namespace {

// Process-wide because one counting thread serves every connection wrapper.
std::atomic<uint32_t> g_uptime{1};
std::atomic<bool> g_frozen{false};

// Counts until the process ends. Held in a function-local static so that a
// test binary returning from main joins it instead of leaving it running
// through static destruction.
class UptimeTicker {
 public:
  UptimeTicker()
      : thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

 private:
  void Run(std::stop_token stop) {
    BlockStopSignals();
    // The wait for the next second ends early when the process ends.
    Done stopped;
    std::stop_callback wake(stop, [&stopped] { stopped.Close(); });
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool first = true;
    while (!stopped.WaitUntil(next)) {
      // Like a ticker, drop ticks missed while the machine was suspended.
      next += std::chrono::seconds(1);
      if (auto now = std::chrono::steady_clock::now(); next <= now) {
        next = now + std::chrono::seconds(1);
      }
      // The first tick only starts the count, so the counter never runs
      // ahead of the real uptime.
      if (first) {
        first = false;
        continue;
      }
      if (!g_frozen.load(std::memory_order_relaxed)) {
        g_uptime.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  std::jthread thread_;
};

}  // namespace

void StartUptime() { static UptimeTicker ticker; }

uint32_t Uptime() { return g_uptime.load(std::memory_order_relaxed); }

namespace internal {

void FreezeUptime(uint32_t v) {
  g_frozen.store(true);
  g_uptime.store(v);
}

void UnfreezeUptime() { g_frozen.store(false); }

}  // namespace internal
}  // namespace ox::net
