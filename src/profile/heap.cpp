// Heap sampling. operator new and delete are replaced here; with the rate
// at 0 (the default) they cost one load and branch beside malloc and free,
// and a sampled allocation's free costs a lookup only while any sample is
// live. Samples are spaced by exponentially distributed byte counts with
// the rate as mean, so every byte has the same chance of being sampled
// whatever the allocation pattern.
#include "profile/heap.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <unordered_map>

#include "core/stacktrace.h"
#include "profile/pprof.h"
#include "profile/profiler.h"

namespace ox::profile {
namespace {

// Process-wide because the allocation hooks are: operator new and delete
// read them on every thread.
std::atomic<int> g_rate{0};
std::atomic<int64_t> g_live{0};  // sampled allocations not yet freed

struct Counts {
  double alloc_objects = 0, alloc_bytes = 0;
  double inuse_objects = 0, inuse_bytes = 0;
};

struct Live {
  const std::vector<void*>* stack;  // key in HeapTable::stacks
  double objects = 0, bytes = 0;    // the sample's weight
};

struct HeapTable {
  std::mutex mu;
  std::map<std::vector<void*>, Counts> stacks;
  std::unordered_map<void*, Live> live;
};
HeapTable& Table() {
  static auto* t = new HeapTable;
  return *t;
}

// Set while a thread is inside the sampler, whose own allocations are
// never sampled.
thread_local bool t_in_sampler = false;
thread_local int64_t t_until_sample = -1;  // bytes; -1: draw afresh

int64_t NextGap(int rate) {
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_real_distribution<double> u(1e-12, 1.0);
  return int64_t(-std::log(u(rng)) * rate) + 1;
}

[[gnu::noinline]] void SampleAllocation(void* p, size_t size, int rate) {
  if (t_in_sampler) return;
  if (t_until_sample < 0) t_until_sample = NextGap(rate);
  t_until_sample -= int64_t(size);
  if (t_until_sample >= 0) return;
  t_in_sampler = true;
  t_until_sample = NextGap(rate);
  void* pcs[kMaxStackFrames];
  // Leaves out this function and operator new.
  const int n = CaptureStack(pcs, kMaxStackFrames, 2);
  // The chance of sampling an allocation of `size` bytes is
  // 1 - exp(-size/rate); a sample stands for the inverse of it.
  const double scale = 1.0 / (1.0 - std::exp(-double(size) / rate));
  {
    HeapTable& t = Table();
    std::lock_guard lock(t.mu);
    auto it = t.stacks.try_emplace(std::vector<void*>(pcs, pcs + n)).first;
    it->second.alloc_objects += scale;
    it->second.alloc_bytes += scale * double(size);
    it->second.inuse_objects += scale;
    it->second.inuse_bytes += scale * double(size);
    t.live[p] = {&it->first, scale, scale * double(size)};
    g_live.fetch_add(1, std::memory_order_relaxed);
  }
  t_in_sampler = false;
}

[[gnu::noinline]] void ForgetAllocation(void* p) {
  if (t_in_sampler) return;
  t_in_sampler = true;
  {
    HeapTable& t = Table();
    std::lock_guard lock(t.mu);
    if (auto it = t.live.find(p); it != t.live.end()) {
      Counts& c = t.stacks[*it->second.stack];
      c.inuse_objects -= it->second.objects;
      c.inuse_bytes -= it->second.bytes;
      t.live.erase(it);
      g_live.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  t_in_sampler = false;
}

[[gnu::always_inline]] inline void* TryAllocate(size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  if (const int rate = g_rate.load(std::memory_order_relaxed);
      __builtin_expect(rate > 0, 0)) {
    SampleAllocation(p, size, rate);
  }
  return p;
}

[[gnu::always_inline]] inline void* Allocate(size_t size) {
  void* p = TryAllocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

inline void Free(void* p) {
  if (p == nullptr) return;
  if (__builtin_expect(g_live.load(std::memory_order_relaxed) > 0, 0))
    ForgetAllocation(p);
  std::free(p);
}

}  // namespace

void* SampledMalloc(size_t size) { return TryAllocate(size); }

void* SampledRealloc(void* p, size_t size) {
  if (p == nullptr) return SampledMalloc(size);
  // The old block's sample (if any) ends here whether or not it moves;
  // the new size is sampled afresh.
  if (__builtin_expect(g_live.load(std::memory_order_relaxed) > 0, 0))
    ForgetAllocation(p);
  void* q = std::realloc(p, size == 0 ? 1 : size);
  if (q == nullptr) return nullptr;
  if (const int rate = g_rate.load(std::memory_order_relaxed);
      __builtin_expect(rate > 0, 0)) {
    SampleAllocation(q, size, rate);
  }
  return q;
}

void SampledFree(void* p) { Free(p); }

int SetMemProfileRate(int rate) { return g_rate.exchange(std::max(rate, 0)); }

int MemProfileRate() { return g_rate.load(); }

Error WriteHeapProfile(std::string& out) {
  ProfileData p;
  p.sample_types = {{"alloc_objects", "count"},
                    {"alloc_space", "bytes"},
                    {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}};
  p.period_type = {"space", "bytes"};
  p.period = MemProfileRate();
  p.time_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  {
    HeapTable& t = Table();
    // The copies below allocate: they must neither be sampled nor wait
    // for the lock this thread holds.
    t_in_sampler = true;
    std::lock_guard lock(t.mu);
    for (const auto& [stack, c] : t.stacks) {
      p.samples.push_back({.stack = stack,
                           .values = {std::llround(c.alloc_objects),
                                      std::llround(c.alloc_bytes),
                                      std::llround(c.inuse_objects),
                                      std::llround(c.inuse_bytes)}});
    }
  }
  t_in_sampler = false;
  return WriteProfile(p, out);
}

}  // namespace ox::profile

// The replacements. The nothrow forms are replaced too although the
// standard library's call these: a sanitizer runtime brings its own, which
// would hand blocks to the delete below that it did not allocate.
void* operator new(size_t size) { return ox::profile::Allocate(size); }
void* operator new[](size_t size) { return ox::profile::Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return ox::profile::TryAllocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return ox::profile::TryAllocate(size);
}
void operator delete(void* p) noexcept { ox::profile::Free(p); }
void operator delete[](void* p) noexcept { ox::profile::Free(p); }
void operator delete(void* p, size_t) noexcept { ox::profile::Free(p); }
void operator delete[](void* p, size_t) noexcept { ox::profile::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  ox::profile::Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  ox::profile::Free(p);
}
