#include "util/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "util/chan.h"

namespace nk::util {

// Not in an anonymous namespace and never inlined, so that it shows by name in a backtrace.
__attribute__((noinline)) int BlockedInTasksTest(Chan<int>& ch) {
  SetTaskState("waiting on the release channel");
  const int v = ch.recv().value;
  SetTaskState("leaving");
  return v + 1;
}

namespace {

using namespace std::chrono_literals;

std::optional<TaskInfo> FindTask(const std::string& name) {
  for (const TaskInfo& t : ListTasks()) {
    if (t.name == name) return t;
  }
  return std::nullopt;
}

TEST(Tasks, StartedTaskIsListedWithStateAndStackUntilItEnds) {
  Chan<int> release;
  Chan<int> done;
  StartTask("test blocked task", [&] { done.send(BlockedInTasksTest(release)); });
  ASSERT_TRUE(FindTask("test blocked task").has_value());  // listed before StartTask returns
  while (FindTask("test blocked task")->state.empty()) std::this_thread::sleep_for(1ms);

  const TaskInfo t = *FindTask("test blocked task");
  EXPECT_EQ(t.state, "waiting on the release channel");
  EXPECT_GT(t.tid, 0);

  const std::string dump = DumpTasks();
  EXPECT_NE(dump.find("\"test blocked task\" thread " + std::to_string(t.tid) +
                      ": waiting on the release channel"),
            std::string::npos)
      << dump;
  // The task's thread (named after the task, cut to 15 bytes) shows where it waits.
  const size_t thread_at = dump.find("thread " + std::to_string(t.tid) + " \"test blocked ta\":");
  ASSERT_NE(thread_at, std::string::npos) << dump;
  const size_t next_thread = dump.find("\nthread ", thread_at + 1);
  EXPECT_NE(dump.substr(thread_at, next_thread - thread_at).find("BlockedInTasksTest"),
            std::string::npos)
      << dump;
  // The dumping thread is listed too.
  EXPECT_NE(dump.find("nk::util::DumpTasks"), std::string::npos) << dump;

  release.send(41);
  EXPECT_EQ(done.recv().value, 42);
  for (int i = 0; i < 2000 && FindTask("test blocked task"); i++) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(FindTask("test blocked task").has_value());
}

TEST(Tasks, TaskObjectsReportStateWithOrWithoutAThread) {
  SetTaskState("no task on this thread: ignored");
  {
    Task coroutine("test coroutine");  // not bound: the thread's state is not its state
    SetTaskState("ignored too");
    coroutine.SetState("reading header");
    Task bound("test bound", true);
    SetTaskState("handshake");
    const auto c = FindTask("test coroutine"), b = FindTask("test bound");
    ASSERT_TRUE(c && b);
    EXPECT_EQ(c->state, "reading header");
    EXPECT_EQ(c->tid, 0);
    EXPECT_EQ(b->state, "handshake");
    EXPECT_GT(b->tid, 0);
    EXPECT_LT(c->id, b->id);
  }
  EXPECT_FALSE(FindTask("test coroutine").has_value());
  EXPECT_FALSE(FindTask("test bound").has_value());
}

}  // namespace
}  // namespace nk::util
