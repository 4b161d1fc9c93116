// What a profiling signal handler needs from the interrupted context.
// Async-signal-safe.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <cstring>

namespace ox::profile {

// The interrupted instruction (one branch per platform); 0 where unknown.
inline uintptr_t InterruptedPc(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__linux__) && defined(__x86_64__)
  return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__linux__) && defined(__aarch64__)
  return uintptr_t(uc->uc_mcontext.pc);
#elif defined(__FreeBSD__) && defined(__x86_64__)
  return uintptr_t(uc->uc_mcontext.mc_rip);
#else
  (void)uc;
  return 0;
#endif
}

// Drops the handler's own frames and the signal trampoline from a stack
// captured in a handler, so that it starts at the interrupted instruction;
// returns the new depth. Return addresses are looked up one byte back, so
// the exact pc is stored one byte on. Without a pc only the handler's
// frame goes.
inline int TrimToInterrupted(void** pcs, int n, uintptr_t pc) {
  int from = n > 0 ? 1 : 0;
  for (int i = 0; pc != 0 && i < n && i < 8; ++i) {
    if (uintptr_t(pcs[i]) == pc) {
      from = i;
      pcs[i] = reinterpret_cast<void*>(pc + 1);
      break;
    }
  }
  std::memmove(pcs, pcs + from, sizeof(void*) * size_t(n - from));
  return n - from;
}

}  // namespace ox::profile
