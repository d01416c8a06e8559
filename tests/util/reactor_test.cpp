// The reactor's loops: each is run by one thread of its own, connections go to the least loaded
// loop, and a handler that throws leaves its loop serving.

#include "util/reactor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nk::util {
namespace {

// The thread a loop runs its handlers on.
std::thread::id RunsOn(boost::asio::io_context& io) {
  std::promise<std::thread::id> p;
  boost::asio::post(io, [&p] { p.set_value(std::this_thread::get_id()); });
  return p.get_future().get();
}

TEST(Reactor, EachLoopHasAThreadOfItsOwnThatThrowingDoesNotEnd) {
  Reactor r(3);
  std::promise<std::string> caught;
  r.Start([&caught](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      caught.set_value(x.what());
    }
  });
  std::set<std::thread::id> threads;
  for (size_t i = 0; i < r.Size(); i++) {
    const auto first = RunsOn(r.Loop(i));
    EXPECT_EQ(RunsOn(r.Loop(i)), first) << i;
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  // An idle loop keeps its thread until Stop (no work needed to keep it).
  const auto before = RunsOn(r.Loop(1));
  boost::asio::post(r.Loop(1), [] { throw std::runtime_error("handler failed"); });
  EXPECT_EQ(caught.get_future().get(), "handler failed");
  EXPECT_EQ(RunsOn(r.Loop(1)), before);
  r.Stop();
  r.Stop();
}

TEST(Reactor, PlacesOnTheLeastLoadedLoopAndRotatesAmongEquals) {
  Reactor r(3);
  std::vector<size_t> got;
  for (int i = 0; i < 4; i++) got.push_back(r.Place());
  EXPECT_EQ(got, (std::vector<size_t>{0, 1, 2, 0}));
  // Counts 2, 1, 1: the loop that empties takes the next connection.
  r.Release(1);
  EXPECT_EQ(r.Place(), 1u);
  // Counts 0, 1, 0: the empty loops first, from the one after the last pick on.
  r.Release(2);
  r.Release(0);
  r.Release(0);
  got.clear();
  for (int i = 0; i < 3; i++) got.push_back(r.Place());
  EXPECT_EQ(got, (std::vector<size_t>{2, 0, 1}));
  EXPECT_EQ(r.Placed(0) + r.Placed(1) + r.Placed(2), 4u);
}

// One loop per CPU the agent may run on, not per CPU of the host: a thread confined to one CPU
// (as a cpuset would) gets one loop.
TEST(Reactor, ZeroThreadsMeansOneLoopPerUsableCPU) {
  {
    Reactor r(0);
    EXPECT_EQ(r.Size(), UsableCpus());
  }
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = -1;  // the last CPU allowed, away from the low ones other work is pinned to
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &mine)) cpu = i;
  ASSERT_GE(cpu, 0);
  size_t confined = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    confined = Reactor(0).Size();
  }).join();
  EXPECT_EQ(confined, 1u);
}

}  // namespace
}  // namespace nk::util
