#include "util/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "util/select.h"

namespace nk::util {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, LongTimerFiresOnceWhenDueAndNotBefore) {
  VirtualClock clock;
  const Clock::Time start = clock.Now();
  auto t = clock.NewTimer(900s);
  clock.Advance(899s);
  EXPECT_FALSE(t->C->try_recv().has_value());
  clock.Advance(1s);
  EXPECT_EQ(t->C->try_recv(), start + 900s);
  clock.Advance(3600s);
  EXPECT_FALSE(t->C->try_recv().has_value());
  EXPECT_EQ(clock.Now(), start + 900s + 3600s);
}

TEST(VirtualClock, AdvanceFiresEachTimerAtItsOwnTimeInOrder) {
  VirtualClock clock;
  const Clock::Time start = clock.Now();
  auto t30 = clock.NewTimer(30s);
  auto t10 = clock.NewTimer(10s);
  auto t20 = clock.NewTimer(20s);
  // A reader woken by the earliest timer re-arms it; the new deadline still falls inside the
  // advance and fires after the 20 s timer.
  std::thread reader([&] {
    EXPECT_EQ(t10->C->recv().value, start + 10s);
    t10->Reset(15s);
  });
  ASSERT_TRUE(clock.AwaitTimers(3, 5s));
  clock.Advance(10s);
  reader.join();
  clock.Advance(30s);
  EXPECT_EQ(t20->C->try_recv(), start + 20s);
  EXPECT_EQ(t10->C->try_recv(), start + 25s);
  EXPECT_EQ(t30->C->try_recv(), start + 30s);
}

// A deadline computed from an earlier reading holds when the clock moved before the timer was
// armed.
TEST(VirtualClock, ATimerAtAReadingFiresThenOrAtOnceWhenPassed) {
  VirtualClock clock;
  const Clock::Time start = clock.Now();
  const Duration read = clock.Mono();
  auto t = clock.NewTimerAt(read + 30s);
  clock.Advance(29s);
  EXPECT_FALSE(t->C->try_recv().has_value());
  clock.Advance(1s);
  EXPECT_EQ(t->C->try_recv(), start + 30s);

  clock.Advance(10s);  // after `read + 35s` was computed, before it was armed
  auto late = clock.NewTimerAt(read + 35s);
  EXPECT_EQ(late->C->try_recv(), start + 35s);
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  late->Reset(5s);  // an ordinary timer again
  EXPECT_EQ(clock.ArmedTimers(), 1u);
}

TEST(Timer, StopAndResetDropAPendingFire) {
  VirtualClock clock;
  const Clock::Time start = clock.Now();
  auto t = clock.NewTimer(5s);
  clock.Advance(5s);  // fired, nobody read it
  EXPECT_TRUE(t->Reset(10s));
  EXPECT_FALSE(t->C->try_recv().has_value());
  clock.Advance(9s);
  EXPECT_FALSE(t->C->try_recv().has_value());
  clock.Advance(1s);
  EXPECT_EQ(t->C->try_recv(), start + 15s);

  EXPECT_FALSE(t->Stop());  // already fired and read
  EXPECT_FALSE(t->Reset(1s));
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clock.Advance(10s);
  EXPECT_FALSE(t->C->try_recv().has_value());
  EXPECT_EQ(clock.ArmedTimers(), 0u);

  // A timer that is destroyed stops; a zero or negative one fires on the next advance.
  { auto gone = clock.NewTimer(1s); }
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  auto now = clock.NewTimer(-1s);
  clock.Advance(0s);
  EXPECT_TRUE(now->C->try_recv().has_value());
}

TEST(Ticker, NeverQueuesMoreThanOneTickAndSkipsMissedOnes) {
  VirtualClock clock;
  const Clock::Time start = clock.Now();
  auto tk = clock.NewTicker(10s);
  clock.Advance(35s);  // ticks at 10, 20 and 30 s: only the first stays queued
  EXPECT_EQ(tk->C->size(), 1u);
  EXPECT_EQ(tk->C->try_recv(), start + 10s);
  EXPECT_FALSE(tk->C->try_recv().has_value());
  clock.Advance(5s);
  EXPECT_EQ(tk->C->try_recv(), start + 40s);

  tk->Reset(100s);
  clock.Advance(99s);
  EXPECT_FALSE(tk->C->try_recv().has_value());
  clock.Advance(1s);
  EXPECT_EQ(tk->C->try_recv(), start + 140s);
  tk->Stop();
  clock.Advance(1000s);
  EXPECT_FALSE(tk->C->try_recv().has_value());

  EXPECT_THROW(clock.NewTicker(0s), std::invalid_argument);
  EXPECT_THROW(tk->Reset(-1s), std::invalid_argument);
}

TEST(VirtualClock, SleepAndSelectOnATimerWaitForTheAdvance) {
  VirtualClock clock;
  Chan<bool> kick;
  std::atomic<bool> slept{false};
  int chosen = -1;
  std::thread sleeper([&] {
    clock.Sleep(60s);
    slept = true;
  });
  std::thread watchdog([&] {
    auto t = clock.NewTimer(1800s);
    chosen = Select(Recv(kick), Recv(t->C));
  });
  ASSERT_TRUE(clock.AwaitTimers(2, 5s));
  clock.Advance(59s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(slept);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(slept);
  clock.Advance(1740s);
  watchdog.join();
  EXPECT_EQ(chosen, 1);
}

TEST(RealClock, TimerAndTickerDeliverFromTheTimerThread) {
  Clock& clock = Clock::Real();
  const Clock::Time before = clock.Now();
  auto t = clock.NewTimer(5ms);
  auto [when, ok] = t->C->recv();
  EXPECT_TRUE(ok);
  EXPECT_GE(when, before + 5ms);

  // An earlier timer armed while the thread waits for a later one is still served first.
  auto late = clock.NewTimer(1h);
  auto soon = clock.NewTimer(1ms);
  EXPECT_EQ(Select(Recv(late->C), Recv(soon->C)), 1);

  auto tk = clock.NewTicker(1ms);
  clock.Sleep(20ms);
  EXPECT_EQ(tk->C->size(), 1u);
  tk->Stop();
  EXPECT_EQ(tk->C->size(), 0u);
}

}  // namespace
}  // namespace nk::util
