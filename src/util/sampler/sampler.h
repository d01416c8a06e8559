#pragma once
// A fixed-size reservoir sample (Vitter's algorithm R) with a running mean.

#include <cstdint>
#include <vector>

namespace nk::util {

// Owned by its user; not safe for concurrent use.
struct AlgoRSampler {
  explicit AlgoRSampler(uint64_t max_samples) : MaxSamples(max_samples) {}

  // Offers one value; true when it was stored in a slot. Once the reservoir is full, the n-th value
  // replaces a slot with probability MaxSamples/n, drawn from the process-wide generator.
  bool AcceptSample(int64_t value);
  // The p-th percentile (p normally 0 to 100) of the stored values; 0 while none is stored.
  // Sorts the stored values in place.
  double ComputePercentile(int p);

  // The stored values: slots are allocated as values arrive, up to MaxSamples of them, so a
  // sampler that sees few values stays small.
  std::vector<int64_t> Samples;
  uint64_t NumValuesSeen = 0;
  uint64_t NumSamplesSaved = 0;
  double Mean = 0;  // of every value offered
  uint64_t MaxSamples;
};

}  // namespace nk::util
