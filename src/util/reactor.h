#pragma once
// Event loops for connections, one per thread: each loop is run by exactly one thread, and a
// connection placed on a loop runs there from its accept to its close, so its coroutines, timers
// and streams need no strand and no wake-up ever crosses threads on the data path. Work from
// other threads (the blocking pool, a memory budget's grant) reaches a loop by posting to it.
//
// Destruction stops the loops and joins their threads first, then destroys each loop, first to
// last, with what is still queued on it: a coroutine left suspended is destroyed with the loop it
// was placed on, whose sockets and timers are still alive at that moment. Work on a loop may hold
// an object made for a later loop (the listener's accept on loop 0 holds the next connection's
// socket), never for an earlier one.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "util/cpus.h"

namespace nk::util {

class Reactor {
 public:
  // threads <= 0: one loop per usable CPU.
  explicit Reactor(int threads);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  size_t Size() const { return loops_.size(); }
  boost::asio::io_context& Loop(size_t i) { return loops_[i]->io; }

  // The loop with the fewest connections placed now (of equals, the one after the last pick);
  // its count goes up until Release(i). Safe from any thread.
  size_t Place();
  void Release(size_t i);
  size_t Placed(size_t i) const { return placed_[i].load(std::memory_order_relaxed); }

  // Runs every loop on a thread of its own. What a handler throws goes to onError on that thread
  // and the loop goes on.
  void Start(std::function<void(std::exception_ptr)> onError);
  // Stops the loops and joins their threads; queued work stays until destruction. Idempotent.
  void Stop();

 private:
  struct EventLoop {
    boost::asio::io_context io{1};  // one thread runs it
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
  };
  // Apart from the loops: work destroyed with a loop may still release its place.
  std::unique_ptr<std::atomic<size_t>[]> placed_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::jthread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace nk::util
