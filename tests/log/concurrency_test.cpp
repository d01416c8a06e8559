// Many callers at once: every record is written once, in each caller's order, per destination.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/writers.h"
#include "tests/log/testing.h"

namespace nk::log {
namespace {

using testing::Lines;
using testing::MemoryWriter;

// Checks that `text` holds lines "<thread> <seq>" with each thread's numbers counting up from 0
// without gaps; returns how many lines each thread had.
std::vector<int> PerThreadCounts(const std::string& text, int threads) {
  std::vector<int> next(threads, 0);
  for (const auto& l : Lines(text)) {
    int t = -1, seq = -1;
    EXPECT_EQ(std::sscanf(l.c_str(), "%d %d", &t, &seq), 2) << l;
    if (t < 0 || t >= threads) continue;
    EXPECT_EQ(seq, next[t]) << "thread " << t;
    next[t] = seq + 1;
  }
  return next;
}

TEST(Concurrency, EveryDestinationGetsEveryRecordInEachCallersOrder) {
  constexpr int kThreads = 4, kLines = 3000;
  auto all = std::make_shared<MemoryWriter>();
  auto warnings = std::make_shared<MemoryWriter>();
  Logger logger;
  logger.AddFilter("all", Level::Debug, std::make_shared<IOWriterLogger>(all, "%M"));
  logger.AddFilter("warn", Level::Warning, std::make_shared<IOWriterLogger>(warnings, "%M"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; i++) {
        if (i % 3 == 0) {
          logger.Warn("%d %d", t, i / 3);
        } else {
          logger.Debug("%d x", t);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  logger.Close();
  EXPECT_EQ(Lines(all->data()).size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(PerThreadCounts(warnings->data(), kThreads), std::vector<int>(kThreads, kLines / 3));
  EXPECT_TRUE(all->closed());
  EXPECT_TRUE(warnings->closed());
}

// A writer whose writes can be held back, and whose arrivals a test can wait for.
class GatedWriter : public Writer {
 public:
  util::Error Write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    if (held_) {
      blocked_ = true;
      arrived_.notify_all();
      open_.wait(lock, [this] { return !held_; });
    }
    data_ += bytes;
    arrived_.notify_all();
    return {};
  }
  util::Error Close() override { return {}; }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    open_.notify_all();
  }
  // Waits (up to 10 s) until a write is held back.
  bool WaitBlocked() {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [this] { return blocked_; });
  }
  // Waits (up to 10 s) until `lines` lines have arrived; the text so far.
  std::string WaitLines(size_t lines) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return Lines(data_).size() >= lines; });
    return data_;
  }

 private:
  std::mutex mu_;
  std::condition_variable open_, arrived_;
  bool held_ = false;
  bool blocked_ = false;
  std::string data_;
};

// Lines reach the writer while the logger stays open, however few follow them; a stalled writer
// holds callers back once the queue is full and loses nothing when it resumes.
TEST(Concurrency, LinesArriveWithoutCloseAndAStalledWriterLosesNothing) {
  auto w = std::make_shared<GatedWriter>();
  Logger logger;
  logger.AddFilter("gated", Level::Debug, std::make_shared<IOWriterLogger>(w, "%M"));
  for (size_t n : {1, 3, 15}) {
    const size_t before = Lines(w->WaitLines(0)).size();
    for (size_t i = 0; i < n; i++) logger.Info("0 %d", static_cast<int>(before + i));
    EXPECT_EQ(Lines(w->WaitLines(before + n)).size(), before + n) << n << " lines";
  }
  const int sent = 1 + 3 + 15;
  // More lines than the writer can hold in hand plus a full queue behind it.
  const int more = 2000;
  std::atomic<int> posted{0};
  w->Hold(true);
  std::thread caller([&] {
    for (int i = sent; i < sent + more; i++, posted++) logger.Info("0 %d", i);
  });
  // A write is held with lines in hand; the caller fills the queue behind it and waits there,
  // however long the write is held.
  ASSERT_TRUE(w->WaitBlocked());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(posted.load(), more);
  w->Hold(false);
  caller.join();
  EXPECT_EQ(PerThreadCounts(w->WaitLines(sent + more), 1), std::vector<int>{sent + more});
  logger.Close();
}

// A destination made while no descriptor is to be had (its timer then cannot be made) still
// writes each batch without a close, an error too, and everything at its close.
TEST(Concurrency, MadeWithoutADescriptorLinesStillArrive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child makes threads of its own
  EXPECT_EXIT(
      {
        // While the destination is made, the lowest free descriptor is the limit: no further one
        // can be opened. The limit goes back up afterwards, and the same kinds of objects are
        // made once before: the undefined-behaviour checker needs descriptors to check a type
        // the first time.
        {
          Logger warm;
          warm.AddFilter("gated", Level::Debug,
                         std::make_shared<IOWriterLogger>(std::make_shared<GatedWriter>(), "%M"));
        }
        const int lowest = ::dup(0);
        ::close(lowest);
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        const rlim_t was = r.rlim_cur;
        r.rlim_cur = static_cast<rlim_t>(lowest);
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0 || ::dup(0) >= 0) std::_Exit(2);
        auto w = std::make_shared<GatedWriter>();
        bool ok = true;
        {
          Logger logger;
          logger.AddFilter("gated", Level::Debug, std::make_shared<IOWriterLogger>(w, "%M"));
          r.rlim_cur = was;
          if (::setrlimit(RLIMIT_NOFILE, &r) != 0) std::_Exit(3);
          logger.Info("0 0");
          logger.Info("0 1");
          ok = ok && Lines(w->WaitLines(2)).size() == 2;
          logger.Error("0 2");
          ok = ok && Lines(w->WaitLines(3)).size() == 3;
          logger.Info("0 3");
          logger.Close();
        }
        ok = ok && w->WaitLines(4) == "0 0\n0 1\n0 2\n0 3\n";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A bounded close gives up on a writer that does not return (standard output into a pipe nobody
// reads) instead of holding the process on its way out; the other destinations are written and
// closed, and the stuck one still writes its lines once it can.
TEST(Concurrency, ABoundedCloseLeavesAStuckWriterBehind) {
  auto stuck = std::make_shared<GatedWriter>();
  auto other = std::make_shared<MemoryWriter>();
  Logger logger;
  logger.AddFilter("other", Level::Debug, std::make_shared<IOWriterLogger>(other, "%M"));
  logger.AddFilter("stuck", Level::Debug, std::make_shared<IOWriterLogger>(stuck, "%M"));
  stuck->Hold(true);
  logger.Error("last words");
  ASSERT_TRUE(stuck->WaitBlocked());
  EXPECT_FALSE(logger.Close(std::chrono::seconds(5)));
  EXPECT_EQ(other->data(), "last words\n");
  EXPECT_TRUE(other->closed());
  EXPECT_FALSE(logger.Close(std::chrono::seconds(5)));  // at once: given up on before
  stuck->Hold(false);
  EXPECT_EQ(stuck->WaitLines(1), "last words\n");
}

TEST(Concurrency, ReplacingADestinationWhileOthersLog) {
  constexpr int kThreads = 3, kLines = 2000;
  Logger logger;
  std::vector<std::shared_ptr<MemoryWriter>> writers;
  auto add = [&] {
    writers.push_back(std::make_shared<MemoryWriter>());
    logger.AddFilter("mem", Level::Info, std::make_shared<IOWriterLogger>(writers.back(), "%M"));
  };
  add();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; i++) logger.Info("%d %d", t, i);
    });
  }
  for (int i = 0; i < 5; i++) add();
  for (auto& th : threads) th.join();
  logger.Close();
  // Each writer holds an in-order run of every caller's records; the runs follow one another.
  std::vector<int> upto(kThreads, 0);
  for (auto& w : writers) {
    EXPECT_TRUE(w->closed());
    for (const auto& l : Lines(w->data())) {
      int t = -1, seq = -1;
      ASSERT_EQ(std::sscanf(l.c_str(), "%d %d", &t, &seq), 2);
      EXPECT_GE(seq, upto[t]);
      upto[t] = seq + 1;
    }
  }
}

}  // namespace
}  // namespace nk::log
