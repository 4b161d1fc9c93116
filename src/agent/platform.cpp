#include "agent/platform.h"

#include <sched.h>

#if defined(__FreeBSD__)
#include <sys/param.h>
#include <sys/cpuset.h>
#endif

namespace ox::agent {

// The CPU the process runs on now (so that several agents on one machine
// spread out instead of crowding onto CPU 0), else the first allowed one.
void LimitToOneCpu() {
#if defined(__FreeBSD__)
  cpuset_t mask;
  CPU_ZERO(&mask);
  if (cpuset_getaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof(mask),
                         &mask) != 0) {
    return;
  }
  auto pin = [](int cpu) {
    cpuset_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    cpuset_setaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof(one), &one);
  };
#else
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return;
  auto pin = [](int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof(one), &one);
  };
#endif
  int current = sched_getcpu();
  if (current >= 0 && current < CPU_SETSIZE && CPU_ISSET(current, &mask)) {
    pin(current);
    return;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      pin(cpu);
      return;
    }
  }
}

}  // namespace ox::agent
