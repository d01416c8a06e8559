#include "util/delayed.h"

#include <memory>

#include "util/select.h"
#include "util/tasks.h"

namespace nk::util {

Delayed::~Delayed() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  done_->close();
  cv_.wait(lk, [&] { return pending_ == 0; });
}

size_t Delayed::Pending() {
  std::lock_guard lk(mu_);
  return pending_;
}

void Delayed::After(std::string name, Duration d, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    pending_++;
  }
  std::shared_ptr<Timer> timer = clock_.NewTimer(d);
  StartTask(std::move(name), [this, timer, fn = std::move(fn)]() mutable {
    bool fired = false;
    Select(Recv(timer->C, [&] { fired = true; }), Recv(done_));
    timer.reset();  // the timer goes before the clock may
    if (fired) fn();
    fn = nullptr;
    std::lock_guard lk(mu_);
    pending_--;
    cv_.notify_all();
  });
}

}  // namespace nk::util
