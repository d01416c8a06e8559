#pragma once
// The container directory: every workload container, host process and service endpoint the agent
// knows, each a locked container record, found by namespace tuple, process ID or identifier; the
// host's own facts; the agent's own identity; and the handle of the Docker Engine API client.
//
// One instance per process, in the Agent context. Every method locks inside itself. Lock order:
// the map's lock before a container record's lock and before the process cache's; no method takes
// the map's lock while it holds a record's lock.
//
// Nothing that can block runs under the map's write lock: Docker requests, /proc reads, host-fact
// collection and sends on the controller's main queue happen before the lock is taken or after it
// is released, so a stalled Docker engine or a full queue never holds up another thread's lookups.

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "clustermgr/dockermgr/client.h"
#include "common/records.h"
#include "host/host.h"
#include "log/log.h"
#include "parapet/client.h"
#include "proc/procs.h"
#include "safe/container.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/readmostly.h"

namespace nk::nodekeep::containers {

using Tuple = proc::NamespaceTuple;
using safe::ContainerPtr;
using EnginePtr = std::shared_ptr<const clustermgr::dockermgr::EngineClient>;

inline constexpr std::string_view kHostTagPrefix = "com.sorvelops.hosttag.";
// Host-tag keys of the site settings.
inline constexpr std::array<std::string_view, 4> kSiteTagKeys = {
    "com.sorvelops.hosttag.site_name", "com.sorvelops.hosttag.site_address",
    "com.sorvelops.hosttag.site_autoscale", "com.sorvelops.hosttag.site_domain_names"};

// Host facts older than this are collected again on the next HostInfo.
inline constexpr std::chrono::seconds kHostInfoMaxAge{1800};
// A host-network container with this many port keys has its unused implicit bindings pruned.
inline constexpr size_t kPruneMinPortKeys = 30;

// What the map needs of the rest of the agent.
struct Env {
  int32_t pid = 0;          // the agent's own process ID
  Tuple initTuple;          // the host's namespace tuple (process 1)
  int kernelMajor = 0;      // below 3 the process list is asked instead of inspection
  std::string uts;          // the uname text, a label of the agent's own process container
  std::string version;      // the agent's version text, likewise
  bool accessTier = false;  // setting access_tier
  bool addressTransparency = true;
  bool hostOnly = true;  // setting host_only: new process containers are reported at once
  std::map<std::string, std::string> hostTags;
  proc::Procs* procs = nullptr;  // process facts and the process cache; required
  util::Clock* clock = nullptr;  // nullptr takes Clock::Real()
  // Host facts (host::Host::GetInfo) and the addresses among a list that are not the host's own
  // (host::Host::FilterIPs). GetInfo may take seconds; it is never called under the map's lock.
  std::function<host::Info()> getHostInfo;
  std::function<std::vector<std::string>(const std::vector<std::string>&)> filterIPs;
  // Queues a container event on the controller's main queue; may wait while the queue is full.
  std::function<void(const ContainerPtr&)> sendContainer;
  // The interception lines and exceptions now in force.
  std::function<std::vector<std::string>()> currentCIDRs;
  std::function<std::vector<std::string>()> currentExceptions;
};

struct TupleHash {
  size_t operator()(const Tuple& t) const {
    uint64_t a = (uint64_t{t.Pid_ns} << 32) | t.Net_ns, b = (uint64_t{t.Ipc_ns} << 32) | t.Uts_ns;
    return std::hash<uint64_t>()(a * 0x9e3779b97f4a7c15ull ^ b);
  }
};
struct BindingHash {
  size_t operator()(const common::PortBindingInfo& b) const {
    return std::hash<std::string>()(b.HostIP) * 31 + std::hash<std::string>()(b.HostPort);
  }
};

// {host address, decimal port} of live host-network ACCEPT links, from the link registry.
using BindingSet = std::set<std::pair<std::string, std::string>>;

class NamespaceContainerMap : public parapet::ContainerManager {
 public:
  explicit NamespaceContainerMap(Env env);
  NamespaceContainerMap(const NamespaceContainerMap&) = delete;
  NamespaceContainerMap& operator=(const NamespaceContainerMap&) = delete;

  const Env& env() const { return env_; }

  // ---- Set-up and own identity
  // Empties every table and field, keeps the address-change queues, reads the agent's own tuple
  // and collects the host facts.
  void Initialize(util::ChanPtr<bool> ipAdded, util::ChanPtr<bool> ipRemoved);
  std::string NodekeepContainerID() const;
  void SetDockerClient(EnginePtr client);
  EnginePtr DockerClient() const;

  // ---- Host facts
  // The cached host name and addresses; collected again after an address-change signal, after
  // 30 minutes, or while empty. A failed collection returns its error and keeps the cache.
  util::Result<common::HostInfo> HostInfo();
  // Whether the address has been a host address since Initialize.
  bool HostIP(const std::string& ip) const;
  // The interface map of the last collection; null before the first.
  std::shared_ptr<const host::InterfaceMap> HostInterfaces() const;

  // ---- Lookups
  ContainerPtr ContainerByID(const std::string& id) const;
  // True for workload and process containers (not for service endpoints).
  bool Exists(const std::string& id) const;
  std::pair<Tuple, bool> NSTuple(const std::string& id) const;
  std::pair<int32_t, bool> Tgid(const std::string& id) const;
  bool NetEqualsHost(const std::string& id) const;
  util::Result<ContainerPtr> DockerContainer(const Tuple& tuple) const;
  // The process container of the process's application root when the process cache knows one.
  util::Result<ContainerPtr> ProcessContainer(int32_t pid) const;
  util::Result<ContainerPtr> ServiceEndpointContainer(const std::string& serviceName);
  struct NameID {
    std::string name;
    std::string id;
    util::Error err;
  };
  // "Service <name>" and its name-based UUID on this host.
  NameID ServiceEndpointContainerNameID(const std::string& serviceName);
  // Workload containers, then process containers, then service endpoints: the shared records.
  std::vector<ContainerPtr> AllContainers() override;
  // A deep copy, taken under the record's read lock, of the stored record of that identifier (or
  // of the given record when none is stored).
  util::Result<std::shared_ptr<common::ContainerEventsInfo>> CopyContainer(
      const std::shared_ptr<common::ContainerEventsInfo>& reported) override;

  // ---- Changes
  // Finds the container's namespace tuple (Docker and /proc, without the map's lock), then stores
  // it, replacing an earlier entry of the identifier; a tuple that cannot be found leaves it out.
  util::Error AddDockerContainer(const ContainerPtr& c);
  util::Error AddProcessContainer(const ContainerPtr& c, int32_t pid, const Tuple& tuple);
  util::Error AddServiceEndpointContainer(const ContainerPtr& c);
  util::Error Del(const std::string& id);
  // Merges labels into the container's record; true when one was new or changed.
  util::Result<bool> AddLabels(const std::string& id, const safe::Labels& labels);

  // ---- Controller container metadata and CA facts (metadata.cpp)
  // Position by position, one newly bound container with its fresh server request and key (empty
  // when making them failed).
  struct BoundMDs {
    std::vector<std::string> containerIDs, serviceIDs, serviceNames, csrs, keys;
  };
  // Binds each entry with a service ID or name (making a server key and request, with no lock
  // held) and unbinds each without both; nothing before the cluster name is known. An entry
  // without service ID gets one from its name, version and the cluster name (the stored entry is
  // the caller's own).
  BoundMDs AddContainerMDs(const std::vector<std::shared_ptr<common::ContainerMDInfo>>* entries);
  // Forgets the container's metadata entry; the service index stays.
  void DelContainerMDs(const std::string& id);
  std::vector<std::string> ContainerIDsByServiceID(const std::string& serviceID) const;
  std::pair<std::string, bool> ServiceIDByContainerID(const std::string& id) const;
  // The metadata entry that bound the container, or nullptr.
  std::shared_ptr<common::ContainerMDInfo> ContainerMD(const std::string& id) const;
  void SetClusterName(const std::string& name);
  std::string ClusterName() const;
  // Stores the CA bundle and its part that is not a self-issued root.
  void SetCACertPEM(const std::string& pem);
  std::string CACertPEM() const;
  std::string CACertNonRootPEM() const;
  // The service index for the control-state dump.
  void DumpContainersByServiceID(log::Logger& logger, const std::string& prefix) const;

  // ---- Port bindings
  // Each binding as host address ":" port; a binding for all addresses once per host address.
  std::vector<std::string> HostPortBindings(const std::string& id) const;
  // The container's own address ":" container port behind a host address ":" port, or "".
  std::string InversePortMap(const ContainerPtr& c, const std::string& hostAddrPort) const;
  // Gives a host-network container the binding {hostIP, port} under "<port>/tcp" and reports it;
  // null when nothing changed.
  ContainerPtr AddImplicitPortMap(const std::string& hostIP, uint32_t port, const std::string& id);
  // Process containers and the containers whose network namespace is the host's.
  std::vector<ContainerPtr> HostNetContainers();
  // Drops the bindings no live link uses from host-network containers with at least 30 port
  // keys; the records that changed.
  std::vector<ContainerPtr> PruneHostPortBindings(const BindingSet& live);

 private:
  struct Data {
    int32_t nodekeepTgid = 0;
    Tuple nodekeepNSTuple;
    std::string nodekeepContainerID;
    std::string clusterName;
    std::string cacertPEM;
    std::string cacertNonRootPEM;
    EnginePtr dockerClient;
    common::HostInfo hostInfo;
    std::unordered_set<std::string> hostIPs;
    std::shared_ptr<const host::InterfaceMap> hostInterfaces;
    util::Clock::Time hostInfoLastUpdate{};
    // The looked-up tables are open-addressing maps: a lookup touches few cache lines.
    boost::unordered_flat_map<Tuple, ContainerPtr, TupleHash> dockerContainers;
    boost::unordered_flat_map<int32_t, ContainerPtr> processContainers;
    boost::unordered_flat_map<std::string, ContainerPtr, std::hash<std::string>>
        serviceEndpointContainers;
    std::unordered_map<common::PortBindingInfo, std::vector<std::string>, BindingHash>
        implicitPorts;
    std::map<std::string, std::set<std::string>> containersByServiceID;
    std::unordered_map<std::string, std::string> serviceIDByContainerID;
    // The per-identifier tables `nstuple` (tuple of every workload and process container), `tgid`
    // (process ID of every process container) and `netEqualsHost`, held in one entry per
    // identifier so that a lookup by identifier hashes it once.
    struct IDEntry {
      std::optional<Tuple> nstuple;
      std::optional<int32_t> tgid;
      std::optional<bool> netEqualsHost;
    };
    boost::unordered_flat_map<std::string, IDEntry, std::hash<std::string>> ids;
    std::unordered_map<std::string, std::shared_ptr<common::ContainerMDInfo>> containerMDs;
  };

  util::Clock& clock() const { return env_.clock ? *env_.clock : util::Clock::Real(); }
  const Data::IDEntry* lockedEntry(const std::string& id) const;
  ContainerPtr lockedContainerByID(const std::string& id) const;
  void lockedDel(const std::string& id);
  void lockedDeletePortBinding(const std::string& id, const common::PortBindingInfo& b);
  util::Result<ContainerPtr> lockedRemap(const std::string& id, const common::PortBindingInfo& b);
  void BindMD(const std::shared_ptr<common::ContainerMDInfo>& md, const std::string& cluster,
              BoundMDs& out);
  // Labels a workload or process container that has just been stored; the write lock is held.
  void lockedLabelStored(const ContainerPtr& c, bool ownCandidate, bool& own);
  void LabelWithHostTags(safe::ContainerEventsInfo& c, bool withSiteTags) const;

  const Env env_;
  const std::map<std::string, bool> siteTagBlacklist_;
  mutable util::ReadMostlyMutex mu_;
  Data d_;                                   // guarded by mu_
  util::ChanPtr<bool> ipAdded_, ipRemoved_;  // guarded by mu_
};

// ---- Namespace reading (no lock)
// The low 32 bits of the inode numbers of /proc/<pid>/ns/{pid,net,ipc,uts}; on an error the
// fields read before it.
util::Result<Tuple> TgidNamespaces(int32_t pid);
// The namespace tuple of a workload container: the host's without a client, else through
// inspection (kernel 3 and later) or the process list.
// The PEM blocks of a CA bundle whose certificate's subject differs from its issuer, each with the
// text in front of it, ending with a newline.
std::string extractNonRootPEM(std::string_view pem);

// The fully qualified service name used as a service ID: "[qualifier:]name.<cluster>.qvn".
std::string GetServiceFQDN(const std::string& name, const std::string& qualifier,
                           const std::string& clusterName);

util::Result<Tuple> namespacesForContainer(const Env& env, const EnginePtr& client,
                                           const std::string& id);
util::Result<Tuple> namespacesFromInspect(const proc::Facts& facts,
                                          const clustermgr::dockermgr::EngineClient& client,
                                          const std::string& id);
util::Result<Tuple> namespacesFromTop(const clustermgr::dockermgr::EngineClient& client,
                                      const std::string& id);
// The tuple of the first row of a process list asked with kTopPSArgs.
util::Result<Tuple> TupleFromTop(const clustermgr::dockermgr::DockerTop& top,
                                 const std::string& id);
inline constexpr const char* kTopPSArgs = "-eo pid,pidns,netns,ipcns,utsns";

}  // namespace nk::nodekeep::containers
