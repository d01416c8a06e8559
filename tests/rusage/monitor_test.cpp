#include "rusage/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/netns/mountns.h"
#include "util/heapslots.h"

namespace nk::rusage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A /proc of one process whose CPU times the test sets, bound over /proc on the thread that runs
// the test's body.
class FakeStat : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/nk-rusage-XXXXXX";
    root_ = ::mkdtemp(dir);
    fs::create_directories(root_ + "/42");
  }
  void TearDown() override { fs::remove_all(root_); }
  // utime and stime in clock ticks; the command name holds blanks and a parenthesis.
  void SetTicks(long utime, long stime) {
    std::ofstream(root_ + "/42/stat") << "42 (a) b) S 1 42 42 0 -1 4194560 100 0 0 0 " << utime
                                      << " " << stime << " 0 0 20 0 1 0 100 1000 10\n";
  }
  long Tck() const { return ::sysconf(_SC_CLK_TCK); }
  void OnFakeStat(const std::function<void()>& f) {
    if (auto err = testnet::WithBinds({{root_, "/proc"}}, f)) GTEST_SKIP() << err.What();
  }

  std::string root_;
  util::VirtualClock clock_;
};

TEST_F(FakeStat, CpuShareIsPerCoreSinceThePreviousReading) {
  OnFakeStat([&] {
    SetTicks(10, 10);
    auto m = NewMonitor(42, clock_, 2);
    ASSERT_TRUE(m);
    SetTicks(10 + 4 * Tck(), 10 + Tck());  // 5 s of CPU in 10 s on 2 cores
    clock_.Advance(10s);
    auto r = m->Report();
    ASSERT_FALSE(r.err);
    EXPECT_DOUBLE_EQ(r.cpu, 25.0);
    clock_.Advance(10s);  // nothing used since
    EXPECT_DOUBLE_EQ(m->Report().cpu, 0.0);
    // A second monitor measures over its own interval.
    auto other = NewMonitor(42, clock_, 1);
    SetTicks(10 + 5 * Tck(), 10 + 2 * Tck());
    clock_.Advance(4s);
    EXPECT_DOUBLE_EQ(m->Report().cpu, 25.0);      // 2 s in 4 s, 2 cores
    EXPECT_DOUBLE_EQ(other->Report().cpu, 50.0);  // same, 1 core
  });
}

TEST_F(FakeStat, FailedReadingsAndNoMonitor) {
  OnFakeStat([&] {
    SetTicks(1, 1);
    EXPECT_FALSE(NewMonitor(42, clock_, 0));  // fewer than 1 CPU
    EXPECT_FALSE(NewMonitor(43, clock_, 1));  // no such process
    auto m = NewMonitor(42, clock_, 1);
    ASSERT_TRUE(m);
    std::ofstream(root_ + "/42/stat") << "42 (a) S 1\n";  // cut short
    EXPECT_TRUE(m->Report().err);
    fs::remove(root_ + "/42/stat");
    auto r = m->Report();
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.heapMiB, 0u);
    std::ofstream(root_ + "/42/stat") << "junk";
    EXPECT_FALSE(NewMonitor(42, clock_, 1));
  });
}

TEST(Monitor, HeapFollowsAllocations) {
  auto m = NewMonitor(::getpid(), util::Clock::Real());
  ASSERT_TRUE(m);
  uint64_t before = m->Report().heapMiB;
  std::vector<char> block(96 << 20, 1);
  uint64_t during = m->Report().heapMiB;
  EXPECT_GE(during, before + 90) << "block at " << static_cast<void*>(block.data());
}

// The bytes of the process's own slots (OpenSSL's long-lived blocks) count as heap.
TEST(Monitor, HeapCountsTheSlotsBesideTheAllocator) {
  auto m = NewMonitor(::getpid(), util::Clock::Real());
  ASSERT_TRUE(m);
  const uint64_t before = m->Report().heapMiB;
  util::SlotBytesTaken(size_t(64) << 20);
  const uint64_t during = m->Report().heapMiB;
  util::SlotBytesGiven(size_t(64) << 20);
  EXPECT_GE(during, before + 60);
  EXPECT_LE(m->Report().heapMiB, before + 4);
}

TEST(ReportLoop, ReportsEveryPeriodUntilStopped) {
  util::VirtualClock clock;
  auto stop = util::MakeChan<bool>(1);
  util::Error err;
  std::thread t([&] { err = ReportLoop(::getpid(), 300s, stop, clock); });
  ASSERT_TRUE(clock.AwaitTimers(1, 10s));
  clock.Advance(300s);
  clock.Advance(300s);
  stop->send(true);
  t.join();
  EXPECT_FALSE(err);
  // A process that does not exist gives no monitor, and the loop ends at once.
  EXPECT_EQ(ReportLoop(0, 300s, stop, clock).What(), "Failed to allocate rusage monitor");
}

}  // namespace
}  // namespace nk::rusage
