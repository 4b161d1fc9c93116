// The footprint floor: a program linked with the same libraries as the
// agent that initialises OpenSSL and wakes once a second and every 29 ms,
// as the agent's ticker and pacing do, doing nothing else. The footprint
// run compares the idle agent against it.
#include <openssl/ssl.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/options.h"

namespace {
std::atomic<bool> g_stop{false};
}

int main() {
  OPENSSL_init_ssl(0, nullptr);
  // Use the agent library so that the program maps what the agent maps.
  (void)ox::agent::LogFilePath("", 0);
  signal(SIGTERM, [](int) { g_stop = true; });
  signal(SIGINT, [](int) { g_stop = true; });
  std::thread ticker([] {
    auto next = std::chrono::steady_clock::now();
    while (!g_stop) {
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
    }
  });
  auto next = std::chrono::steady_clock::now();
  while (!g_stop) {
    next += std::chrono::milliseconds(29);
    std::this_thread::sleep_until(next);
  }
  ticker.join();
  return 0;
}
