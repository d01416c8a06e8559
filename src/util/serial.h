#pragma once
// Jobs run one after another, in the order they were posted, on a task of their own. Posting never
// waits, so a job may block (a send on a full queue) without holding up whoever posted it, and a
// burst of jobs takes one thread, not one each. The task ends when it runs out of jobs and starts
// again with the next post; jobs posted before the owner goes still run.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace nk::util {

class SerialTasks {
 public:
  explicit SerialTasks(std::string name);
  SerialTasks(const SerialTasks&) = delete;
  SerialTasks& operator=(const SerialTasks&) = delete;

  void Post(std::function<void()> job);

 private:
  struct State {
    std::mutex mu;
    std::deque<std::function<void()>> jobs;  // guarded by mu
    bool running = false;                    // guarded by mu: a task is draining jobs
  };
  static void drain(const std::shared_ptr<State>& s);

  const std::string name_;
  const std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace nk::util
