#include "nodekeep/topology_task.h"

#include "log/log.h"
#include "nodekeep/kernel/services.h"
#include "nodekeep/proxyhandoff.h"
#include "nodekeep/rolesservices.h"

namespace nk::nodekeep {

AgentIdentities::AgentIdentities(Agent& a, CertControllerLink& link)
    : a_(a), link_(link), assigner_(link.Assignment()) {}

void AgentIdentities::ClientAddressAdded(const safe::ContainerPtr& c, const std::string& ip) {
  const std::string id = IDAndName(c).first;
  link_.Certs().AddIP(id, ip);
  auto client = link_.Certs().ClientInfo(id);
  if (client.err) return;
  ProxyContainerFacts facts{a_.containers->NetEqualsHost(id),
                            id == a_.containers->NodekeepContainerID()};
  sendProxyClientCert(a_.proxy, c, facts,
                      c->CopyContainerIPs().value_or(std::vector<std::string>{}), client.cert,
                      client.key);
}

void AgentIdentities::ServerAddressAdded(const safe::ContainerPtr& c) {
  const std::string id = IDAndName(c).first;
  auto server = link_.Certs().ServerInfo(id);
  if (server.err) return;
  std::vector<std::string> ips = link_.Directory().IPsForProxy(c);
  log::Info("CCTRL container ID=%s has cert bound to IPs %v", id, ips);
  const std::string chain =
      a_.config.FullServerCertChain ? link_.Directory().CACertNonRootPEM() : std::string();
  sendProxyServerCert(a_.proxy, ips, server.cert, server.key, server.serviceID, server.serviceName,
                      c, chain);
}

void AgentIdentities::CreateAndUpdateServiceEndpointContainers() {
  AgentServiceProcessor(a_, &link_).CreateAndUpdateServiceEndpointContainers();
}

void AgentIdentities::HostPortBound(const safe::ContainerPtr& c, const std::string& ip,
                                    uint32_t port) {
  AgentServiceProcessor(a_, &link_).CheckRegisteredService(c, ip, port);
}

void AgentIdentities::ContainerStopped(const safe::ContainerPtr& c) {
  const std::string id = IDAndName(c).first;
  link_.Workload().deleteProxyClient(c);
  link_.Workload().deleteProxyServer(c);
  a_.securityTables->roles.DelContainer(id);
  link_.Certs().DelContainer(id);
}

void AgentIdentities::ProcessContainerExited(const safe::ContainerPtr& c) {
  // The container's own addresses and its host port bindings, not the registered service's
  // frontend addresses.
  const std::string id = IDAndName(c).first;
  std::vector<std::string> ips = c->CopyContainerIPs().value_or(std::vector<std::string>{});
  if (a_.containers) {
    auto bound = a_.containers->HostPortBindings(id);
    ips.insert(ips.end(), bound.begin(), bound.end());
  }
  link_.Workload().deleteProxyClientPreserveHostIPs(c, std::move(ips));
  link_.Workload().deleteProxyServer(c);
  a_.securityTables->roles.DelContainer(id);
  link_.Certs().DelContainer(id);
}

namespace {

// The map's container services with the topology's address association and assignment.
class TopologyContainerServices final : public kernel::ContainerServices {
 public:
  TopologyContainerServices(std::shared_ptr<containers::NamespaceContainerMap> map,
                            topology::Topology& topo,
                            std::function<void(const safe::ContainerPtr&)> updateServer)
      : map_(std::move(map)), topo_(topo), updateServer_(std::move(updateServer)) {}
  util::Result<safe::ContainerPtr> ProcessContainer(int32_t pid) override {
    return map_.ProcessContainer(pid);
  }
  std::optional<kernel::NamespaceTuple> NSTuple(const std::string& id) override {
    return map_.NSTuple(id);
  }
  util::Result<kernel::NamespaceTuple> TgidNamespaces(int32_t pid) override {
    return map_.TgidNamespaces(pid);
  }
  util::Result<safe::ContainerPtr> NewProcessContainer(int32_t pid,
                                                       const kernel::NamespaceTuple& t) override {
    return map_.NewProcessContainer(pid, t);
  }
  void AssignServiceAndRoles(const safe::ContainerPtr& c) override {
    topo_.env().ids->AssignServiceAndRoles(c);
  }
  safe::ContainerPtr ContainerByID(const std::string& id) override {
    return map_.ContainerByID(id);
  }
  void AssociateIPtoContainer(const std::string& ip, const safe::ContainerPtr& c) override {
    topo_.AssociateIPtoContainer(ip, c);
  }
  safe::ContainerPtr AddImplicitPortMap(const std::string& ip, uint32_t port,
                                        const std::string& id) override {
    return map_.AddImplicitPortMap(ip, port, id);
  }
  void CheckRegisteredService(const safe::ContainerPtr& c, const std::string& ip,
                              uint32_t port) override {
    topo_.env().ids->HostPortBound(c, ip, port);
  }
  void updateProxyServer(const safe::ContainerPtr& c) override {
    if (updateServer_) updateServer_(c);
  }

 private:
  kernel::MapContainerServices map_;
  topology::Topology& topo_;
  const std::function<void(const safe::ContainerPtr&)> updateServer_;
};

}  // namespace

topology::Env AgentTopologyEnv(Agent& a) {
  topology::Env env;
  env.links = a.linkMap;
  env.superlinks = a.linkIDMap;
  env.certs = a.linkCertMap;
  env.containers = a.containers;
  env.procs = a.procs.get();
  env.client = a.parapetClient;
  env.clock = &a.clock;
  env.initTuple = a.hostFacts.initTuple;
  env.hostname = a.hostname;
  env.disableDocker = a.config.DisableDocker;
  env.kernel = a.config.UseKernel;
  env.hostOnly = a.config.HostOnlyMode;
  env.accessTier = a.config.AccessTier;
  env.hostIPList = [h = a.host] { return h->HostIPList(); };
  if (a.config.K8sKubelet) {
    env.pods = a.pods;
    env.kubelet = a.kubelet;
  }
  return env;
}

topology::Topology& AgentTopology::Topo() {
  std::call_once(once_, [this] {
    Agent& a = agent_;
    topology::Env env = AgentTopologyEnv(a);
    env.ids = std::make_shared<AgentIdentities>(a, *certs_);
    topo_ = topology::Topology::New(std::move(env));
  });
  return *topo_;
}

std::unique_ptr<kernel::ContainerServices> AgentTopology::intakeContainerServices() {
  if (!agent_.containers) return KernelLinkTopology::intakeContainerServices();
  return std::make_unique<TopologyContainerServices>(
      agent_.containers, Topo(),
      [certs = certs_](const safe::ContainerPtr& c) { certs->Workload().updateProxyServer(c); });
}

void AgentTopology::topology(TopologyArgs args) {
  Topo().topology(
      {args.resync, args.gcBatches, agent_.resolveTrigger, args.istioContainers, args.istioLinks});
}

}  // namespace nk::nodekeep
