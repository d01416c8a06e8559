#pragma once
// Functions that run on a task of their own once a delay has passed on a clock (Go's AfterFunc).
// Destroying the owner cancels the functions still waiting and waits for those already running,
// so a function may use its owner's other members when the owner declares this one last.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "util/chan.h"
#include "util/clock.h"

namespace nk::util {

class Delayed {
 public:
  explicit Delayed(Clock& clock) : clock_(clock) {}
  ~Delayed();
  Delayed(const Delayed&) = delete;
  Delayed& operator=(const Delayed&) = delete;

  // Runs fn on a task named `name` after d; nothing once destruction has begun. May be called from
  // one of its own functions.
  void After(std::string name, Duration d, std::function<void()> fn);
  // Functions waiting or running.
  size_t Pending();

 private:
  Clock& clock_;
  const ChanPtr<bool> done_ = MakeChan<bool>(0);
  std::mutex mu_;
  std::condition_variable cv_;
  size_t pending_ = 0;     // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace nk::util
