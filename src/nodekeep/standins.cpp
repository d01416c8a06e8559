#include "nodekeep/standins.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "bootstrap/handshake.h"
#include "host/host.h"
#include "k8s/k8s.h"
#include "keypair/maps.h"
#include "l7http/tokenroles.h"
#include "log/log.h"
#include "log/setup.h"
#include "nodekeep/ctrldump.h"
#include "nodekeep/kernel/services.h"
#include "nodekeep/links/links.h"
#include "nodekeep/meshstats.h"
#include "nodekeep/rolesservices.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

void NotBuilt(std::string_view what) { log::Info("%s: not part of this build", what); }

// Takes and drops every value of `ch` until it is closed.
template <class T>
void Drain(const util::ChanPtr<T>& ch) {
  if (!ch) return;
  while (ch->recv().ok) {
  }
}

class NoContainers : public parapet::ContainerManager {
 public:
  std::vector<safe::ContainerPtr> AllContainers() override { return {}; }
  util::Result<std::shared_ptr<common::ContainerEventsInfo>> CopyContainer(
      const std::shared_ptr<common::ContainerEventsInfo>&) override {
    return {nullptr, util::Error("container map is not part of this build")};
  }
};

}  // namespace

util::Error StandInInterception::SetupCIDRsExceptionsFromFiles() {
  NotBuilt("interception side files");
  return {};
}

util::Error StandInInterception::AddException(const std::string&) {
  return util::Error("interception is not part of this build");
}

void StandInInterception::KillZombies() { NotBuilt("KillZombies"); }
void StandInInterception::WatchOptSorvel(const std::string&) { NotBuilt("WatchOptSorvel"); }

KernelLinkTopology::KernelLinkTopology(const Agent& agent,
                                       std::shared_ptr<kernel::KernelTransport> transport)
    : agent_(agent),
      transport_(transport ? std::move(transport) : std::make_shared<kernel::LibnlTransport>()),
      links_(agent.linkMap),
      containers_(std::make_shared<NoContainers>()),
      certs_(agent.linkCertMap) {}

void KernelLinkTopology::InitializeContainerMap(
    std::shared_ptr<containers::NamespaceContainerMap> map, util::ChanPtr<bool> ipAdded,
    util::ChanPtr<bool> ipRemoved) {
  map->Initialize(std::move(ipAdded), std::move(ipRemoved));
  containers_ = std::move(map);
}

void KernelLinkTopology::topology(TopologyArgs args) {
  NotBuilt("topology");
  util::SetTaskState("taking resync requests and resolve signals");
  for (bool open = true; open;) {
    util::Select(util::Recv(args.resync, [&](std::string, bool ok) { open = ok; }),
                 util::Recv(agent_.resolveTrigger));
  }
}

std::unique_ptr<kernel::ContainerServices> KernelLinkTopology::intakeContainerServices() {
  if (agent_.containers) return std::make_unique<kernel::MapContainerServices>(agent_.containers);
  return std::make_unique<kernel::NoContainerServices>();
}

kernel::KernelLink& KernelLinkTopology::kernelLink() {
  std::call_once(kernelOnce_, [this] {
    const Agent& a = agent_;
    kernelContainers_ = intakeContainerServices();
    kernelStats_ = std::make_unique<KernelL7Stats>(*a.l7);
    kernel::Intake::Env in;
    in.links = a.linkMap.get();
    in.superlinks = a.linkIDMap.get();
    in.certs = a.linkCertMap.get();
    in.client = a.parapetClient.get();
    in.containers = kernelContainers_.get();
    in.stats = kernelStats_.get();
    in.super = [procs = a.procs.get()](int32_t tgid, int32_t ppid) {
      if (!procs) return proc::Procs::SuperResult{0, "", nullptr, util::Error("Unknown process")};
      return procs->Super(tgid, ppid);
    };
    in.initTuple = a.hostFacts.initTuple;
    in.hostname = a.hostname;
    in.disableDocker = a.config.DisableDocker;
    in.hostOnly = a.config.HostOnlyMode;
    in.resolveTrigger = a.resolveTrigger;
    in.dropIDs = a.linkRemoval;
    intake_ = std::make_unique<kernel::Intake>(std::move(in));

    kernel::KernelLink::Env env;
    env.transport = transport_.get();
    env.handlers = intake_.get();
    env.clock = &a.clock;
    env.shouldExit = [&a] {
      return a.parapetClient && kernel::ShouldExit(a.parapetClient->connStatus(), a.clock);
    };
    env.logDir = log::LogDir();
    kernel_ = std::make_unique<kernel::KernelLink>(std::move(env));
    published_.store(kernel_.get(), std::memory_order_release);
  });
  return *kernel_;
}

std::string KernelLinkTopology::KernelState() {
  kernel::KernelLink* k = published_.load(std::memory_order_acquire);
  return k ? k->State() : "DISCONNECTED";
}

void KernelLinkTopology::doQvnet() { kernelLink().doQvnet(); }
void KernelLinkTopology::qvnetMonitor() { kernelLink().qvnetMonitor(); }

void KernelLinkTopology::kernelLinkRemoval(util::ChanPtr<LinkBatch> gcBatches,
                                           util::ChanPtr<uint64_t> linkRemoval,
                                           std::shared_ptr<util::Ticker> tick) {
  kernel::kernelLinkRemoval({transport_.get(), &agent_.clock, &agent_.linkMap->LinkMutex()},
                            std::move(gcBatches), std::move(linkRemoval), std::move(tick));
}

ControllerRunLoop::ControllerRunLoop(parapet::LinkEnv env)
    : csrs_(std::make_shared<keypair::CSRMap>()), env_(std::move(env)) {}

void ControllerRunLoop::ReceiveCert(const common::CASignInfo&) { NotBuilt("ReceiveCert"); }

void ControllerRunLoop::Run(parapet::ParapetClient& client, parapet::StatusChan status) {
  link_ = std::make_unique<parapet::ParapetLink>(client, env_);
  link_->Run(status);
}

parapet::LinkEnv ControllerLinkEnv(const Agent& agent) {
  const cfg::Config& config = agent.config;
  const std::string& dir = agent.dir;
  util::Clock& clock = agent.clock;
  parapet::LinkEnv env;
  env.clock = &clock;
  env.settings = {config.ParapetTimeout, config.SecureBootstrap, config.K8sKubelet};
  bootstrap::HandshakeSettings enrolment;
  enrolment.secureBootstrap = config.SecureBootstrap;
  enrolment.dir = dir;
  enrolment.oneTimeKey = config.OneTimeKey;
  env.bootstrapHandshake = [enrolment](parapet::Conn& conn) {
    return bootstrap::bootstrapHandshake(conn, enrolment);
  };
  auto h = std::make_shared<host::Host>(host::PublicIPSettings{config.PublicIPSource, {}});
  env.hostFacts = [h] {
    host::Info info = h->GetInfo();
    return parapet::HostFacts{std::move(info.Host), std::move(info.PublicIP), info.err};
  };
  env.podIPs = [kubelet = agent.kubelet](
                   const std::string& prefix) -> util::Result<std::vector<std::string>> {
    auto list = kubelet->GetK8sPods();
    if (list.err) return {{}, list.err};
    return {k8s::PodsWithNamePrefix(list.value, prefix).second, {}};
  };
  return env;
}

void ControllerRunLoop::Rotate(CertRotator) { NotBuilt("certificate rotation"); }

void StandInProxy::userProxy(ProxyArgs args) {
  if (!args.queues || !args.secEvents) return;
  std::shared_ptr<log::Logger> kafka;
  if (!args.kafkaLogDir.empty()) {
    auto k = proxy::kafkaLogger(args.kafkaLogDir, args.fileLogLevel, int(args.kafkaLogSize),
                                int(args.kafkaLogNum));
    if (k.err) log::Error("%s", k.err.What());
    kafka = k.value;
  }
  log::Info("invoking qvn-common");
  if (args.mode != "qvn-common") {
    log::Error("qvn-common err: %s", "unknown command: " + args.mode);
    return;
  }
  NotBuilt("proxy");
  ProxyQueues& q = *args.queues;
  auto answer = [&](int side, const UserProxyInfoPtr& rec) {
    if (observer_) observer_(side, rec);
    if (!rec || rec->MsgType != USER_PROXY_DUMP) return;
    for (int i = side == 1 ? 4 : 1; i > 0; i--)
      q.dumpChan[side]->send(std::make_shared<QVNDumpInfo>());
  };
  // Each side counts as handled while its records are taken: here, or by the real handlers.
  std::optional<ProxyQueues::Handler> client, server;
  if (clientSide_) client.emplace(q, proxy::kClientSide);
  if (serverSide_) server.emplace(q, proxy::kServerSide);
  util::SetTaskState("taking control records");
  // A side's queues, or queues nobody sends on when the real handler takes that side.
  auto clientData = clientSide_ ? q.proxyDataChan[0] : util::MakeChan<UserProxyInfoPtr>();
  auto clientCA = clientSide_ ? q.cacertChan[0] : util::MakeChan<CACertPtr>();
  auto serverData = serverSide_ ? q.proxyDataChan[1] : util::MakeChan<UserProxyInfoPtr>();
  auto serverCA = serverSide_ ? q.cacertChan[1] : util::MakeChan<CACertPtr>();
  for (;;) {
    util::Select(util::Recv(clientData, [&](UserProxyInfoPtr r) { answer(0, r); }),
                 util::Recv(serverData, [&](UserProxyInfoPtr r) { answer(1, r); }),
                 util::Recv(clientCA), util::Recv(serverCA),
                 util::Recv(q.enable, [](bool, bool ok) {
                   if (ok) NotBuilt("proxy listener");
                 }));
  }
}

Subsystems StandInSubsystems(const Agent& agent) {
  auto rolesAndServices = std::make_shared<AgentRolesAndServices>(agent);
  rolesAndServices->SetTokenRolesInvalidator(
      [cache = agent.tokenRoles] { cache->InvalidateAll(); });
  return {std::make_shared<StandInInterception>(),
          std::make_shared<AgentSecurityState>(agent, std::move(rolesAndServices)),
          std::make_shared<KernelLinkTopology>(agent),
          std::make_shared<ControllerRunLoop>(ControllerLinkEnv(agent)),
          std::make_shared<StandInProxy>(),
          std::make_shared<AgentMeshStats>(agent),
          std::make_shared<CtrlDump>(agent)};
}

}  // namespace nk::nodekeep
