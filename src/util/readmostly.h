#pragma once
// A read/write lock for tables that many threads read at once and few change (the link registry,
// the container directory).
//
// Readers count themselves in one of several counters, each on its own cache line and chosen by
// the reading thread, so readers on different threads never write to the same line: a read lock
// costs two uncontended atomic operations however many threads read. A writer announces itself,
// then waits until every counter is zero; readers that arrive meanwhile step back and queue on the
// writer's mutex. Writers are rare (a new link, a new address tuple); the per-message path of the
// kernel intake takes read locks only.
//
// Meets the standard SharedMutex requirements used here (lock, unlock, lock_shared,
// unlock_shared), so std::unique_lock and std::shared_lock work. Not recursive: a thread that holds
// the read lock must not ask for it again.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace nk::util {

class ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock_shared() {
    Slot& s = slots_[SlotOfThisThread()];
    for (;;) {
      s.readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writing_.load(std::memory_order_seq_cst)) return;
      s.readers.fetch_sub(1, std::memory_order_release);
      std::lock_guard wait(writer_);  // held by the writer until it is done
    }
  }
  void unlock_shared() {
    slots_[SlotOfThisThread()].readers.fetch_sub(1, std::memory_order_release);
  }

  void lock();
  void unlock() {
    writing_.store(false, std::memory_order_seq_cst);
    writer_.unlock();
  }

 private:
  static constexpr size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<int32_t> readers{0};
  };
  // Threads take slots in turn as they first read, so the first kSlots threads share none.
  static size_t SlotOfThisThread() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex writer_;  // one writer at a time; readers that meet a writer wait on it
};

}  // namespace nk::util
