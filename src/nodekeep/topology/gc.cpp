// Garbage collection of links and containers. Scans walk the registry in slices so that the kernel
// receive thread never waits long for its lock; deletions go through each table's own operations.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "log/log.h"
#include "nodekeep/containers/pseudo.h"
#include "nodekeep/links/text.h"
#include "nodekeep/topology/topology.h"

namespace nk::nodekeep::topology {

namespace {

util::Clock::Time WallClock(const common::Time& t) {
  return util::Clock::Time(std::chrono::duration_cast<util::Clock::Time::duration>(
      std::chrono::seconds(t.UnixSeconds()) + std::chrono::nanoseconds(t.Nanoseconds())));
}

}  // namespace

void Topology::walk(const std::function<void(uint64_t, const LinkPtr&, bool)>& visit) {
  const std::vector<uint64_t> ids = env_.links->IDs();
  for (size_t i = 0; i < ids.size(); i += kWalkSlice) {
    env_.links->WalkIDs(std::span(ids).subspan(i, std::min(kWalkSlice, ids.size() - i)), visit);
  }
}

void Topology::gcLinksCommon(const util::ChanPtr<LinkBatch>& gc, const std::vector<uint64_t>& ids) {
  if (ids.empty() || !gc) return;
  LinkBatch batch;
  std::vector<std::string> discard;
  batch.reserve(ids.size());
  discard.reserve(ids.size());
  // In slices: each holds the registry's lock (the records are fetched, then deleted, a slice at a
  // time; the batch keeps them alive so that none is freed under the lock).
  for (size_t i = 0; i < ids.size(); i += kDelSlice) {
    const auto slice =
        std::span<const uint64_t>(ids).subspan(i, std::min(kDelSlice, ids.size() - i));
    std::vector<LinkPtr> found(slice.size());
    size_t at = 0;
    env_.links->WalkIDs(slice, [&](uint64_t id, const LinkPtr& rec, bool) {
      while (slice[at] != id) at++;
      found[at++] = rec;
    });
    for (size_t k = 0; k < slice.size(); k++) {
      if (LinkPtr& rec = found[k]) {
        log::Info("garbage collect link %s, %d", rec->LinkID, slice[k]);
        discard.push_back(rec->LinkID);
        batch.push_back(std::move(rec));
      } else {
        log::Warn("failed to find link %d", slice[k]);
      }
    }
    if (env_.superlinks) env_.superlinks->Del(slice);
    const std::vector<uint64_t> del(slice.begin(), slice.end());
    env_.links->Del(del);
    if (env_.certs) env_.certs->DeleteLinks(del);
  }
  if (!discard.empty() && env_.client) env_.client->SendDiscardLinks(std::move(discard));
  if (env_.kernel) gc->send(std::move(batch));
}

std::vector<uint64_t> Topology::linksToRemovePeriodicGC() {
  std::vector<uint64_t> out, noted;
  std::vector<std::pair<uint64_t, LinkPtr>> idle;
  struct Mysql {
    uint64_t id;
    LinkPtr rec;
    std::string owner;
  };
  std::vector<Mysql> mysql;  // idle MYSQL links and their owners
  std::shared_mutex& fields = env_.links->LinkMutex();
  walk([&](uint64_t id, const LinkPtr& rec, bool active) {
    if (active) {
      noted.push_back(id);
      return;
    }
    std::shared_lock lk(fields);
    if (rec->L7Protocol == "MYSQL") {
      mysql.push_back({id, rec, rec->Type == "CONNECT" ? rec->SrcID : rec->DestID});
    } else {
      idle.emplace_back(id, rec);
    }
  });
  // The container map's lock is never taken under the registry's.
  for (auto& m : mysql) {
    if (!env_.containers->Exists(m.owner)) idle.emplace_back(m.id, std::move(m.rec));
  }
  out.reserve(idle.size());
  for (const auto& [id, rec] : idle) {
    log::Info("garbage collect: inactive link %s", rec->LinkID);
    out.push_back(id);
  }
  for (size_t i = 0; i < noted.size(); i += kWalkSlice) {
    env_.links->ClearActive(
        std::span<const uint64_t>(noted).subspan(i, std::min(kWalkSlice, noted.size() - i)));
  }
  return out;
}

void Topology::gcLinksPeriodic(const util::ChanPtr<LinkBatch>& gc) {
  if (!env_.containers || !gc) return;
  log::Info("periodic link garbage collection");
  gcLinksCommon(gc, linksToRemovePeriodicGC());
}

Topology::StoppedLinks Topology::linksToRemoveContainerStopped(const std::string& id) {
  StoppedLinks out;
  if (id.empty()) return out;
  const auto now = env_.clock->Now();
  std::shared_mutex& fields = env_.links->LinkMutex();
  walk([&](uint64_t lid, const LinkPtr& rec, bool) {
    std::shared_lock lk(fields);
    const bool mine = (rec->Type == "CONNECT" && rec->SrcID == id) ||
                      (rec->Type == "ACCEPT" && rec->DestID == id);
    if (!mine) return;
    const bool young = now - WallClock(rec->InsertTime) < kRecycleWindow;
    (young && rec->L7Protocol == "MYSQL" ? out.recycle : out.remove).push_back(lid);
  });
  return out;
}

void Topology::gcLinksContainerStopped(const util::ChanPtr<LinkBatch>& gc, const std::string& id,
                                       const NamespaceTuple& tuple) {
  if (!env_.containers || !gc || id.empty()) return;
  log::Info("garbage collect: container ID=%s stopped", id);
  StoppedLinks split = linksToRemoveContainerStopped(id);
  env_.links->SetRecycle(split.recycle, &tuple);
  gcLinksCommon(gc, split.remove);
  if (!(tuple == env_.initTuple)) env_.links->UnsetResolve(tuple, split.recycle);
}

void Topology::containerStopEvent(const ContainerPtr& c, const util::ChanPtr<LinkBatch>& gc) {
  if (!c || !env_.containers || !gc) return;
  const std::string id = c->Copy().ContainerID;
  log::Info("container ID=%s stopped", id);
  auto [tuple, known] = env_.containers->NSTuple(id);
  if (!known) {
    log::Error("failed to find namespace tuple for container ID=%s", id);
    tuple = {};
  }
  env_.ids->ContainerStopped(c);
  if (env_.pods) env_.pods->Del(id);
  gcLinksContainerStopped(gc, id, tuple);
  if (auto err = env_.containers->Del(id)) log::Error("%s", err.What());
}

std::vector<uint64_t> Topology::linksToRemoveProcessContainerStopped(int32_t pid) {
  std::vector<uint64_t> out;
  walk([&](uint64_t id, const LinkPtr& rec, bool) {
    if (rec->Tgid == pid) out.push_back(id);
  });
  return out;
}

void Topology::gcProcessContainers(const util::ChanPtr<LinkBatch>& gc) {
  if (!env_.containers || !gc || !env_.procs) return;
  proc::TgidMap& cache = env_.procs->tgids();
  for (int32_t pid : cache.ExitedProcesses()) {
    if (pid == 0) continue;
    log::Info("garbage collect links for exited tgid %d", pid);
    cache.Del(pid);
    gcLinksCommon(gc, linksToRemoveProcessContainerStopped(pid));
    auto found = env_.containers->ProcessContainer(pid);
    if (found.err || !found.value) continue;
    const ContainerPtr& c = found.value;
    std::string id;
    {
      c->Lock();
      id = (*c)->ContainerID;
      c->Unlock();
    }
    if (id == containers::kUnidentified) continue;
    env_.ids->ProcessContainerExited(c);
    c->Lock();
    (*c)->Action = "STOP";
    c->Unlock();
    if (auto err = env_.containers->Del(id)) log::Error("%s", err.What());
    if (env_.hostOnly) send(c);
  }
}

void Topology::gcHostPortBindings() {
  if (!env_.containers) return;
  containers::BindingSet live;
  for (const auto& b : env_.links->ActiveHostIPPorts()) live.emplace(b.HostIP, b.HostPort);
  const auto changed = env_.containers->PruneHostPortBindings(live);
  for (const auto& c : changed) env_.ids->PortBindingsPruned(c);
  for (const auto& c : changed) send(c);
}

}  // namespace nk::nodekeep::topology
