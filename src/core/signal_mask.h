// Which thread takes the stop signals.
#pragma once

namespace ox {

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread. Every
// background thread calls it first, so that once the agent's signal thread
// runs, it alone takes those signals with sigwait.
void BlockStopSignals();

}  // namespace ox
