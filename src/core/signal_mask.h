// Which thread takes the stop signals.
#pragma once

#include <signal.h>

namespace ox {

// The stop signals: SIGHUP, SIGINT and SIGTERM.
sigset_t StopSignals();

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread. Every
// background thread calls it first, so that once the agent's signal thread
// runs, it alone takes those signals with sigwait.
void BlockStopSignals();

// Blocks the stop signals in the calling thread while it lives and then
// puts the previous mask back. A thread started meanwhile inherits the
// blocked mask, so no stop signal can reach it before its first line runs.
class ScopedStopSignalsBlocked {
 public:
  ScopedStopSignalsBlocked();
  ~ScopedStopSignalsBlocked();
  ScopedStopSignalsBlocked(const ScopedStopSignalsBlocked&) = delete;
  ScopedStopSignalsBlocked& operator=(const ScopedStopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace ox
