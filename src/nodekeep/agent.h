#pragma once
// The process-wide objects of the agent: settings, the controller endpoint, host tags, the ignore
// set, the queues that join the long-running tasks, the controller client and the subsystems'
// services. One instance, made before any task starts and passed by reference.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "cfg/config.h"
#include "host/host.h"
#include "l7http/stats.h"
#include "nodekeep/containers/map.h"
#include "nodekeep/host_facts.h"
#include "nodekeep/l7stats/stats.h"
#include "nodekeep/proxyctl.h"
#include "nodekeep/seams.h"
#include "nodekeep/security/tables.h"
#include "parapet/client.h"
#include "proc/procs.h"
#include "util/chan.h"
#include "util/clock.h"

namespace nk::l7http {
class TokenRolesCache;
}
namespace nk::proxy {
class AccessEvents;
}
namespace nk::k8s {
class PodMap;
class Kubelet;
}  // namespace nk::k8s

namespace nk::nodekeep {

class WebLogin;

namespace links {
class LinkIDMap;
class LinkMap;
class LinkCertMap;
}  // namespace links

using containers::kSiteTagKeys;

inline constexpr size_t kLinkRemovalCap = 100;
inline constexpr size_t kIstioQueueCap = 1000;
// A registered service's backend name lookup is given up after this long (the registered-service
// table's readers wait for it).
inline constexpr std::chrono::milliseconds kBackendLookupLimit{2000};

struct Agent {
  Agent(cfg::Config config, std::string dir, Subsystems subsystems, util::Clock& clock);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  cfg::Config config;     // changed only by start-up's checks, before any task starts
  const std::string dir;  // the installation directory
  util::Clock& clock;
  const util::Clock::Time loadTime;
  const pid_t pid;

  cfg::ParapetInfo parapetInfo;
  std::map<std::string, std::string> hostTags;  // filled by start-up, read-only afterwards
  const std::set<std::string> ignore;           // container names of ignore_traffic
  std::string hostname;                         // set by start-up before any task starts
  HostFacts hostFacts;                          // set by start-up before any task starts

  // Process facts and the process cache; started by start-up before logging is set up.
  std::unique_ptr<proc::Procs> procs;
  // The host's interfaces and addresses.
  std::shared_ptr<host::Host> host;

  // The link tables, shared by the kernel intake, the topology task, the proxy's callback and the
  // controller link.
  const std::shared_ptr<links::LinkIDMap> linkIDMap;
  const std::shared_ptr<links::LinkMap> linkMap;
  const std::shared_ptr<links::LinkCertMap> linkCertMap;
  // The L7 statistics: fed by the kernel receive thread, read by the statistics reporter.
  const std::shared_ptr<l7stats::Statistics> l7;
  // The HTTP request statistics: counted by the proxy's HTTP layer, exported by the reporter.
  const std::shared_ptr<l7http::L7HttpStatsMap> httpStats;

  Subsystems subsystems;

  // Queues made at load.
  util::ChanPtr<uint64_t> linkRemoval = util::MakeChan<uint64_t>(kLinkRemovalCap);
  util::ChanPtr<bool> resolveTrigger = util::MakeChan<bool>(1);
  ProxyQueues proxy;
  util::ChanPtr<SecEventPtr> secEvents = util::MakeChan<SecEventPtr>(kSecEventQueueCap);

  // Queues of the start-up sequence.
  util::ChanPtr<bool> topologyIPAdded = util::MakeChan<bool>(1);
  util::ChanPtr<bool> topologyIPRemoved = util::MakeChan<bool>(1);
  util::ChanPtr<bool> proxyIPAdded = util::MakeChan<bool>(1);
  util::ChanPtr<bool> proxyIPRemoved = util::MakeChan<bool>(1);
  parapet::StatusChan status = util::MakeChan<std::string>();
  util::ChanPtr<std::string> topologyResync = util::MakeChan<std::string>();
  util::ChanPtr<LinkBatch> gcBatches = util::MakeChan<LinkBatch>();
  util::ChanPtr<bool> rusageStop = util::MakeChan<bool>(1);
  IstioArgs istio;  // made in Istio mode only

  // The role table, the registered services and the service-handling report.
  const std::shared_ptr<security::Tables> securityTables;
  // The token roles of web logins and claims tokens, emptied when a role changes.
  const std::shared_ptr<l7http::TokenRolesCache> tokenRoles;
  // The kubelet's pod map and the client that refills it, one each per process: the controller
  // link and the topology share them, so a fetch by either refreshes what both read. The client
  // fetches nothing with the kubelet setting off.
  const std::shared_ptr<k8s::PodMap> pods;
  const std::shared_ptr<k8s::Kubelet> kubelet;
  // The access events' dedupe keys and credits, one per process: the proxy and the Istio
  // authorisation service share them. Made, with its tasks, on first use.
  std::shared_ptr<proxy::AccessEvents> AccessEvents() const;
  // The web login the HTTP layer calls; made by the assembly (assembly.h), before any task
  // starts.
  std::shared_ptr<WebLogin> webLogin;

  // The container directory and the controller client, built by start-up.
  std::shared_ptr<containers::NamespaceContainerMap> containers;
  std::shared_ptr<parapet::ParapetClient> parapetClient;

  bool IgnoreLinks(const std::string& name) const { return ignore.count(name) > 0; }

 private:
  mutable std::once_flag accessOnce_;
  mutable std::shared_ptr<proxy::AccessEvents> access_;
};

}  // namespace nk::nodekeep
