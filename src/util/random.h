#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace nk::util {

// The process-wide pseudo-random generator. Seeded from the system's random source at start-up;
// enrolment seeds it again from the clock. Safe to use from any thread.
class Random {
 public:
  static Random& Global();

  void Seed(uint64_t seed);
  void SeedFromSystem();
  // A value drawn uniformly from [0, n); n must be positive.
  uint64_t Below(uint64_t n);
  uint64_t Next();

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;  // guarded by mu_
};

}  // namespace nk::util
