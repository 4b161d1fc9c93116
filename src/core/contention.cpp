/*
 * Samples waits at random and passes the sampled ones to whichever recorder is installed at that
 * moment, or drops them when there is none.
 */
#include "core/contention.h"

#include <random>

namespace ox::contention {
namespace {

uint64_t NextRandom() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng();
}

}  // namespace

void RecordBlock(int64_t nanos) {
  const int64_t rate = block_rate.load(std::memory_order_relaxed);
  if (rate <= 0 || nanos <= 0) return;
  // With a rate of 1000, a wait of 250 passes when the draw is below 250.
  if (nanos < rate && int64_t(NextRandom() % uint64_t(rate)) >= nanos) return;
  if (Recorder r = block_recorder.load(std::memory_order_acquire)) r(nanos);
}

void RecordMutex(int64_t nanos) {
  const int fraction = mutex_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0 || NextRandom() % uint64_t(fraction) != 0) return;
  // The sampled event stands for `fraction` of them.
  if (Recorder r = mutex_recorder.load(std::memory_order_acquire))
    r(nanos * fraction);
}

}  // namespace ox::contention
