#pragma once

// Waiting on several channel operations at once, as Go's select statement:
//
//   int i = Select(Recv(events, [&](Event e, bool ok) { ... }),
//                  Send(out, item, [&] { ... }),
//                  Recv(timer->C),
//                  Timeout(5s));
//
// Select blocks until one case can proceed, performs exactly that one (choosing at random among
// those ready), runs its callback after every lock is released and returns the case's position in
// the argument list. Deadline/Timeout end the wait; Default makes the select non-blocking. A
// select with no channel case and no deadline blocks forever, as in Go.

#include <array>
#include <chrono>
#include <span>
#include <type_traits>
#include <utility>

#include "util/chan.h"
#include "util/duration.h"

namespace nk::util {
namespace detail {

class SelectCase {
 public:
  enum class Kind { kChan, kDeadline, kDefault };

  // Under the channel's lock: completes the case if it can proceed without waiting.
  virtual bool TryLocked(Waiter*& /*wake*/) { return false; }
  // Under the channel's lock: queues the case for a parked waiter, and removes it again.
  virtual void EnqueueLocked(Waiter* /*w*/, int /*index*/) {}
  virtual void DequeueLocked() {}
  // After every lock is released: runs the callback of the chosen case.
  virtual void Complete() = 0;

  Kind kind = Kind::kChan;
  ChanBase* chan = nullptr;                          // kChan
  std::chrono::steady_clock::time_point deadline{};  // kDeadline

 protected:
  ~SelectCase() = default;
};

int RunSelect(std::span<SelectCase* const> cases, ChanBase** locks, int* order);

struct NoCallback {};

template <class T, class F>
class RecvCase final : public SelectCase {
 public:
  RecvCase(Chan<T>& ch, F fn) : ch_(ch), fn_(std::move(fn)) { chan = &ch; }
  bool TryLocked(Waiter*& wake) override { return ch_.RecvLocked(e_, wake); }
  void EnqueueLocked(Waiter* w, int index) override {
    e_.waiter = w;
    e_.index = index;
    ch_.recvq_.PushBack(&e_);
  }
  void DequeueLocked() override { ch_.recvq_.Remove(&e_); }
  void Complete() override {
    T v = e_.value ? std::move(*e_.value) : T{};
    if constexpr (std::is_invocable_v<F&, T&&, bool>) {
      fn_(std::move(v), e_.ok);
    } else if constexpr (std::is_invocable_v<F&, T&&>) {
      fn_(std::move(v));
    } else if constexpr (std::is_invocable_v<F&>) {
      fn_();
    } else {
      static_assert(std::is_same_v<F, NoCallback>, "Recv callback: (T, bool ok), (T) or ()");
    }
  }

 private:
  Chan<T>& ch_;
  F fn_;
  ChanEntry<T> e_;
};

template <class T, class F>
class SendCase final : public SelectCase {
 public:
  SendCase(Chan<T>& ch, T v, F fn) : ch_(ch), fn_(std::move(fn)) {
    chan = &ch;
    e_.value.emplace(std::move(v));
  }
  bool TryLocked(Waiter*& wake) override { return ch_.SendLocked(e_, wake); }
  void EnqueueLocked(Waiter* w, int index) override {
    e_.waiter = w;
    e_.index = index;
    ch_.sendq_.PushBack(&e_);
  }
  void DequeueLocked() override { ch_.sendq_.Remove(&e_); }
  void Complete() override {
    if constexpr (std::is_invocable_v<F&, bool>) {
      fn_(e_.ok);
    } else if constexpr (std::is_invocable_v<F&>) {
      fn_();
    } else {
      static_assert(std::is_same_v<F, NoCallback>, "Send callback: (bool sent) or ()");
    }
  }

 private:
  Chan<T>& ch_;
  F fn_;
  ChanEntry<T> e_;
};

template <class F>
class PlainCase final : public SelectCase {
 public:
  PlainCase(Kind k, F fn) : fn_(std::move(fn)) { kind = k; }
  void Complete() override {
    if constexpr (!std::is_same_v<F, NoCallback>) fn_();
  }

 private:
  F fn_;
};

}  // namespace detail

// Receives from ch. The callback takes (T value, bool ok), (T value) or nothing; ok is false when
// the channel is closed and drained (a closed channel is always ready).
template <class T, class F = detail::NoCallback>
auto Recv(Chan<T>& ch, F fn = {}) {
  return detail::RecvCase<T, F>(ch, std::move(fn));
}
template <class T, class F = detail::NoCallback>
auto Recv(const ChanPtr<T>& ch, F fn = {}) {
  return detail::RecvCase<T, F>(*ch, std::move(fn));
}

// Sends v on ch. The callback takes (bool sent) or nothing. A closed channel is always ready and
// the case completes with sent = false (Go would panic).
template <class T, class V, class F = detail::NoCallback>
auto Send(Chan<T>& ch, V&& v, F fn = {}) {
  return detail::SendCase<T, F>(ch, T(std::forward<V>(v)), std::move(fn));
}
template <class T, class V, class F = detail::NoCallback>
auto Send(const ChanPtr<T>& ch, V&& v, F fn = {}) {
  return detail::SendCase<T, F>(*ch, T(std::forward<V>(v)), std::move(fn));
}

// Chosen when no other case became ready before the time point.
template <class F = detail::NoCallback>
auto Deadline(std::chrono::steady_clock::time_point tp, F fn = {}) {
  detail::PlainCase<F> c(detail::SelectCase::Kind::kDeadline, std::move(fn));
  c.deadline = tp;
  return c;
}
template <class F = detail::NoCallback>
auto Timeout(Duration d, F fn = {}) {
  return Deadline(std::chrono::steady_clock::now() + d, std::move(fn));
}

// Chosen at once when no other case is ready.
template <class F = detail::NoCallback>
auto Default(F fn = {}) {
  return detail::PlainCase<F>(detail::SelectCase::Kind::kDefault, std::move(fn));
}

template <class... Cases>
int Select(Cases&&... cases) {
  static_assert(sizeof...(Cases) > 0);
  const std::array<detail::SelectCase*, sizeof...(Cases)> all{&cases...};
  std::array<detail::ChanBase*, sizeof...(Cases)> locks;
  std::array<int, sizeof...(Cases)> order;
  return detail::RunSelect(all, locks.data(), order.data());
}

}  // namespace nk::util
