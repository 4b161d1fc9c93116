// CPU profiling by SIGPROF. The handler only copies the interrupted stack
// into a table allocated before the timer starts; symbolising and encoding
// happen in StopCPUProfile, on the profiling task.
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "core/mutex.h"
#include "core/stacktrace.h"
#include "profile/pprof.h"
#include "profile/profiler.h"
#include "profile/signal_context.h"

namespace ox::profile {
namespace {

constexpr int kHz = 100;
constexpr int64_t kPeriodNanos = 1'000'000'000 / kHz;
// Distinct stacks kept per profile; later distinct stacks count as lost.
constexpr size_t kSlots = 2048;
constexpr size_t kProbes = 32;

struct Slot {
  uint64_t hash = 0;
  uint64_t count = 0;
  int depth = 0;
  void* pcs[kMaxStackFrames];
};

struct CpuState {
  std::atomic<bool> on{false};
  // Taken by the handler around its table update; a tick that finds it
  // taken (another thread's tick at the same moment) is counted as lost.
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  std::atomic<uint64_t> lost{0};
  Slot* slots = nullptr;
};

// Process-wide because the SIGPROF handler is: it finds its table here.
CpuState g_cpu;
Mutex g_cpu_mu;  // serialises Start and Stop
std::string* g_out GUARDED_BY(g_cpu_mu) = nullptr;
std::unique_ptr<Slot[]> g_table GUARDED_BY(g_cpu_mu);
int64_t g_start_nanos GUARDED_BY(g_cpu_mu) = 0;
std::chrono::steady_clock::time_point g_start_mono GUARDED_BY(g_cpu_mu);

void OnProf(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  if (g_cpu.on.load(std::memory_order_acquire)) {
    if (g_cpu.busy.test_and_set(std::memory_order_acquire)) {
      g_cpu.lost.fetch_add(1, std::memory_order_relaxed);
    } else if (!g_cpu.on.load(std::memory_order_acquire)) {
      // Stopped between the two checks: the table may be gone.
      g_cpu.busy.clear(std::memory_order_release);
    } else {
      void* pcs[kMaxStackFrames + 8];
      int n = CaptureStack(pcs, kMaxStackFrames + 8, 0);
      n = TrimToInterrupted(pcs, n, InterruptedPc(context));
      const int from = 0;
      const int depth = std::min(n, kMaxStackFrames);
      uint64_t h = 1469598103934665603ull;
      for (int i = 0; i < depth; ++i)
        h = (h ^ uint64_t(uintptr_t(pcs[from + i]))) * 1099511628211ull;
      if (h == 0) h = 1;
      bool stored = false;
      for (size_t p = 0; p < kProbes; ++p) {
        Slot& s = g_cpu.slots[(h + p) % kSlots];
        if (s.hash == 0) {
          s.hash = h;
          s.depth = depth;
          std::memcpy(s.pcs, pcs + from, sizeof(void*) * size_t(depth));
        }
        if (s.hash == h && s.depth == depth &&
            std::memcmp(s.pcs, pcs + from, sizeof(void*) * size_t(depth)) ==
                0) {
          ++s.count;
          stored = true;
          break;
        }
      }
      if (!stored) g_cpu.lost.fetch_add(1, std::memory_order_relaxed);
      g_cpu.busy.clear(std::memory_order_release);
    }
  }
  errno = saved_errno;
}

void SetTimer(int hz) {
  itimerval tv{};
  if (hz > 0) {
    tv.it_interval.tv_usec = 1'000'000 / hz;
    tv.it_value = tv.it_interval;
  }
  setitimer(ITIMER_PROF, &tv, nullptr);
}

}  // namespace

Error StartCPUProfile(std::string* out) {
  MutexLock lock(g_cpu_mu);
  if (g_out != nullptr) return Error("cpu profiling already in use");
  WarmUpStackCapture();
  g_table = std::make_unique<Slot[]>(kSlots);
  g_cpu.slots = g_table.get();
  g_cpu.lost.store(0);
  g_out = out;
  g_start_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  g_start_mono = std::chrono::steady_clock::now();

  struct sigaction sa {};
  sa.sa_sigaction = OnProf;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPROF, &sa, nullptr) != 0) {
    g_out = nullptr;
    g_table.reset();
    return Errorf("can't install the profiling signal handler: {}",
                  std::strerror(errno));
  }
  g_cpu.on.store(true, std::memory_order_release);
  SetTimer(kHz);
  return {};
}

void StopCPUProfile() {
  MutexLock lock(g_cpu_mu);
  if (g_out == nullptr) return;
  SetTimer(0);
  g_cpu.on.store(false, std::memory_order_release);
  // A tick already delivered finds `on` false; a pending one is dropped.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPROF, &sa, nullptr);
  // Wait for a handler that is still copying.
  while (g_cpu.busy.test_and_set(std::memory_order_acquire)) {
  }
  g_cpu.busy.clear(std::memory_order_release);

  ProfileData p;
  p.sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.period_type = {"cpu", "nanoseconds"};
  p.period = kPeriodNanos;
  p.time_nanos = g_start_nanos;
  p.duration_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - g_start_mono)
                         .count();
  for (size_t i = 0; i < kSlots; ++i) {
    const Slot& s = g_table[i];
    if (s.count == 0) continue;
    p.samples.push_back(
        {.stack = std::vector<void*>(s.pcs, s.pcs + s.depth),
         .values = {int64_t(s.count), int64_t(s.count) * kPeriodNanos}});
  }
  g_cpu.slots = nullptr;
  g_table.reset();
  // An encoding failure leaves the buffer empty; the upload then fails
  // visibly at the service rather than sending half a profile.
  (void)WriteProfile(p, *g_out);
  g_out = nullptr;
}

bool CPUProfiling() {
  MutexLock lock(g_cpu_mu);
  return g_out != nullptr;
}

}  // namespace ox::profile
