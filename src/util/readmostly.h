#pragma once
// A read/write lock for tables that many threads read at once and few change (the link registry,
// the container directory). One shared_mutex on its own cache line per slot: a reader takes the
// shared side of its thread's slot only, so readers on different cores never write to the same
// cache line; a writer takes every slot in order. Not recursive.
// Meets the SharedMutex requirements (std::shared_lock, std::unique_lock).

#include <atomic>
#include <cstddef>
#include <new>
#include <shared_mutex>

namespace nk::util {

class ReadMostlyMutex {
 public:
  static constexpr size_t kSlots = 16;

  void lock() {
    for (auto& s : slots_) s.mu.lock();
  }
  bool try_lock() {
    for (size_t i = 0; i < kSlots; i++) {
      if (!slots_[i].mu.try_lock()) {
        while (i > 0) slots_[--i].mu.unlock();
        return false;
      }
    }
    return true;
  }
  void unlock() {
    for (size_t i = kSlots; i > 0;) slots_[--i].mu.unlock();
  }
  void lock_shared() { slots_[Slot()].mu.lock_shared(); }
  bool try_lock_shared() { return slots_[Slot()].mu.try_lock_shared(); }
  void unlock_shared() { slots_[Slot()].mu.unlock_shared(); }

 private:
  // A thread keeps its slot for life, so unlock_shared finds the slot lock_shared took.
  static size_t Slot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  struct alignas(64) Padded {
    std::shared_mutex mu;
  };
  Padded slots_[kSlots];
};

}  // namespace nk::util
