#include "util/sampler/sampler.h"

#include <algorithm>

#include "log/log.h"
#include "util/random.h"

namespace nk::util {

bool AlgoRSampler::AcceptSample(int64_t value) {
  const uint64_t n = ++NumValuesSeen;
  Mean += (static_cast<double>(value) - Mean) / static_cast<double>(n);
  if (n <= MaxSamples) {
    if (Samples.size() == Samples.capacity()) {
      Samples.reserve(std::min<uint64_t>(MaxSamples, std::max<size_t>(8, Samples.capacity() * 2)));
    }
    Samples.push_back(value);
    NumSamplesSaved++;
    return true;
  }
  const uint64_t j = Random::Global().Below(n);
  if (j >= MaxSamples) return false;
  Samples[j] = value;
  return true;
}

double AlgoRSampler::ComputePercentile(int p) {
  // Nothing stored also covers a reservoir of zero slots that has seen values.
  if (NumSamplesSaved == 0) return 0;
  auto saved = Samples.begin() + static_cast<std::ptrdiff_t>(NumSamplesSaved);
  std::sort(Samples.begin(), saved);
  // Unsigned arithmetic as documented: a negative p wraps to a huge index and picks the largest.
  const uint64_t index =
      static_cast<uint64_t>(static_cast<int64_t>(p)) * (NumSamplesSaved - 1) / 100;
  log::Debug("Index: %v\n", index);
  if (index < NumSamplesSaved) return static_cast<double>(Samples[index]);
  return static_cast<double>(*(saved - 1));
}

}  // namespace nk::util
