#include "agent/startup.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/identity.h"
#include "agent/options.h"
#include "core/sys.h"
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

}  // namespace

void Run() {
  configInit();
  const Options& o = Opts();

  if (!runtime::IsSupervisorChild()) {
    if (runtime::LockProcess(o.lock_dir, fmt::format("{}_{}", kName, o.host_id))) {
      std::fputs("another instance appears to be running\n", stderr);
      ExitNow(5);
    }
  }

  log::Printf("{} version {} starting, sending to [{}]", kName, kVersion,
              fmt::join(o.aggr_uri, " "));

  if (o.fetch_config) {
    auto reported =
        ApiClient().Agents.ReportConfig(o.host_id, kName, ConfigReport(Registry()));
    if (reported.err) log::Warnf("can't report config to API: {}", reported.err);
  }

  // Until here the stop signals end the process by their default action;
  // from now on they are only taken by sigwait, and threads started later
  // inherit the blocked mask.
  BlockStopSignals();
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&stop, s);
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  log::Println(kName, "version", kVersion, "exiting on", SignalText(sig));
  ExitNow(0);
}

}  // namespace ox::agent
