#pragma once

// The task registry: every long-running unit of work is a named task with a state text, so that a
// watchdog can write what each task is doing and where each thread is.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nk::util {

struct TaskInfo {
  uint64_t id = 0;  // in order of start
  std::string name;
  std::string state;
  pid_t tid = 0;  // the thread running the task; 0 for a task not bound to a thread
};

// A registered task, listed while this object lives. StartTask makes one for its thread; a
// coroutine or a thread started elsewhere can hold one to report its state.
class Task {
 public:
  // With this_thread, the task is bound to the calling thread: SetTaskState on it reaches this
  // task and the dump shows the thread's id.
  explicit Task(std::string name, bool this_thread = false);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void SetState(std::string state);

 private:
  friend void StartTask(std::string name, std::function<void()> fn);
  struct Adopt {};
  Task(Adopt, uint64_t id);  // binds an already registered task to the calling thread
  uint64_t id_;
  Task* outer_ = nullptr;  // the calling thread's task before this one was bound
  bool bound_ = false;
};

// Runs fn on a new thread, registered as a task named `name` (listed from before this returns
// until fn returns). The thread is detached, as a goroutine.
void StartTask(std::string name, std::function<void()> fn);

// Sets the state text of the calling thread's task; nothing when the thread has none.
void SetTaskState(std::string state);

std::vector<TaskInfo> ListTasks();

// Every task with its state, then every thread of the process with its backtrace. A thread that
// does not answer within a short time is listed without one.
std::string DumpTasks();

}  // namespace nk::util
