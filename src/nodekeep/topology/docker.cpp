// The container runtime connection and the handling of container starts and stops.

#include <mutex>

#include "clustermgr/dockermgr/dockercm.h"
#include "log/log.h"
#include "nodekeep/links/text.h"
#include "nodekeep/topology/topology.h"
#include "util/tasks.h"

namespace nk::nodekeep::topology {

Topology::DockerSetup Topology::setupDockerMgr(bool disableDocker) {
  DockerSetup r;
  if (disableDocker) return r;
  r.quit = util::MakeChan<bool>();
  r.events = util::MakeChan<ContainerEvent>(kContainerEventsCap);
  // The runtime's fixed socket (/var/run/docker.sock).
  clustermgr::CMSettings settings;
  settings.Type = "Docker";
  settings.UseEnv = false;
  auto cm = clustermgr::dockermgr::CreateCM(settings);
  if (cm.err) {
    r.err = cm.err;
    return r;
  }
  r.cm = cm.value;
  if (auto err = cm.value->DockerClient->Ping(kDockerPing)) {
    r.err = err;
    return r;
  }
  r.client = cm.value->DockerClient;
  util::StartTask("launchGetContainerEvents", [cm = r.cm, quit = r.quit, events = r.events] {
    if (auto err = cm->GetContainerEvents("", quit, events)) log::Error("%s", err.What());
  });
  log::Info("connected to docker daemon");
  return r;
}

void Topology::restoreDocker(const util::ChanPtr<Restored>& out) {
  std::lock_guard lk(restoreMu_);
  if (env_.containers->DockerClient()) {
    log::Info("docker disabled or we already have a docker client, so stopping docker ticker");
    return;
  }
  const auto now = env_.clock->Now();
  if (now - lastAttempt_ < kRestoreThrottle) return;
  lastAttempt_ = now;
  DockerSetup s = setupDockerMgr(false);
  if (s.err) {
    if (lastOK_) log::Warn("failed to connect to docker, will keep trying: %s", s.err.What());
    lastOK_ = false;
    return;
  }
  env_.containers->SetDockerClient(s.client);
  lastOK_ = true;
  out->send(Restored{s.events, s.quit});
}

void Topology::HandleContainerStartStop(util::ChanPtr<ContainerEvent> startStop,
                                        util::ChanPtr<LinkBatch> gc,
                                        util::ChanPtr<bool> restoreRequest) {
  util::SetTaskState("waiting for container starts and stops");
  for (;;) {
    auto [ev, ok] = startStop->recv();
    if (!ok) return;
    handleStartStop(ev, gc, restoreRequest);
  }
}

void Topology::handleStartStop(const ContainerEvent& ev, const util::ChanPtr<LinkBatch>& gc,
                               const util::ChanPtr<bool>& restoreRequest) {
  ContainerPtr c = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE,
                                                std::make_shared<ContainerEvent>(ev));
  if (ev.Action == "STOP") {
    containerStopEvent(c, gc);
  } else if (ev.Action == "START") {
    if (env_.kubelet) {
      env_.kubelet->K8sUpdateContainerLabels(c.get());
      env_.kubelet->K8sUpdateContainerPodIP(c.get());
    }
    if (auto err = env_.containers->AddDockerContainer(c)) log::Error("%s", err.What());
    env_.ids->AssignRoles(c, true);
    if (env_.ids->Ready()) {
      util::StartTask("AssignService", [ids = env_.ids, c] { ids->AssignService(c, true); });
    }
    util::StartTask("startedContainerLinks", [self = shared_from_this(), c, restoreRequest] {
      self->startedContainerLinks(c, restoreRequest);
    });
  } else {
    return;
  }
  if (env_.hostOnly) send(c);
}

void Topology::startedContainerLinks(const ContainerPtr& c,
                                     const util::ChanPtr<bool>& restoreRequest) {
  auto [tuple, known] = env_.containers->NSTuple(c->Copy().ContainerID);
  if (known && !(tuple == env_.initTuple)) {
    links::LinkMap::Recycled r = env_.links->GetRecycle(tuple);
    for (uint64_t id : r.active) {
      log::Info("re-assigning link %s to newly started container", links::Hex(id));
      env_.links->SetResolve(id, tuple, 0);
    }
    env_.links->ClearRecycle(r.inactive);
    env_.links->ClearRecycle(r.active);
  }
  if (Resolve() && !env_.disableDocker && restoreRequest) restoreRequest->try_send(true);
}

}  // namespace nk::nodekeep::topology
