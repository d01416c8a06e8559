#include "nodekeep/startup.h"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ipdetect/detect.h"
#include "k8s/k8s.h"
#include "l7http/tokenroles.h"
#include "log/log.h"
#include "log/setup.h"
#include "nodekeep/build_info.h"
#include "nodekeep/genmanager.h"
#include "nodekeep/health.h"
#include "nodekeep/links/links.h"
#include "nodekeep/supervise.h"
#include "proxy/events.h"
#include "rusage/monitor.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

// Threads that run the data plane's io_context (the health-check listener for now).
constexpr int kIoThreads = 2;

// The io_context threads; stopped and joined when start-up returns.
class IoThreads {
 public:
  IoThreads() {
    for (int i = 0; i < kIoThreads; i++) threads_.emplace_back([this] { RunIoContext(io); });
  }
  ~IoThreads() {
    work_.reset();
    io.stop();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io);
  std::vector<std::jthread> threads_;
};

// What the container map reads of the agent.
containers::Env ContainerMapEnv(Agent& a) {
  containers::Env e;
  e.pid = a.pid;
  e.initTuple = a.hostFacts.initTuple;
  e.kernelMajor = a.hostFacts.kernel.major;
  e.uts = a.hostFacts.uts;
  e.version = kVersion;
  e.accessTier = a.config.AccessTier;
  e.addressTransparency = a.config.AddressTransparency;
  e.hostOnly = a.config.HostOnlyMode;
  e.hostTags = a.hostTags;
  e.procs = a.procs.get();
  e.clock = &a.clock;
  e.getHostInfo = [h = a.host] { return h->GetInfo(); };
  e.filterIPs = [h = a.host](const std::vector<std::string>& ips) { return h->FilterIPs(ips); };
  // The controller client is built after the map; container events wait for it.
  e.sendContainer = [&a](const safe::ContainerPtr& c) {
    if (a.parapetClient) a.parapetClient->SendContainerEventsInfo(c);
  };
  e.currentCIDRs = [in = a.subsystems.interception] { return in->CurrentCIDRs(); };
  e.currentExceptions = [in = a.subsystems.interception] { return in->CurrentExceptions(); };
  return e;
}

}  // namespace

std::set<std::string> IgnoreSet(const cfg::Config& config) {
  std::set<std::string> s;
  for (const auto& name : config.IgnoreTraffic)
    if (!name.empty()) s.insert(name);
  return s;
}

Agent::Agent(cfg::Config c, std::string d, Subsystems s, util::Clock& clk)
    : config(std::move(c)),
      dir(std::move(d)),
      clock(clk),
      loadTime(clk.Now()),
      pid(::getpid()),
      ignore(IgnoreSet(config)),
      procs(std::make_unique<proc::Procs>(proc::ProcsOptions{&clk})),
      host(std::make_shared<host::Host>(host::PublicIPSettings{config.PublicIPSource})),
      linkIDMap(std::make_shared<links::LinkIDMap>()),
      linkMap(std::make_shared<links::LinkMap>(
          links::LinkMap::Env{ignore, pid, &parapetInfo, &clock, cfg::SystemHostName, linkIDMap})),
      linkCertMap(std::make_shared<links::LinkCertMap>(clock)),
      l7(std::make_shared<l7stats::Statistics>(config.DisableLayer7, clock)),
      httpStats(std::make_shared<l7http::L7HttpStatsMap>(clock.Now())),
      subsystems(std::move(s)),
      securityTables(std::make_shared<security::Tables>(
          common::service::BoundedResolver(common::service::SystemResolve, kBackendLookupLimit),
          [this](const std::string& ip) -> std::optional<bool> {
            auto interfaces = containers ? containers->HostInterfaces() : nullptr;
            if (!interfaces) return std::nullopt;
            return interfaces->LocalAddress(ip);
          })),
      tokenRoles(std::make_shared<l7http::TokenRolesCache>(clock)),
      pods(std::make_shared<k8s::PodMap>()),
      // The client refers to the pod map: the map lives as long as the client.
      kubelet(new k8s::Kubelet(k8s::KubeletSettings{config.K8sKubelet, config.KubeletAddr, {}},
                               *pods, clk),
              [p = pods](k8s::Kubelet* k) { delete k; }) {
  parapetInfo.SetAddr(config.ParapetAddress);
}

std::shared_ptr<proxy::AccessEvents> Agent::AccessEvents() const {
  std::call_once(accessOnce_, [this] {
    auto settings = proxy::AccessEventSettingsFrom(config);
    if (settings.err) log::Error("access events: %s", settings.err.What());
    access_ = std::make_shared<proxy::AccessEvents>(
        settings.err ? proxy::AccessEventSettings{} : settings.value, clock);
    access_->InitAccessEvents();
  });
  return access_;
}

CertRotator NewCertRotator(util::Duration certLifetime) {
  CertRotator r;
  r.ageThresh = certLifetime * 2 / 3;
  r.checkPeriod = r.ageThresh / 9;
  r.processing = std::min<util::Duration>(r.checkPeriod / 3, std::chrono::seconds(300));
  return r;
}

util::Error StartAndSupervise(Agent& a) {
  const cfg::Config& c = a.config;
  Subsystems& sub = a.subsystems;
  const bool kernel = c.UseKernel, istio = c.UseIstio;

  sub.interception->InitializeIPSetMap();
  if (c.K8sKubelet) {
    util::StartTask("trackSorvelZone", [in = sub.interception] { in->trackSorvelZone(); });
  }

  a.containers = std::make_shared<containers::NamespaceContainerMap>(ContainerMapEnv(a));
  sub.topology->InitializeContainerMap(a.containers, a.topologyIPAdded, a.topologyIPRemoved);
  log::Info("created container directory");

  a.parapetClient = std::make_shared<parapet::ParapetClient>(
      parapet::ParapetClient::Managers{sub.topology->Links(), sub.topology->Containers(),
                                       sub.topology->SniffedCerts(), sub.controller->CSRs(),
                                       std::make_shared<gmForParapet>(a)},
      a.secEvents);
  util::StartTask("ParapetClient", [ctl = sub.controller, client = a.parapetClient,
                                    status = a.status] { ctl->Run(*client, status); });

  if (c.ServicesFromFile) {
    if (auto err = sub.security->LoadServicesFile(c.ServicesFileName, a.hostTags)) {
      log::Warn("failed to read service spec file %s: %s", c.ServicesFileName, err.What());
    }
  }

  for (const auto& name : a.ignore) log::Info("ignoring traffic for %s", name);

  util::StartTask("Rotate",
                  [ctl = sub.controller, r = NewCertRotator(c.CertLifetime)] { ctl->Rotate(r); });

  if (kernel && !istio) {
    util::StartTask("doQvnet", [t = sub.topology] { t->doQvnet(); });
    util::StartTask("qvnetMonitor", [t = sub.topology] { t->qvnetMonitor(); });
    util::StartTask("stats", [m = sub.mesh] { m->stats(); });
  }

  if (istio) {
    a.istio.containers =
        util::MakeChan<std::vector<std::shared_ptr<common::ContainerEventsInfo>>>(kIstioQueueCap);
    a.istio.links = util::MakeChan<LinkBatch>(kIstioQueueCap);
    a.istio.linkStats =
        util::MakeChan<std::vector<std::shared_ptr<common::LinkStatsInfo>>>(kIstioQueueCap);
    a.istio.reset = util::MakeChan<bool>(1);
    log::Info("starting istio data and auth service");
    util::StartTask("istioData", [m = sub.mesh, args = a.istio] { m->istioData(args); });
    util::StartTask("istioAuth", [m = sub.mesh, ev = a.secEvents] { m->istioAuth(ev); });
  }

  TopologyArgs topo{a.topologyResync, a.gcBatches, c.DisableDocker, a.istio.containers,
                    a.istio.links};
  util::StartTask("topology", [t = sub.topology, topo] { t->topology(topo); });
  if (kernel) {
    std::shared_ptr<util::Ticker> tick = a.clock.NewTicker(kLinkRemovalTick);
    util::StartTask("kernelLinkRemoval", [t = sub.topology, gc = a.gcBatches, rm = a.linkRemoval,
                                          tick] { t->kernelLinkRemoval(gc, rm, tick); });
  }

  Supervisor supervisor(a.clock, sub.interception,
                        {a.status, a.topologyResync, a.istio.reset, a.proxy.enable});
  supervisor.StartEnableTimer();
  ProxyArgs proxyArgs{&a.proxy,       a.secEvents,      c.K8sKubelet, "qvn-common",
                      a.proxyIPAdded, a.proxyIPRemoved, c.ListenPort, log::LogDir(),
                      c.FileLogLevel, c.KlogSize,       c.KlogNum};
  util::StartTask("userProxy", [p = sub.proxy, proxyArgs] {
    p->userProxy(proxyArgs);
    proxyArgs.queues->ProxyEnded();
  });

  util::StartTask(
      "DetectNewIP", [q = ipdetect::IPChangeQueues{a.topologyIPAdded, a.topologyIPRemoved,
                                                   a.proxyIPAdded, a.proxyIPRemoved}] {
        ipdetect::DetectNewIP(q.TopologyNew, q.TopologyDeleted, q.ProxyNew, q.ProxyDeleted);
      });
  util::StartTask("ctrlDumper", [d = sub.dump, proxy = &a.proxy, client = a.parapetClient] {
    d->ctrlDumper(*proxy, *client);
  });

  util::StartTask("ReportLoop", [pid = a.pid, stop = a.rusageStop, clock = &a.clock] {
    (void)rusage::ReportLoop(pid, kRusagePeriod, stop, *clock);
  });

  IoThreads io;
  auto health = startHealthChecker(io.io, c.ListenPortHealth);
  if (health.err) {
    util::Error err = log::Error("failed to start health checker: %s", health.err.What());
    a.rusageStop->send(true);
    return health.err;
  }

  util::StartTask("serviceHandlingReporter", [s = sub.security, client = a.parapetClient] {
    s->serviceHandlingReporter(*client);
  });
  util::SetTaskState("supervising");
  supervisor.Run();
  return {};
}

void ExitHandler(const util::Error& err) {
  log::Error("%s", err.What());
  ExitClosingLog(1);
}

void ExitClosingLog(int status) {
  log::Close();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace nk::nodekeep
