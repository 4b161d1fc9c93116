#include "agent/startup.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/identity.h"
#include "agent/options.h"
#include "log/logger.h"
#include "runtime/lock.h"

namespace ox::agent {
namespace {

// The platform's description of the signals the agent stops on.
const char* SignalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void Run() {
  // Every thread started from here on inherits the blocked mask, so the
  // stop signals are only ever taken by sigwait below.
  sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  configInit();
  const Options& o = Opts();

  if (!runtime::IsSupervisorChild()) {
    if (runtime::LockProcess(o.lock_dir, fmt::format("{}_{}", kName, o.host_id))) {
      std::fputs("another instance appears to be running\n", stderr);
      std::fflush(stderr);
      std::_Exit(5);
    }
  }

  log::Printf("{} version {} starting, sending to [{}]", kName, kVersion,
              fmt::join(o.aggr_uri, " "));

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  log::Println(kName, "version", kVersion, "exiting on", SignalText(sig));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace ox::agent
