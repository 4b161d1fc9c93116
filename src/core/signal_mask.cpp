/*
 * Blocks the stop signals per thread, either for good or for a scope, from one shared set.
 */
#include "core/signal_mask.h"

#include <pthread.h>
#include <signal.h>

namespace ox {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ScopedStopSignalsBlocked::ScopedStopSignalsBlocked() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

ScopedStopSignalsBlocked::~ScopedStopSignalsBlocked() {
  // Restoring the whole mask, rather than unblocking the set, keeps signals blocked that were
  // blocked before.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace ox
