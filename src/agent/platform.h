// The few places where FreeBSD and Linux differ for the agent.
#pragma once

namespace ox::agent {

// Pins the process to one CPU (the first it may run on), so that the agent's
// threads interleave rather than run in parallel. Threads started later
// inherit the mask. Failure is harmless and ignored.
void LimitToOneCpu();

}  // namespace ox::agent
