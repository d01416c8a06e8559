#pragma once
// The services of subsystems that the agent core starts but that are built elsewhere: traffic
// interception, the security state, the topology and kernel link, the controller link, the proxy,
// the statistics and Istio tasks, and the control-state dump. Each is a small interface, so that
// start-up and supervision can be run on other pieces in tests; the agent's own are built and
// joined together in assembly.h.
// Methods documented as tasks run on a task of their own and normally never return.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/records.h"
#include "nodekeep/containers/map.h"
#include "nodekeep/proxyctl.h"
#include "parapet/client.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::nodekeep {

using LinkBatch = std::vector<std::shared_ptr<common::LinksInfo>>;

// Interception lines and exceptions, their side files and watchers, and the proxied-connection
// map shared with the proxy.
class Interception {
 public:
  virtual ~Interception() = default;
  // Copies of the installed interception lines and the exceptions in force.
  virtual std::vector<std::string> CurrentCIDRs() = 0;
  virtual std::vector<std::string> CurrentExceptions() = 0;
  virtual util::Error SetupCIDRsExceptionsFromFiles() = 0;
  // Whether the side files were applied in this process (they are applied once).
  virtual bool DidReadFiles() = 0;
  // The interception-list file that the watcher follows: "cidrs.txt" of the side files' folder.
  virtual std::string WatchedFile() = 0;
  virtual util::Error AddException(const std::string& rule) = 0;
  virtual util::Error DeleteAllExceptions() = 0;
  virtual void EnhanceNodekeepCIDRsExceptions() = 0;
  // A registered service changed: rebuild the interception rules (never waits).
  virtual void ScheduleUpdate() = 0;
  // Task: breaks established connections that bypass interception.
  virtual void KillZombies() = 0;
  // Task: replaces the rule set when the interception-list file or the live map changes.
  virtual void WatchOptSorvel(const std::string& file) = 0;
  // Makes the proxied-connection map's tables.
  virtual void InitializeIPSetMap() = 0;
  // Task (kubelet mode): follows conntrack zone 1 into the proxied-connection map.
  virtual void trackSorvelZone() = 0;
};

// Policies, roles, registered services and the service-handling report.
class SecurityState {
 public:
  virtual ~SecurityState() = default;
  // Reads the services file and files the specifications that apply to this host (host tags,
  // any cluster), logging what it kept; the error is the reader's.
  virtual util::Error LoadServicesFile(const std::string& file,
                                       const std::map<std::string, std::string>& hostTags) = 0;
  // Applies container metadata from the controller; with `events`, the policy attachments of
  // containers newly bound to a service are reported as security events.
  virtual void HandleContainerMDs(const std::vector<common::Ref<common::ContainerMDInfo>>& mds,
                                  bool events) = 0;
  virtual void HandleSecurityMessageInfo(const common::SecurityMessageInfo& msg,
                                         const parapet::StatusChan& status) = 0;
  virtual void SetAllPoliciesToPermissive() = 0;
  // Task: reports the service handling to the controller every 37 s.
  virtual void serviceHandlingReporter(parapet::ParapetClient& client) = 0;
};

// The queues of the topology task.
struct TopologyArgs {
  util::ChanPtr<std::string> resync;   // rendezvous from the supervision loop
  util::ChanPtr<LinkBatch> gcBatches;  // rendezvous to the kernel link remover
  bool disableDocker = false;
  // Istio mode only (null otherwise).
  util::ChanPtr<std::vector<std::shared_ptr<common::ContainerEventsInfo>>> istioContainers;
  util::ChanPtr<LinkBatch> istioLinks;
};

// The link registry, the container map, the sniffed certificates and the kernel link.
class Topology {
 public:
  virtual ~Topology() = default;
  virtual std::shared_ptr<parapet::LinkManager> Links() = 0;
  virtual std::shared_ptr<parapet::ContainerManager> Containers() = 0;
  virtual std::shared_ptr<parapet::CertManager> SniffedCerts() = 0;
  // Takes the agent's container map (what Containers() hands out from then on) and initialises
  // it with the address-change queues it reads.
  virtual void InitializeContainerMap(std::shared_ptr<containers::NamespaceContainerMap> map,
                                      util::ChanPtr<bool> ipAdded,
                                      util::ChanPtr<bool> ipRemoved) = 0;
  // Tasks.
  virtual void topology(TopologyArgs args) = 0;
  virtual void doQvnet() = 0;
  virtual void qvnetMonitor() = 0;
  virtual void kernelLinkRemoval(util::ChanPtr<LinkBatch> gcBatches,
                                 util::ChanPtr<uint64_t> linkRemoval,
                                 std::shared_ptr<util::Ticker> tick) = 0;
  // "CONNECTED" while the kernel link holds a connection, else "DISCONNECTED".
  virtual std::string KernelState() = 0;
};

// When workload certificates are renewed, from cert_lifetime.
struct CertRotator {
  util::Duration ageThresh{};
  util::Duration checkPeriod{};
  util::Duration processing{};
};
CertRotator NewCertRotator(util::Duration certLifetime);

// The controller link's run loop, the certificate-request map and the certificate code.
class ControllerLink {
 public:
  virtual ~ControllerLink() = default;
  virtual std::shared_ptr<parapet::CSRManager> CSRs() = 0;
  // Switches key generation to RSA before any key is made.
  virtual void UseRSA() = 0;
  virtual void ReceiveCert(const common::CASignInfo& info) = 0;
  // Tasks.
  virtual void Run(parapet::ParapetClient& client, parapet::StatusChan status) = 0;
  virtual void Rotate(CertRotator rotator) = 0;
};

// What the proxy bridge is started with.
struct ProxyArgs {
  ProxyQueues* queues = nullptr;
  util::ChanPtr<SecEventPtr> secEvents;
  bool kubelet = false;
  std::string mode = "qvn-common";
  util::ChanPtr<bool> ipAdded, ipRemoved;  // proxy address-change queues
  int64_t listenPort = 9999;
  // The Kafka inspection log: its directory ("" for none), level and rotation.
  std::string kafkaLogDir;
  std::string fileLogLevel = "INFO";
  int64_t kafkaLogSize = 50, kafkaLogNum = 2;
};

class Proxy {
 public:
  virtual ~Proxy() = default;
  // Task: runs the proxy; its listener starts once the enable queue delivers.
  virtual void userProxy(ProxyArgs args) = 0;
  // The client-side and server-side listen states, "OPEN" or "CLOSED" (no listener: both
  // closed).
  virtual std::pair<std::string, std::string> ListenStates() const { return {"CLOSED", "CLOSED"}; }
};

// Queues of the Istio data task.
struct IstioArgs {
  util::ChanPtr<std::vector<std::shared_ptr<common::ContainerEventsInfo>>> containers;
  util::ChanPtr<LinkBatch> links;
  util::ChanPtr<std::vector<std::shared_ptr<common::LinkStatsInfo>>> linkStats;
  util::ChanPtr<bool> reset;
};

// L7 statistics and the service-mesh tasks.
class MeshStats {
 public:
  virtual ~MeshStats() = default;
  virtual void stats() = 0;
  virtual void istioData(IstioArgs args) = 0;
  virtual void istioAuth(util::ChanPtr<SecEventPtr> secEvents) = 0;
};

// The control-state dump into ctrl-nodekeep.log.
class ControlDump {
 public:
  virtual ~ControlDump() = default;
  virtual void ctrlDumper(const ProxyQueues& proxy, parapet::ParapetClient& client) = 0;
};

// One implementation of each service.
struct Subsystems {
  std::shared_ptr<Interception> interception;
  std::shared_ptr<SecurityState> security;
  std::shared_ptr<Topology> topology;
  std::shared_ptr<ControllerLink> controller;
  std::shared_ptr<Proxy> proxy;
  std::shared_ptr<MeshStats> mesh;
  std::shared_ptr<ControlDump> dump;
};

}  // namespace nk::nodekeep
