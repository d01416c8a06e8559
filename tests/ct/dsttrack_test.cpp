// Destination bookkeeping: removal after the grace delay, not when re-used, at once after a failed
// dial, and no counting on an entry that a due removal has taken out.
#include "ct/dsttrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/nodekeep/log_capture.h"
#include "util/select.h"

namespace nk::ct {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kDst = "10.0.0.1:80";

// Up to 30 s: a clean-up of 16,484 destinations takes about 2 s under ASan alone and more than 5 s
// beside other tests on a loaded machine.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 3000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return f();
}

class DstTrackTest : public ::testing::Test {
 protected:
  // The next cleaned-up destination within `wait` of real time, or empty.
  std::string Cleaned(util::Duration wait = seconds(2)) {
    std::string got;
    util::Select(util::Recv(cleaned, [&](std::string s) { got = s; }), util::Timeout(wait));
    return got;
  }
  // Advances once the tracker's worker waits on its timer.
  void Advance(util::Duration d) {
    ASSERT_TRUE(clock.AwaitTimers(1, seconds(2)));
    clock.Advance(d);
  }

  util::VirtualClock clock;
  util::ChanPtr<std::string> cleaned = util::MakeChan<std::string>(1000);
  DstTrack track{seconds(45),
                 [this](const std::vector<std::string>& ds) {
                   for (const auto& d : ds) cleaned->send(d);
                   return std::vector<std::string>();
                 },
                 clock};
};

TEST_F(DstTrackTest, RefusesADelayThatIsNotPositive) {
  EXPECT_THROW(DstTrack(util::Duration(0), nullptr, util::Clock::Real()), std::invalid_argument);
  EXPECT_THROW(DstTrack(-seconds(1), nullptr, util::Clock::Real()), std::invalid_argument);
}

TEST_F(DstTrackTest, TheLastConnectionsDestinationGoesAfterTheDelay) {
  for (int i = 1; i <= 3; i++) EXPECT_EQ(track.Incr(kDst), i);
  for (int i = 2; i >= 0; i--) EXPECT_EQ(track.Decr(kDst).value, i);
  EXPECT_EQ(track.Count(kDst), 0);
  Advance(seconds(44));
  EXPECT_EQ(Cleaned(milliseconds(50)), "");
  clock.Advance(seconds(2));
  EXPECT_EQ(Cleaned(), kDst);
  EXPECT_EQ(track.Decr(kDst).err.What(), "not found");
}

TEST_F(DstTrackTest, ADestinationUsedAgainWithinTheDelayStays) {
  track.Incr(kDst);
  track.Decr(kDst);
  Advance(seconds(30));
  EXPECT_EQ(track.Incr(kDst), 1);
  clock.Advance(seconds(20));
  EXPECT_EQ(Cleaned(milliseconds(50)), "");
  EXPECT_EQ(track.Count(kDst), 1);
  track.Decr(kDst);
  Advance(seconds(46));
  EXPECT_EQ(Cleaned(), kDst);
}

TEST_F(DstTrackTest, TheDelayCountsFromTheLastConnectionsEnd) {
  track.Incr(kDst);
  track.Decr(kDst);  // due at 45 s
  Advance(seconds(30));
  track.Incr(kDst);
  clock.Advance(seconds(10));
  track.Decr(kDst);  // due at 85 s
  clock.Advance(seconds(6));
  EXPECT_EQ(Cleaned(milliseconds(50)), "");  // the first removal finds a later fall
  EXPECT_EQ(track.Count(kDst), 0);
  clock.Advance(seconds(40));
  EXPECT_EQ(Cleaned(), kDst);
}

// The delay is real time passing: setting the wall clock back or forward moves no removal.
TEST_F(DstTrackTest, SettingTheWallClockMovesNoRemoval) {
  for (const auto step : {-std::chrono::hours(1), std::chrono::hours(1)}) {
    SCOPED_TRACE(step.count());
    track.Incr(kDst);
    track.Decr(kDst);
    Advance(seconds(1));
    clock.StepWall(step);
    clock.Advance(seconds(40));
    EXPECT_EQ(Cleaned(milliseconds(50)), "");
    clock.Advance(seconds(5));
    EXPECT_EQ(Cleaned(), kDst);
  }
}

TEST_F(DstTrackTest, AFailedDialRemovesAnUnusedDestinationAtOnce) {
  track.Incr(kDst);
  track.Incr(kDst);
  EXPECT_EQ(track.DecrNow(kDst).value, 1);
  EXPECT_EQ(Cleaned(milliseconds(50)), "");
  EXPECT_EQ(track.DecrNow(kDst).value, 0);
  EXPECT_EQ(Cleaned(), kDst);
  EXPECT_EQ(track.Count(kDst), 0);
}

// Failed dials come at outside peers' rate: the removals that fall due while a clean-up runs are
// cleaned up together, in one call, each destination once.
TEST_F(DstTrackTest, RemovalsDueDuringACleanupAreCleanedUpTogether) {
  std::vector<std::vector<std::string>> calls;
  std::mutex mu;
  auto gate = util::MakeChan<bool>(0);
  DstTrack t{seconds(45),
             [&](const std::vector<std::string>& ds) {
               size_t n;
               {
                 std::lock_guard lk(mu);
                 calls.push_back(ds);
                 n = calls.size();
               }
               if (n == 1) gate->recv();  // the first clean-up takes its time
               return std::vector<std::string>();
             },
             clock};
  t.Incr("10.0.0.9:1");
  t.DecrNow("10.0.0.9:1");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return calls.size() == 1;
  }));
  for (int i = 0; i < 100; i++) {
    const std::string d = "10.0.0.1:" + std::to_string(1000 + i % 50);  // each one twice
    t.Incr(d);
    t.DecrNow(d);
  }
  gate->send(true);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return calls.size() == 2;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(calls[1].size(), 50u);
  EXPECT_TRUE(std::is_sorted(calls[1].begin(), calls[1].end()));
}

// A clean-up that failed is tried again after kCleanupRetry, without the destinations counted
// again meanwhile; at most kMaxRetries destinations wait so, however many failed.
TEST_F(DstTrackTest, FailedCleanupsAreTriedAgainWithinABound) {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  bool fail = true;
  DstTrack t{seconds(45),
             [&](const std::vector<std::string>& ds) {
               std::lock_guard lk(mu);
               calls.push_back(ds);
               return fail ? ds : std::vector<std::string>();
             },
             clock};
  const auto callsMade = [&](size_t n) {
    return Eventually([&] {
      std::lock_guard lk(mu);
      return calls.size() == n;
    });
  };
  const size_t kMany = DstTrack::kMaxRetries + 100;
  std::vector<std::string> dsts;
  for (size_t i = 0; i < kMany; i++) {
    dsts.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":80");
    t.Incr(dsts.back());
    t.Decr(dsts.back());
  }
  Advance(seconds(46));
  ASSERT_TRUE(callsMade(1));
  t.Incr(dsts[0]);  // in use again: its entry must stay
  Advance(DstTrack::kCleanupRetry);
  ASSERT_TRUE(callsMade(2));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls[0].size(), kMany);
    EXPECT_EQ(calls[1].size(), DstTrack::kMaxRetries - 1);
    EXPECT_EQ(std::count(calls[1].begin(), calls[1].end(), dsts[0]), 0);
    fail = false;
  }
  // Once it works, nothing is tried again.
  Advance(DstTrack::kCleanupRetry);
  ASSERT_TRUE(callsMade(3));
  clock.Advance(DstTrack::kCleanupRetry * 2);
  std::this_thread::sleep_for(milliseconds(50));
  std::lock_guard lk(mu);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], calls[1]);
}

// A clean-up that keeps failing (a set that is not there) is tried kMaxCleanupTries times in
// all, then given up with a line.
TEST_F(DstTrackTest, ACleanupThatKeepsFailingIsGivenUp) {
  nk::testing::LogCapture logs;
  std::mutex mu;
  size_t calls = 0;
  DstTrack t{seconds(45),
             [&](const std::vector<std::string>& ds) {
               std::lock_guard lk(mu);
               calls++;
               return ds;
             },
             clock};
  t.Incr("10.0.9.1:80");
  t.Decr("10.0.9.1:80");
  Advance(seconds(46));
  for (uint64_t i = 1; i < DstTrack::kMaxCleanupTries; i++) {
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return calls == i;
    }));
    Advance(DstTrack::kCleanupRetry);
  }
  EXPECT_TRUE(logs.Wait("clean-up of 1 destinations given up"));
  clock.Advance(DstTrack::kCleanupRetry * 3);
  std::this_thread::sleep_for(milliseconds(50));
  std::lock_guard lk(mu);
  EXPECT_EQ(calls, DstTrack::kMaxCleanupTries);
}

TEST_F(DstTrackTest, DecrOfAnUnknownDestination) {
  auto r = track.Decr("10.9.9.9:1");
  EXPECT_EQ(r.err.What(), "not found");
  EXPECT_EQ(r.value, 0);
}

TEST_F(DstTrackTest, ConnectionsAreNeverCountedOnARemovedEntry) {
  // Removals fall due all the time (failed dials) while other connections start and end: every
  // end must find the entry its start counted on.
  std::atomic<int> lost{0};
  std::vector<std::jthread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        track.Incr(kDst);
        if (track.DecrNow(kDst).err) lost++;
      }
    });
  }
  workers.clear();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(track.Count(kDst), 0);
}

}  // namespace
}  // namespace nk::ct
