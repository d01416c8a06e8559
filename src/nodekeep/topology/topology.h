#pragma once
// The topology task: the agent's housekeeper for containers and links. It keeps the connection to
// the container runtime alive and hands container starts and stops to their handler, resolves
// queued links to the containers that own their local ends, collects idle links, the links and
// process containers of exited processes and stale host port bindings, turns the controller's
// "Resync" into a resynchronisation request and forwards the Istio mode's records. A watchdog ends
// the process when one pass of its loop hangs.
//
// Everything that reaches the controller goes through the controller client's outbound queues;
// removal batches go to the kernel link remover through the GC batch queue.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "clustermgr/clustermgr.h"
#include "k8s/k8s.h"
#include "nodekeep/containers/map.h"
#include "nodekeep/links/links.h"
#include "parapet/client.h"
#include "proc/procs.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/serial.h"

namespace nk::nodekeep::topology {

using containers::ContainerPtr;
using links::LinkPtr;
using links::NamespaceTuple;
using LinkBatch = std::vector<LinkPtr>;
using ContainerEvent = common::ContainerEventsInfo;

inline constexpr util::Duration kHeartbeat = std::chrono::seconds(900);
inline constexpr util::Duration kLinkGCPeriod = std::chrono::seconds(1380);
inline constexpr util::Duration kProcessGCPeriod = std::chrono::seconds(5);
inline constexpr util::Duration kPortGCPeriod = std::chrono::seconds(420);
inline constexpr util::Duration kDockerRetry = std::chrono::seconds(60);
inline constexpr util::Duration kWatchdog = std::chrono::seconds(1800);
inline constexpr util::Duration kDockerPing = std::chrono::milliseconds(50);
inline constexpr util::Duration kRestoreThrottle = std::chrono::seconds(1);
// A "MYSQL" link younger than this when its container stops goes to the recycle bin.
inline constexpr util::Duration kRecycleWindow = std::chrono::seconds(10);
inline constexpr size_t kStartStopCap = 100;
inline constexpr size_t kContainerEventsCap = 100;
// Links visited per hold of the registry's lock by the collections' walks.
inline constexpr size_t kWalkSlice = 4096;
// Links deleted per hold of its write lock (a deletion costs more than a visit).
inline constexpr size_t kDelSlice = 1024;

// What the topology needs of service and role assignment, the certificate map, the role table and
// the proxy's control records. The agent's implementation lives with those subsystems
// (AgentIdentities, src/nodekeep/topology_task.h).
class Identities {
 public:
  virtual ~Identities() = default;
  // The controller's CA is known (the request map is ready).
  virtual bool Ready() = 0;
  virtual void AssignRoles(const ContainerPtr& c, bool emit) = 0;
  virtual void AssignService(const ContainerPtr& c, bool emit) = 0;
  virtual void AssignServiceAndRoles(const ContainerPtr& c) = 0;
  // Access-tier mode: the service-endpoint containers of the registered services.
  virtual void CreateAndUpdateServiceEndpointContainers() = 0;
  // The L7 protocol of an "ACCEPT" link from the policy attached to the container's service.
  virtual void AssociateProtoInfo(const LinkPtr& rec, const ContainerPtr& c) = 0;
  // A new address of the container: the certificate map learns it and the proxy gets the
  // container's client certificate with its addresses.
  virtual void ClientAddressAdded(const ContainerPtr& c, const std::string& ip) = 0;
  // After a new address and the roles: the proxy's server certificate for the container's
  // addresses, and the policies attached to its service.
  virtual void ServerAddressAdded(const ContainerPtr& c) = 0;
  // An implicit host port binding {ip, port} was recorded for the container.
  virtual void HostPortBound(const ContainerPtr& c, const std::string& ip, uint32_t port) = 0;
  // The container's host port bindings were pruned: refresh its proxy server addresses.
  virtual void PortBindingsPruned(const ContainerPtr& c) = 0;
  // A workload container stopped: proxy server and client, role table, certificate map.
  virtual void ContainerStopped(const ContainerPtr& c) = 0;
  // A process container's process exited: role table (when it had roles), proxy client (host
  // addresses kept) and server, certificate map.
  virtual void ProcessContainerExited(const ContainerPtr& c) = 0;
};

struct Env {
  std::shared_ptr<links::LinkMap> links;
  std::shared_ptr<links::LinkIDMap> superlinks;
  std::shared_ptr<links::LinkCertMap> certs;
  std::shared_ptr<containers::NamespaceContainerMap> containers;
  proc::Procs* procs = nullptr;                    // the process cache
  std::shared_ptr<parapet::ParapetClient> client;  // the outbound queues
  std::shared_ptr<Identities> ids;                 // required
  std::shared_ptr<k8s::Kubelet> kubelet;           // setting kubelet; none when off
  std::shared_ptr<k8s::PodMap> pods;               // the kubelet's pod map
  util::Clock* clock = &util::Clock::Real();
  NamespaceTuple initTuple;  // the namespace tuple of process 1
  std::string hostname;
  bool disableDocker = false;
  bool kernel = true;  // the kernel link remover takes the removal batches
  bool hostOnly = true;
  bool accessTier = false;
  // The host's addresses, in order (host bindings of "ACCEPT" links without a destination).
  std::function<std::vector<std::string>()> hostIPList;
};

// The queues the loop is started with. Missing ones never deliver.
struct Queues {
  util::ChanPtr<std::string>
      control;  // rendezvous from the supervision loop; closed: the loop ends
  util::ChanPtr<LinkBatch> gcBatches;  // rendezvous to the kernel link remover
  util::ChanPtr<bool> resolveTrigger;  // capacity 1, from the new-link intake
  util::ChanPtr<std::vector<std::shared_ptr<ContainerEvent>>> istioContainers;
  util::ChanPtr<LinkBatch> istioLinks;
};

class Topology : public std::enable_shared_from_this<Topology> {
 public:
  static std::shared_ptr<Topology> New(Env env);
  const Env& env() const { return env_; }

  // The loop (a task); returns at once without a control or GC batch queue, and when the control
  // queue is closed.
  void topology(Queues q);

  // ---- Resolution
  // Resolves what it can of the registry's resolution queue; true when a link of a workload
  // container met a container map without a runtime client.
  bool Resolve();
  void AssociateIPtoContainer(const std::string& ip, const ContainerPtr& c);

  // ---- Garbage collection
  void gcLinksPeriodic(const util::ChanPtr<LinkBatch>& gc);
  void gcProcessContainers(const util::ChanPtr<LinkBatch>& gc);
  void gcHostPortBindings();
  void containerStopEvent(const ContainerPtr& c, const util::ChanPtr<LinkBatch>& gc);
  void gcLinksContainerStopped(const util::ChanPtr<LinkBatch>& gc, const std::string& id,
                               const NamespaceTuple& tuple);
  void gcLinksCommon(const util::ChanPtr<LinkBatch>& gc, const std::vector<uint64_t>& ids);
  std::vector<uint64_t> linksToRemovePeriodicGC();
  struct StoppedLinks {
    std::vector<uint64_t> remove, recycle;
  };
  StoppedLinks linksToRemoveContainerStopped(const std::string& id);
  std::vector<uint64_t> linksToRemoveProcessContainerStopped(int32_t pid);

  // ---- Container runtime
  struct DockerSetup {
    util::ChanPtr<ContainerEvent> events;
    util::ChanPtr<bool> quit;
    std::shared_ptr<clustermgr::ClusterMgrInterface> cm;
    containers::EnginePtr client;
    util::Error err;
  };
  DockerSetup setupDockerMgr(bool disableDocker);
  struct Restored {
    util::ChanPtr<ContainerEvent> events;
    util::ChanPtr<bool> quit;
  };
  void restoreDocker(const util::ChanPtr<Restored>& out);
  // The start handler (a task); returns when the start/stop queue is closed.
  void HandleContainerStartStop(util::ChanPtr<ContainerEvent> startStop,
                                util::ChanPtr<LinkBatch> gc, util::ChanPtr<bool> restoreRequest);
  // One record of the start handler.
  void handleStartStop(const ContainerEvent& ev, const util::ChanPtr<LinkBatch>& gc,
                       const util::ChanPtr<bool>& restoreRequest);
  void startedContainerLinks(const ContainerPtr& c, const util::ChanPtr<bool>& restoreRequest);

 private:
  explicit Topology(Env env);
  // The container-changed step of a resolution.
  void containerChanged(const ContainerPtr& c);
  void send(const ContainerPtr& c) {
    if (env_.client) env_.client->SendContainerEventsInfo(c);
  }
  void watchdog(util::ChanPtr<bool> tick);
  // Visits every registered link in slices of kWalkSlice.
  void walk(const std::function<void(uint64_t id, const LinkPtr& rec, bool active)>& visit);

  Env env_;
  // Resolved links go to the controller client in order on one task: its main queue may be full
  // while the controller is away, and a resolution pass must not wait for it.
  util::SerialTasks sendLinks_{"SendLinksInfo"};
  std::mutex restoreMu_;           // one restoreDocker at a time
  util::Clock::Time lastAttempt_;  // guarded by restoreMu_
  bool lastOK_ = true;             // guarded by restoreMu_
};

}  // namespace nk::nodekeep::topology
