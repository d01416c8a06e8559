// The topology loop and its watchdog.

#include <unistd.h>

#include <sstream>

#include "log/log.h"
#include "nodekeep/topology/topology.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep::topology {

namespace {

// Longest line of the task dump that the watchdog logs.
constexpr size_t kDumpLineMax = 65536;

template <class T>
util::ChanPtr<T> OrNever(const util::ChanPtr<T>& ch) {
  return ch ? ch : util::MakeChan<T>();  // nobody ever sends on the new one
}

}  // namespace

std::shared_ptr<Topology> Topology::New(Env env) {
  return std::shared_ptr<Topology>(new Topology(std::move(env)));
}

Topology::Topology(Env env) : env_(std::move(env)) {
  if (!env_.clock) env_.clock = &util::Clock::Real();
  lastAttempt_ = env_.clock->Now() - std::chrono::seconds(2);
}

void Topology::watchdog(util::ChanPtr<bool> tick) {
  auto timer = env_.clock->NewTimer(kWatchdog);
  bool fired = false;
  util::Select(util::Recv(tick), util::Recv(timer->C, [&] { fired = true; }));
  if (!fired) return;
  log::Error("topology watchdog fired! exiting nodekeep");
  std::istringstream dump(util::DumpTasks());
  for (std::string line; std::getline(dump, line);) {
    if (line.size() > kDumpLineMax) line.resize(kDumpLineMax);
    log::Error("%s", line);
  }
  log::Info("EOF");
  log::Close();
  ::_exit(1);
}

void Topology::topology(Queues q) {
  if (!q.control || !q.gcBatches) return;
  util::Clock& clock = *env_.clock;
  log::Info("entered topology");
  auto heartbeat = clock.NewTimer(kHeartbeat);
  auto linkGC = clock.NewTicker(kLinkGCPeriod);

  DockerSetup setup = setupDockerMgr(env_.disableDocker);
  if (setup.err) log::Warn("failed to connect to docker, will keep trying");
  util::ChanPtr<ContainerEvent> events = OrNever(setup.events);
  util::ChanPtr<bool> quit = OrNever(setup.quit);
  auto dockerTick = clock.NewTicker(kDockerRetry);
  log::Info("host name = %s", env_.hostname);
  if (setup.client) env_.containers->SetDockerClient(setup.client);

  auto processGC = clock.NewTicker(kProcessGCPeriod);
  auto portGC = clock.NewTicker(kPortGCPeriod);
  auto wdTick = util::MakeChan<bool>();

  if (env_.kubelet) {
    auto pods = env_.kubelet->GetK8sPods();
    if (pods.err) {
      log::Error("%s", pods.err.What());
    } else {
      log::Info("connected to Kubernetes kubelet, received %d items",
                pods.value ? pods.value->Items.size() : 0);
    }
  }

  auto restoreRequest = util::MakeChan<bool>();
  auto restoreResult = util::MakeChan<Restored>();
  auto startStop = util::MakeChan<ContainerEvent>(kStartStopCap);
  auto self = shared_from_this();
  util::StartTask("HandleContainerStartStop", [self, startStop, gc = q.gcBatches, restoreRequest] {
    self->HandleContainerStartStop(startStop, gc, restoreRequest);
  });
  if (env_.accessTier) env_.ids->CreateAndUpdateServiceEndpointContainers();

  auto resolveTrigger = OrNever(q.resolveTrigger);
  auto istioContainers = OrNever(q.istioContainers);
  auto istioLinks = OrNever(q.istioLinks);
  const auto gc = q.gcBatches;
  auto restore = [self, restoreResult] {
    util::StartTask("restoreDocker", [self, restoreResult] { self->restoreDocker(restoreResult); });
  };

  for (bool open = true; open;) {
    util::StartTask("topologyWatchDog", [self, wdTick] { self->watchdog(wdTick); });
    util::SetTaskState("waiting for topology input");
    util::Select(
        util::Recv(heartbeat->C, [] { log::Info("topology mapper heartbeat"); }),
        util::Recv(
            linkGC->C,
            [&] { util::StartTask("gcLinksPeriodic", [self, gc] { self->gcLinksPeriodic(gc); }); }),
        util::Recv(processGC->C,
                   [&] {
                     util::StartTask("gcProcessContainers",
                                     [self, gc] { self->gcProcessContainers(gc); });
                   }),
        util::Recv(
            portGC->C,
            [&] { util::StartTask("gcHostPortBindings", [self] { self->gcHostPortBindings(); }); }),
        util::Recv(dockerTick->C,
                   [&] {
                     log::Info("docker ticker fired");
                     if (env_.disableDocker || env_.containers->DockerClient()) {
                       dockerTick->Stop();
                     } else {
                       restore();
                     }
                   }),
        util::Recv(restoreRequest,
                   [&] {
                     if (!env_.disableDocker) restore();
                   }),
        util::Recv(restoreResult,
                   [&](Restored r) {
                     events = r.events;
                     quit = r.quit;
                   }),
        util::Recv(q.control,
                   [&](std::string cmd, bool ok) {
                     if (!ok) {
                       open = false;
                     } else if (cmd == "Resync") {
                       if (env_.client) env_.client->SendResync();
                     } else {
                       log::Error("unknown command=%s on topology control channel", cmd);
                     }
                   }),
        util::Recv(resolveTrigger,
                   [&] {
                     util::StartTask("Resolve", [self, restoreResult] {
                       if (self->Resolve() && !self->env_.disableDocker) {
                         self->restoreDocker(restoreResult);
                       }
                     });
                   }),
        util::Recv(events,
                   [&](ContainerEvent ev, bool ok) {
                     if (!ok) {
                       events = OrNever<ContainerEvent>(nullptr);  // a closed queue: no more
                     } else if (ev.Action == "STOP") {
                       startStop->send(std::move(ev));
                     } else if (ev.Action == "START") {
                       log::Info("container ID=%s started", ev.ContainerID);
                       startStop->send(std::move(ev));
                     } else {
                       log::Error("unknown event action=%s received, container event %+v",
                                  ev.Action, ev);
                     }
                   }),
        util::Recv(quit,
                   [&](bool, bool ok) {
                     if (!ok) quit = OrNever<bool>(nullptr);
                     log::Error("received quit from getContainerEvents");
                     log::Error("will try to restore connection to docker daemon after a delay");
                     dockerTick->Reset(kDockerRetry);
                     env_.containers->SetDockerClient(nullptr);
                   }),
        util::Recv(istioContainers,
                   [&](std::vector<std::shared_ptr<ContainerEvent>> list) {
                     for (auto& rec : list) {
                       if (rec && env_.client) {
                         env_.client->SendContainerEventsInfo(
                             safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, rec));
                       }
                     }
                   }),
        util::Recv(istioLinks, [&](LinkBatch list) {
          for (auto& rec : list) {
            if (env_.client) env_.client->SendLinksInfo(rec);
          }
        }));
    heartbeat->Reset(kHeartbeat);
    wdTick->send(true);
  }
  startStop->close();
  restoreResult->close();
}

}  // namespace nk::nodekeep::topology
