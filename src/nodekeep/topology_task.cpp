#include "nodekeep/topology_task.h"

#include "log/log.h"
#include "nodekeep/proxyhandoff.h"

namespace nk::nodekeep {

AgentIdentities::AgentIdentities(Agent& a, CertControllerLink& link)
    : a_(a),
      link_(link),
      assigner_(AssignerDeps{link.Directory(), link.Workload(), link.Requests(), state_,
                             [&a](const safe::ContainerPtr& c) {
                               if (a.parapetClient) a.parapetClient->SendContainerEventsInfo(c);
                             },
                             a.secEvents, a.ignore, a.config.AccessTier}) {}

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

void AgentIdentities::ContainerStopped(const safe::ContainerPtr& c) {
  link_.Workload().deleteProxyServer(c);
  link_.Certs().DelContainer(IDAndName(c).first);
}

void AgentTopology::topology(TopologyArgs args) {
  Agent& a = agent_;
  topology::Env env;
  env.links = a.linkMap;
  env.superlinks = a.linkIDMap;
  env.certs = a.linkCertMap;
  env.containers = a.containers;
  env.procs = a.procs.get();
  env.client = a.parapetClient;
  if (auto link = std::dynamic_pointer_cast<CertControllerLink>(a.subsystems.controller)) {
    env.ids = std::make_shared<AgentIdentities>(a, *link);
  }
  env.clock = &a.clock;
  env.initTuple = a.hostFacts.initTuple;
  env.hostname = a.hostname;
  env.disableDocker = args.disableDocker;
  env.kernel = a.config.UseKernel;
  env.hostOnly = a.config.HostOnlyMode;
  env.accessTier = a.config.AccessTier;
  env.hostIPList = [h = a.host] { return h->HostIPList(); };
  topology::Topology::New(std::move(env))
      ->topology(
          {args.resync, args.gcBatches, a.resolveTrigger, args.istioContainers, args.istioLinks});
}

}  // namespace nk::nodekeep
