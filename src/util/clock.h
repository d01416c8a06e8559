#pragma once

// The clock seam. Timers and tickers deliver on a channel (capacity 1) so they take part in Select.
// Code that waits for periods takes a Clock&; production passes Clock::Real(), tests a VirtualClock
// so that a 900 s period passes in microseconds.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "util/chan.h"
#include "util/duration.h"

namespace nk::util {

class Timer;
class Ticker;

namespace detail {
struct TimerEntry;
}

class Clock {
 public:
  using Time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  virtual Time Now() = 0;
  // A monotonic reading: it never steps when the wall clock is set, so ages and time-outs measured
  // with it stay true. Only differences between readings mean anything.
  virtual Duration Mono() {
    std::lock_guard lk(mu_);
    return MonoNowLocked();
  }
  virtual void Sleep(Duration d) = 0;
  // A one-shot timer firing after d (at once when d <= 0). The clock must outlive it.
  std::unique_ptr<Timer> NewTimer(Duration d);
  // A one-shot timer firing when the monotonic reading (Mono) reaches `at`, at once when it has.
  // Code that computes a deadline from an earlier reading arms it so: the time that passed since
  // the reading is not added to the wait.
  std::unique_ptr<Timer> NewTimerAt(Duration at);
  // A ticker firing every d; d must be positive (std::invalid_argument otherwise).
  std::unique_ptr<Ticker> NewTicker(Duration d);

  // The system clock; its timers are served by one thread started on first use.
  static Clock& Real();

 protected:
  Clock() = default;

  // The clock's monotonic reading on which timers are kept. Called with mu_ held.
  virtual Duration MonoNowLocked() = 0;
  // The time a timer due at `mono` delivers.
  virtual Time TimeAtLocked(Duration mono) = 0;
  // A timer was armed; `earliest` when it is now the first one due. Called with mu_ held.
  virtual void ArmedLocked(bool earliest) = 0;

  // Fires every timer due at or before `now`, in time order. A ticker that fell behind skips the
  // ticks it missed.
  void FireDueLocked(Duration now);

  std::mutex mu_;
  std::multimap<Duration, detail::TimerEntry*> due_;  // guarded by mu_

 private:
  friend class Timer;
  friend class Ticker;
  void Arm(detail::TimerEntry& e, Duration d);
  void ArmAt(detail::TimerEntry& e, Duration at);
  // Disarms e and drops a fire it delivered that nobody received; true when either was pending.
  bool Disarm(detail::TimerEntry& e);
};

namespace detail {
struct TimerEntry {
  ChanPtr<Clock::Time> ch;
  Duration period{0};  // positive for tickers
  bool armed = false;  // guarded by the clock's mu_
  std::multimap<Duration, TimerEntry*>::iterator pos;
};
}  // namespace detail

// A one-shot timer. After Stop or Reset returns, C holds no value from before the call.
class Timer {
 public:
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // True when the timer was running or its fire was still waiting in C.
  bool Stop() { return clock_.Disarm(e_); }
  // Stop, then fire after d. Returns what Stop would have.
  bool Reset(Duration d);

  const ChanPtr<Clock::Time> C;

 private:
  friend class Clock;
  Timer(Clock& clock, Duration d);
  struct At {
    Duration mono;
  };
  Timer(Clock& clock, At at);
  Clock& clock_;
  detail::TimerEntry e_;
};

// A periodic ticker. C holds at most one tick: ticks a slow reader missed are dropped.
class Ticker {
 public:
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop() { clock_.Disarm(e_); }
  // Stop, then tick every d from now; d must be positive.
  void Reset(Duration d);

  const ChanPtr<Clock::Time> C;

 private:
  friend class Clock;
  Ticker(Clock& clock, Duration d);
  Clock& clock_;
  detail::TimerEntry e_;
};

// A clock that moves only when told to. Sleep blocks until Advance has moved past its end.
class VirtualClock final : public Clock {
 public:
  // 2024-01-01T00:00:00Z unless given.
  explicit VirtualClock(Time start = Time(std::chrono::seconds(1704067200)));

  Time Now() override;
  void Sleep(Duration d) override;

  // Moves the time forward by d, firing every timer due on the way in time order (each fire carries
  // its own due time). Timers that code reacting to a fire arms or resets meanwhile count from the
  // end of the advance: advance in steps to let such a loop run once per step.
  void Advance(Duration d);
  // Blocks until at least n timers (sleeps included) are armed, or until `real_timeout` passes;
  // returns whether they are. Lets a test advance only once the code under test waits.
  bool AwaitTimers(size_t n, Duration real_timeout);
  size_t ArmedTimers();
  // Sets the wall clock forward (or back, with a negative d) without moving the monotonic reading
  // or any timer, as an administrator or a time daemon setting the clock does.
  void StepWall(Duration d);

 private:
  Duration MonoNowLocked() override { return now_; }
  Time TimeAtLocked(Duration mono) override { return start_ + mono; }
  void ArmedLocked(bool earliest) override;

  Time start_;       // guarded by mu_
  Duration now_{0};  // guarded by mu_
  std::condition_variable armed_cv_;
};

}  // namespace nk::util
