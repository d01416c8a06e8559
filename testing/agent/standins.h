#pragma once
// Subsystems that do the least that keeps the agent's start-up alive, for tests that run it
// without a firewall or a proxy listener: each drains the queues it is given so that no sender
// blocks, reports nothing it does not have and refuses what it cannot do.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ct/ipsetmap.h"
#include "ct/tracker.h"
#include "nodekeep/kerneltopology.h"
#include "nodekeep/seams.h"
#include "util/clock.h"

namespace nk::nodekeep {

// No interception lines and no exceptions; nothing is installed (for tests that run the agent
// without a firewall). The proxied-connection map and its zone-1 tracker are the real ones.
class StandInInterception : public Interception {
 public:
  std::vector<std::string> CurrentCIDRs() override { return {}; }
  std::vector<std::string> CurrentExceptions() override { return {}; }
  util::Error SetupCIDRsExceptionsFromFiles() override;
  bool DidReadFiles() override { return false; }
  std::string WatchedFile() override { return "/opt/sorvel/cidrs.txt"; }
  util::Error AddException(const std::string& rule) override;
  util::Error DeleteAllExceptions() override { return {}; }
  void EnhanceNodekeepCIDRsExceptions() override {}
  void ScheduleUpdate() override {}
  void KillZombies() override;
  void WatchOptSorvel(const std::string& file) override;
  void InitializeIPSetMap() override { ipsetMap_->Initialize(); }
  void trackSorvelZone() override { ct::trackSorvelZone(ipsetMap_.get()); }
  // The map the proxy reads.
  const std::shared_ptr<ct::IPSetMap>& IPSetMap() const { return ipsetMap_; }

 private:
  std::shared_ptr<ct::IPSetMap> ipsetMap_ =
      std::make_shared<ct::IPSetMap>(util::Clock::Real(), ipset::IPSet());
};

// No listener. Takes every control record and CA certificate, answers a dump request with empty
// answers (four on the server side, one on the client side), and takes the enable signal. The
// observer, when given, sees each control record with its side (0 client, 1 server). Without
// `clientSide` (`serverSide`) it leaves that side's queues to the real handler (ProxyControlPlane).
class StandInProxy : public Proxy {
 public:
  using Observer = std::function<void(int side, const UserProxyInfoPtr&)>;
  explicit StandInProxy(Observer observer = {}, bool clientSide = true, bool serverSide = true)
      : observer_(std::move(observer)), clientSide_(clientSide), serverSide_(serverSide) {}
  void userProxy(ProxyArgs args) override;

 private:
  const Observer observer_;
  const bool clientSide_;
  const bool serverSide_;  // off: the real server handler takes the server side's queues
};

// The agent's kernel link and tables without its topology: resync requests and resolve signals
// are taken and dropped.
class KernelOnlyTopology : public KernelLinkTopology {
 public:
  KernelOnlyTopology(const Agent& agent, std::shared_ptr<kernel::KernelTransport> transport)
      : KernelLinkTopology(agent, std::move(transport)), agent_(agent) {}
  void topology(TopologyArgs args) override;

 private:
  const Agent& agent_;
};

}  // namespace nk::nodekeep
