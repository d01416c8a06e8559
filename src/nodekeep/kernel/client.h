#pragma once
// The running side of the kernel link: the connection keeper with its receive loop, count
// acknowledgements, time-outs and per-datagram watchdog; the progress monitor; and the link
// remover that asks the kernel to forget links.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "nodekeep/kernel/protocol.h"
#include "nodekeep/kernel/transport.h"
#include "parapet/client.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/duration.h"

namespace nk::nodekeep::kernel {

// The three entry points the receive loop hands decoded records to, on the receive thread, one
// message at a time.
class Handlers {
 public:
  virtual ~Handlers() = default;
  virtual void GoAddTopoLink(const topo_link& rec) = 0;
  virtual int GoAddLinkDetails(const link_details& rec) = 0;
  virtual void GoAddCertificate(const CertificateView& rec) = 0;
};

// A one-shot timer restarted for every datagram, cheap enough for that: arming, restarting and
// clearing are one store each. Fires on a thread of its own.
class Watchdog {
 public:
  Watchdog(util::Duration period, std::function<void()> fire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Set();    // arms (or restarts) it
  void Reset();  // restarts it when armed
  void Clear();  // disarms it

 private:
  void run();
  static int64_t Now();

  const int64_t period_;  // nanoseconds of the steady clock
  const std::function<void()> fire_;
  std::atomic<int64_t> deadline_{0};  // 0: not armed
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// The controller link has been up this long before a silent kernel ends the process.
inline constexpr util::Duration kExitAfterConnected = std::chrono::minutes(30);

// GoShouldExit: true when the controller link is connected and its last connect is at least
// kExitAfterConnected old.
bool ShouldExit(const parapet::ConnStatus& status, util::Clock& clock);

// Writes the reason and every task's stack to the log and to "panic.log" in logDir, closes the log
// and ends the process with status 2.
[[noreturn]] void fireWatchdog(const std::string& reason, const std::string& logDir);

class KernelLink {
 public:
  struct Env {
    KernelTransport* transport = nullptr;
    Handlers* handlers = nullptr;
    util::Clock* clock = &util::Clock::Real();
    std::function<bool()> shouldExit = [] { return false; };  // GoShouldExit
    std::string logDir;                                       // of "panic.log"
    util::Duration pollTimeout = std::chrono::minutes(5);
    util::Duration watchdog = std::chrono::seconds(60);
    util::Duration retry = std::chrono::seconds(30);
    uint32_t countWrap = 64000000;  // the count starts again at 0 after this many messages
  };
  explicit KernelLink(Env env);

  // The connection keeper task: set up, greet, drain; after a failure wait and set up again.
  // Runs `passes` runs of do_qvnet (negative: for ever).
  void doQvnet(int passes = -1);
  // One run of the low-level client: returns only on failure, with -1.
  int do_qvnet();
  // The receive loop on a set-up connection: 0 after a poll time-out, -1 on a poll failure.
  int receive_kernel_messages(KernelConn& conn);
  // The progress monitor task: every 300 s, the stored counters.
  void qvnetMonitor();

  // "CONNECTED" or "DISCONNECTED" (for the control-state dump).
  std::string State() const;
  struct Counts {
    uint32_t msgCnt = 0, seq = 0;
  };
  Counts MsgCounts() const;
  void GoUpdateMsgCnt(uint32_t count, uint32_t seq);

 private:
  void setState(const char* s);
  void dispatch(const Message& m);

  Env env_;
  Watchdog watchdog_;
  mutable std::mutex stateMu_;
  const char* state_ = "DISCONNECTED";  // guarded by stateMu_
  mutable std::shared_mutex countMu_;
  Counts counts_;  // guarded by countMu_
};

// The link remover task: for each GC batch asks the kernel to remove the links, for each dropped
// ID to remove that ID, and for each tick asks for its outstanding links. `linkFields` guards the
// records' changeable fields. Returns when a queue is closed or the set-up attempts are used up.
struct LinkRemoval {
  KernelTransport* transport = nullptr;
  util::Clock* clock = &util::Clock::Real();
  std::shared_mutex* linkFields = nullptr;
  util::Duration retry = std::chrono::seconds(30);
  int setupTries = -1;  // set-up attempts before giving up (negative: no limit)
};
void kernelLinkRemoval(const LinkRemoval& env,
                       util::ChanPtr<std::vector<parapet::LinkPtr>> gcBatches,
                       util::ChanPtr<uint64_t> linkRemoval, std::shared_ptr<util::Ticker> tick);

}  // namespace nk::nodekeep::kernel
