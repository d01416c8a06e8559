#pragma once

// Channels with Go's semantics for threads.
//
// Every blocked operation (a send, a receive or a select) parks its thread on a Waiter and puts one
// entry per case on the wait queues of the channels involved. The thread that completes one of
// those cases first claims the Waiter, moves the value under that channel's lock, dequeues the
// entry and wakes the Waiter after unlocking. The parked thread removes its other entries itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace nk::util {

template <class T>
struct RecvResult {
  T value;
  bool ok;  // false when the channel was closed and drained; value is then T{}
};

namespace detail {

// A thread parked in a channel operation or a select.
class Waiter {
 public:
  static constexpr int kNone = -1;

  // Marks case `index` as the one that completes this wait. Only the first claim succeeds; it is
  // made under the lock of the channel the case belongs to.
  bool Claim(int index) {
    int none = kNone;
    return selected_.compare_exchange_strong(none, index, std::memory_order_acq_rel);
  }
  int selected() const { return selected_.load(std::memory_order_acquire); }

  void Wake() {
    // Notify under the lock: the waiter may return and destroy this object as soon as it sees
    // woken_.
    std::lock_guard lk(mu_);
    woken_ = true;
    cv_.notify_one();
  }

  // Waits for Wake(), or until the deadline when one is given. Returns whether it was woken.
  bool Wait(const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock lk(mu_);
    if (deadline == nullptr) {
      cv_.wait(lk, [&] { return woken_; });
      return true;
    }
    return cv_.wait_until(lk, *deadline, [&] { return woken_; });
  }

 private:
  std::atomic<int> selected_{kNone};
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;  // guarded by mu_
};

// One case of a parked thread, queued on a channel.
template <class T>
struct ChanEntry {
  Waiter* waiter = nullptr;
  int index = 0;              // the case the waiter claims through this entry
  std::optional<T> value;     // the value to send, or the value received
  bool ok = false;            // set by the completer: sent / received (false: channel closed)
  ChanEntry* prev = nullptr;  // wait queue links, guarded by the channel's lock
  ChanEntry* next = nullptr;
  bool queued = false;
};

// An intrusive FIFO of entries.
template <class E>
class WaitQueue {
 public:
  void PushBack(E* e) {
    e->prev = tail_;
    e->next = nullptr;
    (tail_ ? tail_->next : head_) = e;
    tail_ = e;
    e->queued = true;
  }
  // Unlinks e; nothing when it is not queued.
  void Remove(E* e) {
    if (!e->queued) return;
    (e->prev ? e->prev->next : head_) = e->next;
    (e->next ? e->next->prev : tail_) = e->prev;
    e->prev = e->next = nullptr;
    e->queued = false;
  }
  // Dequeues the first entry whose waiter can still be claimed, and claims it. Entries of waiters
  // already completed elsewhere (or timed out) are dropped on the way.
  E* Claim() {
    while (E* e = head_) {
      Remove(e);
      if (e->waiter->Claim(e->index)) return e;
    }
    return nullptr;
  }

 private:
  E* head_ = nullptr;
  E* tail_ = nullptr;
};

// The part of a channel that select needs without knowing the element type.
class ChanBase {
 public:
  std::mutex& mutex() { return mu_; }

 protected:
  std::mutex mu_;
};

template <class T, class F>
class RecvCase;
template <class T, class F>
class SendCase;

}  // namespace detail

// A channel of T. Capacity 0 is a rendezvous: a send returns once a receiver has taken the value.
template <class T>
class Chan : public detail::ChanBase {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is taken by a receiver or buffered. False when the channel is (or gets)
  // closed; the value is then dropped.
  bool send(T v) {
    Entry e;
    e.value.emplace(std::move(v));
    detail::Waiter* wake = nullptr;
    std::unique_lock lk(mu_);
    if (SendLocked(e, wake)) {
      lk.unlock();
      if (wake) wake->Wake();
      return e.ok;
    }
    detail::Waiter w;
    e.waiter = &w;
    sendq_.PushBack(&e);
    lk.unlock();
    w.Wait(nullptr);
    return e.ok;
  }

  // Sends only when that needs no waiting (a receiver is waiting or the buffer has room).
  bool try_send(T v) {
    Entry e;
    e.value.emplace(std::move(v));
    detail::Waiter* wake = nullptr;
    std::unique_lock lk(mu_);
    if (closed_ || !SendLocked(e, wake)) return false;
    lk.unlock();
    if (wake) wake->Wake();
    return true;
  }

  // Blocks until a value arrives; {T{}, false} once the channel is closed and drained.
  RecvResult<T> recv() {
    Entry e;
    detail::Waiter* wake = nullptr;
    std::unique_lock lk(mu_);
    if (RecvLocked(e, wake)) {
      lk.unlock();
      if (wake) wake->Wake();
    } else {
      detail::Waiter w;
      e.waiter = &w;
      recvq_.PushBack(&e);
      lk.unlock();
      w.Wait(nullptr);
    }
    return {e.value ? std::move(*e.value) : T{}, e.ok};
  }

  // A value when one can be had without waiting; nullopt when none is ready or the channel is
  // closed and drained (use Select with Default to tell those apart).
  std::optional<T> try_recv() {
    Entry e;
    detail::Waiter* wake = nullptr;
    std::unique_lock lk(mu_);
    if (!RecvLocked(e, wake) || !e.ok) return std::nullopt;
    lk.unlock();
    if (wake) wake->Wake();
    return std::move(e.value);
  }

  // Appends to `out` up to `max` values that can be had without waiting, in order, under one lock;
  // returns how many. A busy channel is drained this way without a lock round per value. Senders
  // waiting for room get it as values leave, and are woken once the lock is released.
  size_t try_recv_many(std::vector<T>& out, size_t max) {
    std::vector<detail::Waiter*> wake;
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      for (; n < max; n++) {
        Entry e;
        detail::Waiter* w = nullptr;
        if (!RecvLocked(e, w) || !e.ok) break;
        out.push_back(std::move(*e.value));
        if (w) wake.push_back(w);
      }
    }
    for (auto* w : wake) w->Wake();
    return n;
  }

  // Wakes every waiting receiver (ok = false) and sender (send returns false). Buffered values can
  // still be received. Closing twice is harmless.
  void close() {
    std::vector<detail::Waiter*> wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto* q : {&recvq_, &sendq_}) {
        while (Entry* e = q->Claim()) {
          e->ok = false;
          wake.push_back(e->waiter);
        }
      }
    }
    for (auto* w : wake) w->Wake();
  }

  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return buf_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  template <class U, class F>
  friend class detail::RecvCase;
  template <class U, class F>
  friend class detail::SendCase;
  using Entry = detail::ChanEntry<T>;

  // Under mu_: completes sending e.value if that needs no waiting and returns true (e.ok false when
  // closed). `wake` is set to a waiter to wake once mu_ is released.
  bool SendLocked(Entry& e, detail::Waiter*& wake) {
    if (closed_) {
      e.ok = false;
      return true;
    }
    if (Entry* r = recvq_.Claim()) {
      r->value = std::move(e.value);
      r->ok = true;
      wake = r->waiter;
    } else if (buf_.size() < cap_) {
      buf_.push_back(std::move(*e.value));
    } else {
      return false;
    }
    e.ok = true;
    return true;
  }

  // Under mu_: completes a receive into e if that needs no waiting (e.ok false when closed).
  bool RecvLocked(Entry& e, detail::Waiter*& wake) {
    if (!buf_.empty()) {
      e.value.emplace(std::move(buf_.front()));
      buf_.pop_front();
      if (Entry* s = sendq_.Claim()) {  // a sender waits for room: take its value into the buffer
        buf_.push_back(std::move(*s->value));
        s->ok = true;
        wake = s->waiter;
      }
    } else if (Entry* s = sendq_.Claim()) {
      e.value = std::move(s->value);
      s->ok = true;
      wake = s->waiter;
    } else if (closed_) {
      e.ok = false;
      return true;
    } else {
      return false;
    }
    e.ok = true;
    return true;
  }

  const size_t cap_;
  std::deque<T> buf_;               // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  detail::WaitQueue<Entry> recvq_;  // guarded by mu_
  detail::WaitQueue<Entry> sendq_;  // guarded by mu_
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}

}  // namespace nk::util
