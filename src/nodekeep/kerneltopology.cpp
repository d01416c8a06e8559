#include "nodekeep/kerneltopology.h"

#include "log/log.h"
#include "log/setup.h"
#include "nodekeep/kernel/services.h"
#include "nodekeep/links/links.h"
#include "nodekeep/meshstats.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

// The container map until start-up hands the agent's over (InitializeContainerMap).
class NoContainers : public parapet::ContainerManager {
 public:
  std::vector<safe::ContainerPtr> AllContainers() override { return {}; }
  util::Result<std::shared_ptr<common::ContainerEventsInfo>> CopyContainer(
      const std::shared_ptr<common::ContainerEventsInfo>&) override {
    return {nullptr, util::Error("container map not initialised")};
  }
};

}  // namespace

KernelLinkTopology::KernelLinkTopology(const Agent& agent,
                                       std::shared_ptr<kernel::KernelTransport> transport)
    : agent_(agent),
      transport_(std::move(transport)),
      links_(agent.linkMap),
      containers_(std::make_shared<NoContainers>()),
      certs_(agent.linkCertMap) {}

void KernelLinkTopology::InitializeContainerMap(
    std::shared_ptr<containers::NamespaceContainerMap> map, util::ChanPtr<bool> ipAdded,
    util::ChanPtr<bool> ipRemoved) {
  map->Initialize(std::move(ipAdded), std::move(ipRemoved));
  containers_ = std::move(map);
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

}  // namespace nk::nodekeep
