// The process uptime counter: whole seconds since the counter started,
// never less than 1. Connection wrappers read it to move their deadlines at
// most once per second instead of on every read or write.
//
//   StartUptime();          // once, early; later calls do nothing
//   uint32_t u = Uptime();  // one atomic load
#pragma once

#include <cstdint>

namespace ox::net {

// Starts the background thread that counts the seconds: it lets its first
// one-second tick pass and adds 1 at every further tick. Safe to call from
// any thread, any number of times. The thread ends when the process does
// (it is joined at static destruction, so it never outlives a test binary).
void StartUptime();

// The counter: 1 at start.
uint32_t Uptime();

namespace internal {
// Test seam: sets the counter to `v` and stops the thread from counting
// until UnfreezeUptime, so that tests decide when a "second" passes.
void FreezeUptime(uint32_t v);
void UnfreezeUptime();
}  // namespace internal

}  // namespace ox::net
