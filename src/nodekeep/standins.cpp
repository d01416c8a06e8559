#include "nodekeep/standins.h"

#include <shared_mutex>

#include "keypair/maps.h"
#include "log/log.h"
#include "nodekeep/links/links.h"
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
void StandInInterception::trackSorvelZone() { NotBuilt("trackSorvelZone"); }

util::Error StandInSecurityState::LoadServicesFile(const std::string&,
                                                   const std::map<std::string, std::string>&) {
  return util::Error("registered services are not part of this build");
}

void StandInSecurityState::HandleContainerMDs(
    const std::vector<common::Ref<common::ContainerMDInfo>>&) {
  NotBuilt("container metadata");
}

void StandInSecurityState::HandleSecurityMessageInfo(const common::SecurityMessageInfo&,
                                                     const parapet::StatusChan&) {
  NotBuilt("security messages");
}

void StandInSecurityState::serviceHandlingReporter(parapet::ParapetClient&) {
  NotBuilt("serviceHandlingReporter");
}

StandInTopology::StandInTopology(const Agent& agent)
    : links_(agent.linkMap),
      containers_(std::make_shared<NoContainers>()),
      certs_(agent.linkCertMap) {}

void StandInTopology::InitializeContainerMap(std::shared_ptr<containers::NamespaceContainerMap> map,
                                             util::ChanPtr<bool> ipAdded,
                                             util::ChanPtr<bool> ipRemoved) {
  map->Initialize(std::move(ipAdded), std::move(ipRemoved));
  containers_ = std::move(map);
}

void StandInTopology::topology(TopologyArgs args) {
  NotBuilt("topology");
  util::SetTaskState("taking resync requests");
  Drain(args.resync);
}

void StandInTopology::doQvnet() { NotBuilt("doQvnet"); }
void StandInTopology::qvnetMonitor() { NotBuilt("qvnetMonitor"); }

void StandInTopology::kernelLinkRemoval(util::ChanPtr<LinkBatch> gcBatches,
                                        util::ChanPtr<uint64_t> linkRemoval,
                                        std::shared_ptr<util::Ticker>) {
  NotBuilt("kernelLinkRemoval");
  for (bool open = true; open;) {
    util::Select(util::Recv(gcBatches, [&](LinkBatch, bool ok) { open = ok; }),
                 util::Recv(linkRemoval, [&](uint64_t, bool ok) { open = ok; }));
  }
}

StandInControllerLink::StandInControllerLink() : csrs_(std::make_shared<keypair::CSRMap>()) {}

void StandInControllerLink::ReceiveCert(const common::CASignInfo&) { NotBuilt("ReceiveCert"); }

void StandInControllerLink::Run(parapet::ParapetClient&, parapet::StatusChan) {
  NotBuilt("controller link");
}

void StandInControllerLink::Rotate(CertRotator) { NotBuilt("certificate rotation"); }

void StandInProxy::userProxy(ProxyArgs args) {
  NotBuilt("proxy");
  ProxyQueues& q = *args.queues;
  auto answer = [&](int side, const UserProxyInfoPtr& rec) {
    if (!rec || rec->MsgType != USER_PROXY_DUMP) return;
    for (int i = side == 1 ? 4 : 1; i > 0; i--)
      q.dumpChan[side]->send(std::make_shared<QVNDumpInfo>());
  };
  util::SetTaskState("taking control records");
  for (;;) {
    util::Select(util::Recv(q.proxyDataChan[0], [&](UserProxyInfoPtr r) { answer(0, r); }),
                 util::Recv(q.proxyDataChan[1], [&](UserProxyInfoPtr r) { answer(1, r); }),
                 util::Recv(q.cacertChan[0]), util::Recv(q.cacertChan[1]),
                 util::Recv(q.enable, [](bool, bool ok) {
                   if (ok) NotBuilt("proxy listener");
                 }));
  }
}

void StandInMeshStats::stats() { NotBuilt("stats"); }

void StandInMeshStats::istioData(IstioArgs args) {
  NotBuilt("istioData");
  Drain(args.reset);
}

void StandInMeshStats::istioAuth(util::ChanPtr<SecEventPtr>) { NotBuilt("istioAuth"); }

void StandInControlDump::ctrlDumper(const ProxyQueues&, parapet::ParapetClient&) {
  NotBuilt("ctrlDumper");
}

Subsystems StandInSubsystems(const Agent& agent) {
  return {std::make_shared<StandInInterception>(),  std::make_shared<StandInSecurityState>(),
          std::make_shared<StandInTopology>(agent), std::make_shared<StandInControllerLink>(),
          std::make_shared<StandInProxy>(),         std::make_shared<StandInMeshStats>(),
          std::make_shared<StandInControlDump>()};
}

}  // namespace nk::nodekeep
