// What self-profiling costs: an API round trip against the in-process
// sandbox with the CPU profiler off and on (its SIGPROF handler copies a
// stack 100 times per CPU second), and the instrumentation that stays in
// the agent when profiling is off: Mutex lock/unlock beside a bare
// std::mutex, operator new/delete beside malloc/free.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "api/client.h"
#include "api/services.h"
#include "core/mutex.h"
#include "net/transport.h"
#include "profile/profiler.h"
#include "sandbox/sandbox.h"
#include "support/bench_sandbox.h"

namespace {

namespace api = ox::api;
namespace sandbox = ox::sandbox;

using ox::testsupport::kBenchCluster;
using ox::testsupport::kBenchToken;

sandbox::Sandbox& Server() {
  return ox::testsupport::BenchSandbox(
      {{"user", "admin"}, {"sslEnabled", "true"}});
}

// Arg 0: profiler off; 1: CPU profiler running for the whole measurement.
void BM_ApiRoundTripCpuProfiler(benchmark::State& state) {
  auto client = ox::testsupport::BenchClient(Server());
  auto once = [&] {
    return client->hosts.GetCredentials(kBenchCluster, "docdb").err;
  };
  if (auto err = once()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::string profile;
  if (state.range(0) == 1) {
    if (auto err = ox::profile::StartCPUProfile(&profile)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    if (auto err = once()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  // The loop's end stopped the clock: encoding the profile is not timed.
  if (state.range(0) == 1) ox::profile::StopCPUProfile();
  state.counters["requests_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApiRoundTripCpuProfiler)
    ->ArgName("profiler")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->MinTime(3);

void BM_MutexLockUnlock(benchmark::State& state) {
  ox::Mutex mu;
  for (auto _ : state) {
    ox::MutexLock lock(mu);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

// The agent's operator new (the heap sampler's) with sampling off; naming
// the rate links it in, as the profiling task does in the agent.
void BM_NewDelete64(benchmark::State& state) {
  ox::profile::SetMemProfileRate(0);
  for (auto _ : state) {
    char* p = new char[64];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
}
BENCHMARK(BM_NewDelete64);

void BM_MallocFree64(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(64);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree64);

}  // namespace

BENCHMARK_MAIN();
