#include "util/random.h"

namespace nk::util {

Random& Random::Global() {
  static Random r;
  return r;
}

void Random::Seed(uint64_t seed) {
  std::lock_guard lk(mu_);
  gen_.seed(seed);
}

void Random::SeedFromSystem() {
  std::random_device rd;
  Seed((uint64_t{rd()} << 32) | rd());
}

uint64_t Random::Below(uint64_t n) {
  std::lock_guard lk(mu_);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen_);
}

uint64_t Random::Next() {
  std::lock_guard lk(mu_);
  return gen_();
}

}  // namespace nk::util
