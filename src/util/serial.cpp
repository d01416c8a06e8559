#include "util/serial.h"

#include <utility>

#include "util/tasks.h"

namespace nk::util {

SerialTasks::SerialTasks(std::string name) : name_(std::move(name)) {}

void SerialTasks::Post(std::function<void()> job) {
  {
    std::lock_guard lk(s_->mu);
    s_->jobs.push_back(std::move(job));
    if (s_->running) return;
    s_->running = true;
  }
  try {
    StartTask(name_, [s = s_] { drain(s); });
  } catch (...) {
    // No thread to be had: the next post tries again, the job waits for it.
    std::lock_guard lk(s_->mu);
    s_->running = false;
  }
}

void SerialTasks::drain(const std::shared_ptr<State>& s) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lk(s->mu);
      if (s->jobs.empty()) {
        s->running = false;
        return;
      }
      job = std::move(s->jobs.front());
      s->jobs.pop_front();
    }
    job();
  }
}

}  // namespace nk::util
