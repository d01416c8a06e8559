#pragma once
// The supervision loop: status words of the controller client, the proxy-enable timer and the
// heartbeat. It enables the proxy exactly once.

#include <cstdint>
#include <memory>
#include <string>

#include "nodekeep/seams.h"
#include "util/chan.h"
#include "util/clock.h"

namespace nk::nodekeep {

inline constexpr util::Duration kProxyEnableAfter = std::chrono::seconds(420);
inline constexpr util::Duration kHeartbeat = std::chrono::seconds(900);

struct SupervisorQueues {
  util::ChanPtr<std::string> status;          // controller status words (rendezvous)
  util::ChanPtr<std::string> topologyResync;  // rendezvous to the topology task
  util::ChanPtr<bool> istioReset;             // Istio mode only, else null
  util::ChanPtr<bool> proxyEnable;            // capacity 1, one value ever
};

class Supervisor {
 public:
  Supervisor(util::Clock& clock, std::shared_ptr<Interception> interception, SupervisorQueues q);

  // Starts the proxy-enable timer; it counts from this call.
  void StartEnableTimer();
  // Arms the heartbeat and serves the three inputs. Returns only when the status queue is closed.
  void Run();

 private:
  void OnStatus(const std::string& word);
  // The enabling step; `word` is the status word that asked for it, or null for the timer.
  void Enable(const std::string* word);

  util::Clock& clock_;
  const std::shared_ptr<Interception> interception_;
  const SupervisorQueues q_;
  std::unique_ptr<util::Timer> enableTimer_;
  std::unique_ptr<util::Timer> heartbeat_;
  bool proxyEnabled_ = false;
  uint64_t inputs_ = 0;
};

}  // namespace nk::nodekeep
