#include "util/reactor.h"

#include <algorithm>

namespace nk::util {

Reactor::Reactor(int threads) {
  const size_t n = threads > 0 ? size_t(threads) : UsableCpus();
  placed_ = std::make_unique<std::atomic<size_t>[]>(n);
  loops_.reserve(n);
  for (size_t i = 0; i < n; i++) loops_.push_back(std::make_unique<EventLoop>());
}

// In order: work queued on an earlier loop (an accept waiting with a socket made for a later loop)
// may hold objects of a later one, never the reverse.
Reactor::~Reactor() {
  Stop();
  for (auto& l : loops_) l.reset();
}

size_t Reactor::Place() {
  const size_t n = loops_.size(), start = next_.load(std::memory_order_relaxed) % n;
  size_t best = start;
  size_t least = Placed(start);
  for (size_t k = 1; k < n && least > 0; k++) {
    const size_t i = (start + k) % n;
    const size_t placed = Placed(i);
    if (placed < least) best = i, least = placed;
  }
  placed_[best].fetch_add(1, std::memory_order_relaxed);
  next_.store(best + 1, std::memory_order_relaxed);
  return best;
}

void Reactor::Release(size_t i) { placed_[i].fetch_sub(1, std::memory_order_relaxed); }

void Reactor::Start(std::function<void(std::exception_ptr)> onError) {
  for (auto& l : loops_) {
    threads_.emplace_back([&io = l->io, onError] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          if (onError) onError(std::current_exception());
        }
      }
    });
  }
}

void Reactor::Stop() {
  for (auto& l : loops_) l->io.stop();
  threads_.clear();
}

}  // namespace nk::util
