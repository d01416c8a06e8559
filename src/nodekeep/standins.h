#pragma once
// Stand-ins for the subsystems not built yet. Each does the least that keeps the agent alive and
// honest: it says once in the log that it stands in, drains the queues it is given so that no
// sender blocks, reports nothing it does not have, and refuses what it cannot do.
//
//   interception  (traffic interception and connection control)  RuleInterception, real
//   security      (security state)                                 AgentSecurityState, real
//   topology      (kernel link, container map)                     KernelLinkTopology, real;
//                                                                  its loop: AgentTopology
//   controller    (controller link run loop, certificates)         ControllerRunLoop, real;
//                                                                  certificates: CertControllerLink
//   proxy         (proxy control plane and connection paths)       StandInProxy
//   mesh          (L7 statistics reporter, Istio tasks)            AgentMeshStats, real
//   dump          (control-state dump)                             CtrlDump (ctrldump.h), real

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ct/ipsetmap.h"
#include "ct/tracker.h"
#include "nodekeep/agent.h"
#include "nodekeep/kernel/client.h"
#include "nodekeep/kernel/intake.h"
#include "nodekeep/l7stats/istio.h"
#include "nodekeep/seams.h"
#include "nodekeep/securitystate.h"
#include "parapet/link.h"

namespace nk::nodekeep {

// No interception lines and no exceptions; nothing is installed (for tests that run the agent
// without a firewall). The agent runs RuleInterception (interception.h), which replaces the rule
// half. The proxied-connection map and its zone-1 tracker are the real ones.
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

// The agent's link registry, sniffed certificates, container map (once InitializeContainerMap
// gave it) and kernel link; the topology loop stands in: resync requests and resolve signals are
// drained.
class KernelLinkTopology : public Topology {
 public:
  // The kernel link on the libnl socket, or on `transport` when given.
  explicit KernelLinkTopology(const Agent& agent,
                              std::shared_ptr<kernel::KernelTransport> transport = nullptr);
  std::shared_ptr<parapet::LinkManager> Links() override { return links_; }
  std::shared_ptr<parapet::ContainerManager> Containers() override { return containers_; }
  std::shared_ptr<parapet::CertManager> SniffedCerts() override { return certs_; }
  void InitializeContainerMap(std::shared_ptr<containers::NamespaceContainerMap> map,
                              util::ChanPtr<bool> ipAdded, util::ChanPtr<bool> ipRemoved) override;
  void topology(TopologyArgs args) override;
  void doQvnet() override;
  void qvnetMonitor() override;
  void kernelLinkRemoval(util::ChanPtr<LinkBatch> gcBatches, util::ChanPtr<uint64_t> linkRemoval,
                         std::shared_ptr<util::Ticker> tick) override;
  std::string KernelState() override;

 protected:
  // The container services of the kernel intake, on the agent's container map when it has one.
  virtual std::unique_ptr<kernel::ContainerServices> intakeContainerServices();

 private:
  // The kernel link with its intake, made on first use (once the controller client exists).
  kernel::KernelLink& kernelLink();

  const Agent& agent_;
  const std::shared_ptr<kernel::KernelTransport> transport_;
  std::once_flag kernelOnce_;
  std::unique_ptr<kernel::ContainerServices> kernelContainers_;
  std::unique_ptr<kernel::LinkStats> kernelStats_;
  std::unique_ptr<kernel::Intake> intake_;
  std::unique_ptr<kernel::KernelLink> kernel_;
  std::atomic<kernel::KernelLink*> published_{nullptr};  // kernel_ once made, for other tasks
  std::shared_ptr<parapet::LinkManager> links_;
  std::shared_ptr<parapet::ContainerManager> containers_;
  std::shared_ptr<parapet::CertManager> certs_;
};

// The controller link's run loop; no certificate code: the CA is never known.
class ControllerRunLoop : public ControllerLink {
 public:
  explicit ControllerRunLoop(parapet::LinkEnv env = {});
  std::shared_ptr<parapet::CSRManager> CSRs() override { return csrs_; }
  void UseRSA() override {}
  void ReceiveCert(const common::CASignInfo& info) override;
  void Run(parapet::ParapetClient& client, parapet::StatusChan status) override;
  void Rotate(CertRotator rotator) override;

 private:
  std::shared_ptr<parapet::CSRManager> csrs_;
  const parapet::LinkEnv env_;
  std::unique_ptr<parapet::ParapetLink> link_;
};

// What the controller link reads of the settings, and its host facts and kubelet questions (asked
// of the agent's one kubelet client, which refills the agent's pod map).
parapet::LinkEnv ControllerLinkEnv(const Agent& agent);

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

// Every service by its stand-in, on the agent's shared objects (the controller link's run loop
// is the real one).
Subsystems StandInSubsystems(const Agent& agent);

}  // namespace nk::nodekeep
