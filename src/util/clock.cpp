#include "util/clock.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace nk::util {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  Duration Mono() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }

 private:
  Duration MonoNowLocked() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  Time TimeAtLocked(Duration) override { return Now(); }
  void ArmedLocked(bool earliest) override {
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
    } else if (earliest) {
      cv_.notify_one();
    }
  }

  void Run() {
    pthread_setname_np(pthread_self(), "nk-timers");
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, std::chrono::steady_clock::time_point(due_.begin()->first));
      }
      FireDueLocked(MonoNowLocked());
    }
  }

  std::condition_variable cv_;
  std::thread thread_;  // guarded by mu_; runs for the life of the process
};

}  // namespace

Clock& Clock::Real() {
  // Never destroyed: timers may still be used while static objects are destroyed at exit.
  static RealClock* clock = new RealClock;
  return *clock;
}

std::unique_ptr<Timer> Clock::NewTimer(Duration d) {
  return std::unique_ptr<Timer>(new Timer(*this, d));
}

std::unique_ptr<Timer> Clock::NewTimerAt(Duration at) {
  return std::unique_ptr<Timer>(new Timer(*this, Timer::At{at}));
}

std::unique_ptr<Ticker> Clock::NewTicker(Duration d) {
  return std::unique_ptr<Ticker>(new Ticker(*this, d));
}

void Clock::Arm(detail::TimerEntry& e, Duration d) {
  std::lock_guard lk(mu_);
  if (e.armed) due_.erase(e.pos);
  e.pos = due_.emplace(MonoNowLocked() + std::max(d, Duration::zero()), &e);
  e.armed = true;
  ArmedLocked(e.pos == due_.begin());
}

void Clock::ArmAt(detail::TimerEntry& e, Duration at) {
  std::lock_guard lk(mu_);
  if (e.armed) due_.erase(e.pos);
  e.armed = false;
  if (at <= MonoNowLocked()) {
    // Already due: fired here, not at a virtual clock's next advance.
    e.ch->try_send(TimeAtLocked(at));
    return;
  }
  e.pos = due_.emplace(at, &e);
  e.armed = true;
  ArmedLocked(e.pos == due_.begin());
}

bool Clock::Disarm(detail::TimerEntry& e) {
  std::lock_guard lk(mu_);
  const bool was_armed = e.armed;
  if (e.armed) due_.erase(e.pos);
  e.armed = false;
  // Fires are delivered under mu_, so none is in flight: whatever C holds now is stale.
  const bool dropped = e.ch->try_recv().has_value();
  return was_armed || dropped;
}

void Clock::FireDueLocked(Duration now) {
  while (!due_.empty() && due_.begin()->first <= now) {
    const auto [when, e] = *due_.begin();
    due_.erase(due_.begin());
    e->armed = false;
    e->ch->try_send(TimeAtLocked(when));  // a full channel drops the fire: the reader is behind
    if (e->period > Duration::zero()) {
      Duration next = when + e->period;
      if (next <= now) next += ((now - next) / e->period + 1) * e->period;
      e->pos = due_.emplace(next, e);
      e->armed = true;
    }
  }
}

Timer::Timer(Clock& clock, Duration d) : C(MakeChan<Clock::Time>(1)), clock_(clock) {
  e_.ch = C;
  clock_.Arm(e_, d);
}

Timer::Timer(Clock& clock, At at) : C(MakeChan<Clock::Time>(1)), clock_(clock) {
  e_.ch = C;
  clock_.ArmAt(e_, at.mono);
}

bool Timer::Reset(Duration d) {
  const bool was = Stop();
  clock_.Arm(e_, d);
  return was;
}

Ticker::Ticker(Clock& clock, Duration d) : C(MakeChan<Clock::Time>(1)), clock_(clock) {
  if (d <= Duration::zero()) throw std::invalid_argument("non-positive interval for NewTicker");
  e_.ch = C;
  e_.period = d;
  clock_.Arm(e_, d);
}

void Ticker::Reset(Duration d) {
  if (d <= Duration::zero()) throw std::invalid_argument("non-positive interval for Ticker.Reset");
  Stop();
  // Tickers are only armed and fired under the clock's lock; the period changes while disarmed.
  e_.period = d;
  clock_.Arm(e_, d);
}

VirtualClock::VirtualClock(Time start) : start_(start) {}

void VirtualClock::StepWall(Duration d) {
  std::lock_guard lk(mu_);
  start_ += d;
}

Clock::Time VirtualClock::Now() {
  std::lock_guard lk(mu_);
  return start_ + now_;
}

void VirtualClock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  auto t = NewTimer(d);
  t->C->recv();
}

void VirtualClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  const Duration target = now_ + std::max(d, Duration::zero());
  while (!due_.empty() && due_.begin()->first <= target) {
    now_ = due_.begin()->first;
    FireDueLocked(now_);
  }
  now_ = target;
}

bool VirtualClock::AwaitTimers(size_t n, Duration real_timeout) {
  std::unique_lock lk(mu_);
  return armed_cv_.wait_for(lk, real_timeout, [&] { return due_.size() >= n; });
}

size_t VirtualClock::ArmedTimers() {
  std::lock_guard lk(mu_);
  return due_.size();
}

void VirtualClock::ArmedLocked(bool) { armed_cv_.notify_all(); }

}  // namespace nk::util
