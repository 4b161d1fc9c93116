// Random: where the cloud client draws the random numbers that spread its
// retries and credential refreshes over time, so that tests can fix them.
//
//   // Waits a random part of `most` (full jitter).
//   auto delay = std::chrono::duration<double>(most) * random.Uniform();
//
// Random::Real() is a per-thread generator seeded from the system's random
// device. FixedRandom answers one number, for tests.
//
// Thread safety: Real() may be used from any thread; FixedRandom too.
#pragma once

#include <random>

namespace ox::cloud {

class Random {
 public:
  virtual ~Random() = default;

  // A number in [0, 1), uniformly distributed.
  virtual double Uniform() = 0;

  // The process's generator.
  static Random& Real();
};

class RealRandom final : public Random {
 public:
  double Uniform() override {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }
};

inline Random& Random::Real() {
  static RealRandom random;
  return random;
}

// Always answers `value`.
class FixedRandom final : public Random {
 public:
  explicit FixedRandom(double value) : value_(value) {}
  double Uniform() override { return value_; }

 private:
  const double value_;
};

}  // namespace ox::cloud
