#include "core/exit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/signal_mask.h"

namespace ox {
namespace {

constexpr auto kSafetyDelay = std::chrono::seconds(5);

}  // namespace

void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void StartSafetyExit(int code) {
  ScopedStopSignalsBlocked blocked;  // the thread inherits the mask
  try {
    std::thread([code] {
      std::this_thread::sleep_for(kSafetyDelay);
      std::_Exit(code);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the exit goes on without its guard.
  }
}

}  // namespace ox
