#include "nodekeep/proxyplane.h"

#include <cstdio>
#include <thread>

#include "badactor/badactor.h"
#include "circuit/circuit.h"
#include "ct/dsttrack.h"
#include "ipset/ipset.h"
#include "ipt/ipt.h"
#include "log/log.h"
#include "log/setup.h"
#include "nodekeep/rolesservices.h"
#include "nodekeep/securitystate.h"
#include "nodekeep/weblogin.h"
#include "proxy/entry.h"
#include "proxy/httproute.h"
#include "proxy/kafka.h"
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

void GiveServerSecurity(const Agent& a, std::shared_ptr<AgentSecurityState> security,
                        proxy::QvnConnHelpers& helpers) {
  // The table lives as long as the security state, which the helpers keep.
  helpers.trustScores = security->Intake().TrustScoreStore();
  auto* attachments = &security->Intake().Attachments();
  helpers.ap = std::shared_ptr<proxy::AttachPolicyMapInfo>(std::move(security), attachments);
  helpers.svcInfoer = std::make_shared<AgentServiceInfoer>(
      a.securityTables,
      std::shared_ptr<const security::AttachPolicyMapInfo>(helpers.ap, attachments));
  helpers.tokenRoles = std::make_shared<AgentTokenRoles>(a.tokenRoles, a.securityTables);
}

ProxyControlPlane::ProxyControlPlane(Agent& a,
                                     std::function<void(const safe::ContainerPtr&)> assign,
                                     std::shared_ptr<AgentSecurityState> security,
                                     std::shared_ptr<ct::IPSetMap> connMap,
                                     std::shared_ptr<WebLogin> webLogin)
    : a_(a),
      assign_(std::move(assign)),
      security_(std::move(security)),
      connMap_(std::move(connMap)),
      webLogin_(std::move(webLogin)) {}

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
  util::StartTask("qvnClientNodekeepHandler", [store, qp = &q, ca = q.cacertChan[0],
                                               data = q.proxyDataChan[0], dump = q.dumpChan[0]] {
    ProxyQueues::Handler handling(*qp, proxy::kClientSide);
    util::SetTaskState("taking client-side records");
    proxy::qvnClientNodekeepHandler(*store, ca, data, dump);
  });
  util::StartTask("hostAddressWatcher", [store, clock = &a_.clock] {
    util::SetTaskState("waiting for address changes");
    proxy::WatchHostAddresses(*store, *clock);
  });
  proxy::ServerHandlerState server;
  server.store = proxy::qvnServerConfigMap::New();
  server.policies = std::make_shared<proxy::DecodedPolicyMap>();
  server.proxied = std::make_shared<proxy::QVNProxiedState>();
  server.useRSA = a_.config.UseRSA;
  server.check =
      std::make_shared<proxy::PeerCheck>(proxy::PeerCheck{a_.config.CertLifetime, &a_.clock});
  {
    std::lock_guard lk(mu_);
    server_ = server;
  }
  util::StartTask("qvnServerNodekeepHandler", [server, qp = &q, ca = q.cacertChan[1],
                                               data = q.proxyDataChan[1], dump = q.dumpChan[1]] {
    ProxyQueues::Handler handling(*qp, proxy::kServerSide);
    util::SetTaskState("taking server-side records");
    proxy::qvnServerNodekeepHandler(server, ca, data, dump);
  });
  RunProxy(args, server, store, callback);
}

void ProxyControlPlane::RunProxy(const ProxyArgs& args, const proxy::ServerHandlerState& server,
                                 std::shared_ptr<proxy::qvnClientConfigMap> store,
                                 std::shared_ptr<proxy::ProxyCallback> callback) {
  std::shared_ptr<log::Logger> kafkaLog;
  if (!args.kafkaLogDir.empty()) {
    auto k = proxy::kafkaLogger(args.kafkaLogDir, args.fileLogLevel, int(args.kafkaLogSize),
                                int(args.kafkaLogNum));
    if (k.err) log::Error("%s", k.err.What());
    kafkaLog = k.value;
  }
  log::Info("invoking qvn-common");
  const cfg::Config& c = a_.config;
  auto ipset = std::make_shared<ipset::IPSet>();
  auto ipt = std::make_shared<ipt::IPTBL>();
  // In visibility-only mode the agent leaves the firewall and the routing alone.
  if (!c.VisibilityOnly) {
    if (auto err = badactor::initPunishment(*ipt, *ipset))
      log::Error("badactor initialization error:%s", err.What());
  }
  if (args.mode != "qvn-common") {
    log::Error("qvn-common err: %s", "unknown command: " + args.mode);
    return;
  }
  log::Info("starting nodekeep proxy in qvn-common mode");
  // One value allows the listener; the agent core sends it once (or after its fallback wait).
  args.queues->enable->recv();
  circuit::Deps deps;
  deps.ipt = ipt;
  deps.visibilityOnly = c.VisibilityOnly;
  deps.clock = &a_.clock;
  auto breaker = circuit::NewBreaker("0x40000000/0x40000000", "SORVEL_BREAKER", 10,
                                     std::chrono::seconds(60), std::chrono::seconds(30), deps);
  if (breaker.err) {
    log::Error("Failed to create circuit breaker");
    log::Error("qvn-common err: %s", breaker.err.What());
    return;
  }
  proxy::ProxySettings s;
  s.listenAddress = "127.0.0.1:" + std::to_string(args.listenPort);
  s.keepAlive = c.KeepAlive;
  s.keepIdle = c.KeepIdle;
  s.keepInterval = c.KeepInterval;
  s.keepCount = c.KeepCount;
  s.addressTransparency = c.AddressTransparency;
  s.badActor = c.BadActor;
  s.forward = c.ForwardMode;
  s.forwardIngress = c.IngressCIDRs;
  s.maxSessionTimeout = c.MaxSessionTimeout;
  s.agentDir = log::AgentDir();
  s.clientTimeout = c.ClientTimeout;
  // With the kubelet, conntrack tells whether a client's destination ends on this host.
  s.enableConnMap = c.K8sKubelet;
  proxy::ProxyServices v;
  v.helpers.callback = callback;
  v.helpers.serverCerts = server.store;
  v.helpers.policies = server.policies;
  v.helpers.conns = server.store->env().conns;
  v.helpers.proxied = server.proxied;
  v.helpers.dstTrack =
      std::make_shared<ct::DstTrack>(std::chrono::seconds(45), ct::ipsetCleanup(*ipset), a_.clock);
  v.helpers.fails = std::make_shared<proxy::failCache>();
  v.helpers.trials = std::make_shared<proxy::trialCache>(proxy::kTrialTimeout, a_.clock);
  v.helpers.forward = c.ForwardMode;
  v.helpers.clock = &a_.clock;
  GiveServerSecurity(a_, security_, v.helpers);
  v.clients = store;
  v.connMap = connMap_;
  v.breaker = std::move(breaker.value);
  v.jail = std::make_shared<badactor::Jail>(
      c.SentenceTime, std::make_shared<badactor::PunishmentAction>(ipset), a_.clock);
  v.rule = {"You have failed to handshake properly too many times", c.InfractionCount};
  {
    auto access = a_.AccessEvents();
    l7http::Options http;
    http.address_transparency = c.AddressTransparency;
    http.inactivity_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(c.InactivityTimeout);
    http.request_level_events = c.RequestLevelEvents;
    v.authz = std::make_shared<proxy::PolicyEvaluation>(args.secEvents, access, http);
    std::shared_ptr<l7http::LoginHook> login(webLogin_, &webLogin_->Hook());
    v.l7 = std::make_shared<proxy::HTTPRoute>(
        proxy::HTTPRoute::Deps{args.secEvents, access, std::move(login), a_.httpStats, http,
                               std::make_shared<proxy::L7Inspection>(proxy::KafkaSettings{
                                   args.secEvents, access, c.RequestLevelEvents, kafkaLog})});
  }
  if (c.AddressTransparency && !c.VisibilityOnly) {
    if (auto err = proxy::EnsureTransparentRouting())
      log::Error("PROXY policy routing for transparent sockets: %s", err.What());
  }
  auto p = std::make_shared<proxy::Proxy>(s, v);
  if (auto err = p->Listen()) {
    std::fprintf(stderr, "error from common listen: %s\n", err.What().c_str());
    log::Error("qvn-common err: %s", err.What());
    return;
  }
  p->Start();
  {
    std::lock_guard lk(mu_);
    proxy_ = p;
  }
  util::SetTaskState("serving the proxy listener");
  // The listener serves for the life of the process; control records go to the real handlers.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

std::pair<std::string, std::string> ProxyControlPlane::ListenStates() const {
  std::shared_ptr<proxy::Proxy> p;
  {
    std::lock_guard lk(mu_);
    p = proxy_;
  }
  const std::string state = p && p->Listening() ? "OPEN" : "CLOSED";
  return {state, state};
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
