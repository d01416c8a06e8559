#pragma once
// Network namespaces for tests: created with "ip netns add", removed with "ip netns del", entered
// with setns from a thread or a forked child. Nothing here touches the caller's own namespace.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"

namespace nk::testnet {

// Why namespace tests cannot run on this machine (not root, no "ip" tool, namespaces refused), or
// empty when they can. Checked once per process.
const std::string& SkipReason();

// Runs argv[0] (looked up in PATH) with the argument vector, no shell, and waits for it. The error
// holds the command line and its output when it cannot start or ends with a non-zero status.
util::Error Run(const std::vector<std::string>& argv);

class NetNs {
 public:
  // A fresh namespace with a unique name and its loopback link up.
  static util::Result<std::unique_ptr<NetNs>> Create();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& Name() const { return name_; }

  // "ip -n <name> <args...>".
  util::Error Ip(std::vector<std::string> args) const;

  // Moves the calling thread into the namespace (sockets it opens afterwards live there).
  util::Error Enter() const;

  // Runs f on a new thread inside the namespace and returns its result. A failure to enter the
  // namespace throws std::runtime_error.
  template <class F>
  auto Call(F&& f) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    util::Error err;
    if constexpr (std::is_void_v<R>) {
      std::thread([&] {
        err = Enter();
        if (!err) f();
      }).join();
      Check(err);
    } else {
      std::optional<R> r;
      std::thread([&] {
        err = Enter();
        if (!err) r.emplace(f());
      }).join();
      Check(err);
      return std::move(*r);
    }
  }

  // Starts f on a thread inside the namespace; the caller joins it.
  std::jthread Thread(std::function<void(std::stop_token)> f) const;

  // Forks a child that enters the namespace and ends with f's return value as its exit status
  // (127 when it cannot enter). The child must restrict itself to plain system calls.
  pid_t Fork(const std::function<int()>& f) const;

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  static void Check(const util::Error& err);

  std::string name_;
};

// Runs f on a new thread in a fresh network namespace of that thread's own, with its loopback up,
// and waits for it. The threads and processes f starts share the namespace; it goes when the last
// of them and of its sockets does. An error when the namespace cannot be made (then f does not
// run). What f throws is thrown again on the caller's thread.
util::Error InOwnNetwork(const std::function<void()>& f);

// Runs `enter` and then, when it gave no error, f on a new thread, and waits for it: the
// namespaces `enter` makes or joins are that thread's alone. Returns the error of `enter`; what f
// throws is thrown again on the caller's thread (thrown on the new one, it would end the whole
// test executable).
util::Error OnNewThread(const std::function<util::Error()>& enter, const std::function<void()>& f);

// Waits for a child and returns its exit status (or 128 + signal).
int Wait(pid_t pid);

// Processes inside a namespace that keep what they set up (sockets, mostly) until the group goes.
class Children {
 public:
  explicit Children(const NetNs& ns);
  ~Children();  // ends every child and reaps it
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // Forks a child that runs body(notify) and then waits for the group to end. The child reports
  // progress by writing single bytes on `notify`; Start returns its pid once the first byte is 'r'
  // (ready), or -1 when it is anything else or the child ends first. The body must restrict itself
  // to plain system calls.
  pid_t Start(const std::function<void(int notify)>& body);

  // The next byte child `pid` writes on its notify descriptor ('\0' when it ends first).
  char Next(pid_t pid);

 private:
  const NetNs& ns_;
  int quit_[2];  // children block reading quit_[0] until quit_[1] closes
  std::vector<std::pair<pid_t, int>> kids_;  // pid and the read end of its notify pipe
};

// Writes one byte on a notify descriptor.
void Notify(int fd, char c);

}  // namespace nk::testnet
