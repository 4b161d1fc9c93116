// The snapshot profiles: every thread's stack, thread-creation stacks,
// blocking and lock contention; and the choice among all snapshots.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/thr.h>
#include <sys/user.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/contention.h"
#include "core/stacktrace.h"
#include "core/thread.h"
#include "profile/heap.h"
#include "profile/pprof.h"
#include "profile/profiler.h"
#include "profile/signal_context.h"

namespace ox::profile {
namespace {

using namespace std::chrono_literals;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- every thread's stack -------------------------------------------------

struct ThreadInfo {
  long tid = 0;
  std::string name{};
};

long CurrentTid() {
#if defined(__FreeBSD__)
  long tid = 0;
  thr_self(&tid);
  return tid;
#else
  return long(syscall(SYS_gettid));
#endif
}

// The threads of this process with their names (one function per
// platform).
std::vector<ThreadInfo> ListThreads() {
  std::vector<ThreadInfo> out;
#if defined(__linux__)
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ThreadInfo t{.tid = std::strtol(e->d_name, nullptr, 10)};
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::getline(comm, t.name);
    out.push_back(std::move(t));
  }
  closedir(dir);
#elif defined(__FreeBSD__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID | KERN_PROC_INC_THREAD,
                int(getpid())};
  size_t len = 0;
  if (sysctl(mib, 4, nullptr, &len, nullptr, 0) != 0) return out;
  std::vector<kinfo_proc> procs(len / sizeof(kinfo_proc) + 4);
  len = procs.size() * sizeof(kinfo_proc);
  if (sysctl(mib, 4, procs.data(), &len, nullptr, 0) != 0) return out;
  for (size_t i = 0; i < len / sizeof(kinfo_proc); ++i)
    out.push_back({.tid = procs[i].ki_tid, .name = procs[i].ki_tdname});
#endif
  return out;
}

bool SignalThread(long tid, int sig) {
#if defined(__FreeBSD__)
  return thr_kill(tid, sig) == 0;
#else
  return syscall(SYS_tgkill, getpid(), tid, sig) == 0;
#endif
}

// SIGURG asks a thread for its stack: its default action is to do nothing,
// so a late request that reaches a thread after the handler is gone is
// harmless.
constexpr int kStackSignal = SIGURG;

struct StackRequest {
  std::atomic<long> tid{0};
  std::atomic<bool> done{false};
  int depth = 0;
  void* pcs[kMaxStackFrames];
};
StackRequest g_request;

void OnStackSignal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  if (g_request.tid.load(std::memory_order_acquire) == CurrentTid() &&
      !g_request.done.load(std::memory_order_acquire)) {
    g_request.depth = CaptureStack(g_request.pcs, kMaxStackFrames, 0);
    g_request.depth = TrimToInterrupted(g_request.pcs, g_request.depth,
                                        InterruptedPc(context));
    g_request.done.store(true, std::memory_order_release);
  }
  errno = saved_errno;
}

Error GoroutineProfile(std::string& out) {
  static std::mutex mu;  // one stack collection at a time
  std::lock_guard lock(mu);
  static const bool kInstalled = [] {
    WarmUpStackCapture();
    struct sigaction sa {};
    sa.sa_sigaction = OnStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(kStackSignal, &sa, nullptr) == 0;
  }();
  ProfileData p;
  p.sample_types = {{"goroutine", "count"}};
  p.period_type = {"goroutine", "count"};
  p.period = 1;
  p.time_nanos = NowNanos();
  const long self = CurrentTid();
  for (const ThreadInfo& t : ListThreads()) {
    ProfileSample s{.values = {1}, .labels = {{"thread", t.name}}};
    if (t.tid == self) {
      void* pcs[kMaxStackFrames];
      const int n = CaptureStack(pcs, kMaxStackFrames, 0);
      s.stack.assign(pcs, pcs + n);
    } else if (kInstalled) {
      g_request.done.store(false, std::memory_order_release);
      g_request.tid.store(t.tid, std::memory_order_release);
      if (SignalThread(t.tid, kStackSignal)) {
        // A thread answers as soon as it runs; one that does not within
        // 100 ms (stopped by a debugger, say) is listed without a stack.
        const auto deadline = std::chrono::steady_clock::now() + 100ms;
        while (!g_request.done.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(50us);
        }
      }
      g_request.tid.store(0, std::memory_order_release);
      if (g_request.done.load(std::memory_order_acquire))
        s.stack.assign(g_request.pcs, g_request.pcs + g_request.depth);
    }
    p.samples.push_back(std::move(s));
  }
  return WriteProfile(p, out);
}

Error ThreadCreateProfile(std::string& out) {
  ProfileData p;
  p.sample_types = {{"threadcreate", "count"}};
  p.period_type = {"threadcreate", "count"};
  p.period = 1;
  p.time_nanos = NowNanos();
  for (ThreadCreation& c : ThreadCreations()) {
    p.samples.push_back({.stack = std::move(c.stack),
                         .values = {1},
                         .labels = {{"thread", c.name}}});
  }
  return WriteProfile(p, out);
}

// ---- blocking and contention ----------------------------------------------

struct EventCounts {
  int64_t count = 0;
  int64_t nanos = 0;
};

// Stacks of waits or contended locks, cumulative since the rate was first
// set. A plain std::mutex: the recorder runs inside our Mutex and CondVar.
struct EventTable {
  std::mutex mu;
  std::map<std::vector<void*>, EventCounts> stacks;
};
EventTable& Blocks() {
  static auto* t = new EventTable;
  return *t;
}
EventTable& Contentions() {
  static auto* t = new EventTable;
  return *t;
}

// At most this many distinct stacks are kept; later ones add to the
// counts of stacks already seen only.
constexpr size_t kMaxEventStacks = 4096;

void Record(EventTable& t, int64_t nanos) {
  void* pcs[kMaxStackFrames];
  // Leaves out this function and the recorder; the stack starts in the
  // Mutex or CondVar call.
  const int n = CaptureStack(pcs, kMaxStackFrames, 1);
  std::vector<void*> key(pcs, pcs + n);
  std::lock_guard lock(t.mu);
  auto it = t.stacks.find(key);
  if (it == t.stacks.end()) {
    if (t.stacks.size() >= kMaxEventStacks) return;
    it = t.stacks.emplace(std::move(key), EventCounts{}).first;
  }
  it->second.count++;
  it->second.nanos += nanos;
}

void RecordBlockEvent(int64_t nanos) { Record(Blocks(), nanos); }
void RecordMutexEvent(int64_t nanos) { Record(Contentions(), nanos); }

Error EventProfile(EventTable& t, std::string& out) {
  ProfileData p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.period_type = {"contentions", "count"};
  p.period = 1;
  p.time_nanos = NowNanos();
  {
    std::lock_guard lock(t.mu);
    for (const auto& [stack, c] : t.stacks)
      p.samples.push_back({.stack = stack, .values = {c.count, c.nanos}});
  }
  return WriteProfile(p, out);
}

}  // namespace

void SetBlockProfileRate(int rate) {
  contention::block_recorder.store(RecordBlockEvent);
  contention::block_rate.store(std::max(rate, 0));
}

void SetMutexProfileFraction(int fraction) {
  contention::mutex_recorder.store(RecordMutexEvent);
  contention::mutex_fraction.store(std::max(fraction, 0));
}

Error WriteNamedProfile(std::string_view name, std::string& out) {
  if (name == "goroutine") return GoroutineProfile(out);
  if (name == "threadcreate") return ThreadCreateProfile(out);
  if (name == "block") return EventProfile(Blocks(), out);
  if (name == "mutex") return EventProfile(Contentions(), out);
  if (name == "heap") return WriteHeapProfile(out);
  return Errorf("unknown profile {}", name);
}

}  // namespace ox::profile
