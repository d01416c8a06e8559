#include "nodekeep/proxyplane.h"

#include "log/log.h"
#include "util/tasks.h"

namespace nk::nodekeep {

CallbackEnv AgentCallbackEnv(Agent& a, std::function<void(const safe::ContainerPtr&)> assign) {
  CallbackEnv e;
  e.containers = a.containers;
  e.links = a.linkMap;
  e.certs = a.linkCertMap;
  e.procs = a.procs.get();
  auto client = a.parapetClient;
  e.sendContainer = [client](const safe::ContainerPtr& c) {
    if (client) client->SendContainerEventsInfo(c);
  };
  e.sendLink = [client](const parapet::LinkPtr& l) {
    if (client) client->SendLinksInfo(l);
  };
  e.sendTLS = [client](std::shared_ptr<common::TLSInfo> t) {
    if (client) client->SendTLSInfo(std::move(t));
  };
  e.assignServiceAndRoles = std::move(assign);
  e.listenPort = a.config.ListenPort;
  e.forward = a.config.ForwardMode;
  e.hostOnly = a.config.HostOnlyMode;
  e.clock = &a.clock;
  return e;
}

ProxyControlPlane::ProxyControlPlane(Agent& a,
                                     std::function<void(const safe::ContainerPtr&)> assign,
                                     StandInProxy::Observer observer)
    : a_(a), assign_(std::move(assign)), observer_(std::move(observer)) {}

void ProxyControlPlane::userProxy(ProxyArgs args) {
  if (!args.queues) return;
  proxy::ClientStoreEnv env;
  env.getInfo = [h = a_.host] { return h->GetInfo(); };
  env.forward = a_.config.ForwardMode;
  env.useRSA = a_.config.UseRSA;
  env.check =
      std::make_shared<proxy::PeerCheck>(proxy::PeerCheck{a_.config.CertLifetime, &a_.clock});
  env.ipAdded = args.ipAdded;
  env.ipRemoved = args.ipRemoved;
  auto store = proxy::qvnClientInitialize(std::move(env));
  auto callback = std::make_shared<proxyCallback>(AgentCallbackEnv(a_, assign_));
  {
    std::lock_guard lk(mu_);
    store_ = store;
    callback_ = callback;
  }
  ProxyQueues& q = *args.queues;
  util::StartTask("qvnClientNodekeepHandler",
                  [store, qp = &q, ca = q.cacertChan[0], data = q.proxyDataChan[0],
                   dump = q.dumpChan[0]] {
                    ProxyQueues::Handler handling(*qp, proxy::kClientSide);
                    util::SetTaskState("taking client-side records");
                    proxy::qvnClientNodekeepHandler(*store, ca, data, dump);
                  });
  util::StartTask("hostAddressWatcher", [store, clock = &a_.clock] {
    util::SetTaskState("waiting for address changes");
    proxy::WatchHostAddresses(*store, *clock, nullptr);
  });
  proxy::ServerHandlerState server;
  server.store = proxy::qvnServerConfigMap::New();
  server.policies = std::make_shared<proxy::DecodedPolicyMap>();
  server.proxied = std::make_shared<proxy::QVNProxiedState>();
  server.useRSA = a_.config.UseRSA;
  server.check = std::make_shared<proxy::PeerCheck>(proxy::PeerCheck{a_.config.CertLifetime, &a_.clock});
  {
    std::lock_guard lk(mu_);
    server_ = server;
  }
  util::StartTask("qvnServerNodekeepHandler",
                  [server, qp = &q, ca = q.cacertChan[1], data = q.proxyDataChan[1],
                   dump = q.dumpChan[1]] {
                    ProxyQueues::Handler handling(*qp, proxy::kServerSide);
                    util::SetTaskState("taking server-side records");
                    proxy::qvnServerNodekeepHandler(server, ca, data, dump);
                  });
  StandInProxy(observer_, false, false).userProxy(args);
}

proxy::ServerHandlerState ProxyControlPlane::ServerSide() const {
  std::lock_guard lk(mu_);
  return server_;
}

std::shared_ptr<proxy::qvnClientConfigMap> ProxyControlPlane::ClientStore() const {
  std::lock_guard lk(mu_);
  return store_;
}

std::shared_ptr<proxy::ProxyCallback> ProxyControlPlane::Callback() const {
  std::lock_guard lk(mu_);
  return callback_;
}

}  // namespace nk::nodekeep
