// Link resolution: the owner of a queued link's local end, written into the link, and the
// addresses a container learns on the way.

#include <mutex>
#include <shared_mutex>

#include "log/log.h"
#include "nodekeep/containers/pseudo.h"
#include "nodekeep/links/text.h"
#include "nodekeep/topology/topology.h"
#include "util/tasks.h"

namespace nk::nodekeep::topology {

namespace {

struct IDName {
  std::string id, name;
};

IDName Identity(const ContainerPtr& c) {
  auto reader = c->RLocker();
  std::lock_guard lk(reader);
  return {(*c)->ContainerID, (*c)->ContainerName};
}

}  // namespace

void Topology::containerChanged(const ContainerPtr& c) {
  if (env_.hostOnly) send(c);
  env_.ids->AssignServiceAndRoles(c);
}

bool Topology::Resolve() {
  if (!env_.containers) return false;
  links::LinkMap& lm = *env_.links;
  auto& cm = *env_.containers;
  bool noClient = false;
  std::vector<uint64_t> resolved;

  for (const links::ResolutionEntry& e : lm.CopyResolve()) {
    LinkPtr rec = lm.Get(e.linkID);
    if (!rec) {
      log::Info("marked missing link %016x as effectively resolved", e.linkID);
      resolved.push_back(e.linkID);
      continue;
    }
    ContainerPtr c;
    if (!env_.disableDocker && !(e.nsTuple == env_.initTuple)) {
      if (!cm.DockerClient()) noClient = true;
      auto found = cm.DockerContainer(e.nsTuple);
      if (found.err || !found.value) {
        log::Info("could not yet resolve link %016x of docker container: NS %v TGID %d", e.linkID,
                  e.nsTuple, e.tgid);
        continue;
      }
      c = found.value;
    } else if (auto found = cm.ProcessContainer(e.tgid); !found.err && found.value) {
      c = found.value;
      auto root = env_.procs ? env_.procs->tgids().Val(e.tgid) : proc::TgidMap::Entry{};
      bool changed = false;
      if (root.found && root.labels) {
        c->Lock();
        auto& labels = (*c)->Labels;
        if (!labels) labels.emplace();
        changed = proc::Merge(&*labels, root.labels.get());
        c->Unlock();
      }
      if (changed) {
        log::Info("modified process container event for tgid %d: %v", e.tgid, c->Copy());
        containerChanged(c);
      }
    } else {
      auto made = containers::NewProcessContainer(&cm, e.tgid, e.nsTuple);
      if (made.err) {
        log::Warn("failed to create process container event, discarding link: %s", made.err.What());
        resolved.push_back(e.linkID);
        continue;
      }
      c = made.value;
      containerChanged(c);
    }

    resolved.push_back(e.linkID);
    const IDName owner = Identity(c);
    log::Info("resolved container ID=%s, link=%s", owner.id, rec->LinkID);

    if (rec->Type == "ACCEPT") {
      std::string destIP;
      uint32_t destPort;
      {
        std::unique_lock lk(lm.LinkMutex());
        rec->DestID = owner.id;
        rec->DestName = owner.name;
        destIP = rec->DestIP;
        destPort = static_cast<uint32_t>(rec->DestPort);
      }
      const bool hostNet = lm.HostNet(e.linkID);
      AssociateIPtoContainer(destIP, c);
      env_.ids->AssociateProtoInfo(rec, c);
      if (hostNet) {
        std::vector<std::string> ips{destIP};
        if (destIP.empty()) {
          log::Info(
              "no destination address is provided. For now, assume container is listening on "
              "all host IPs");
          ips = env_.hostIPList ? env_.hostIPList() : std::vector<std::string>{};
        }
        for (const std::string& ip : ips) {
          if (ContainerPtr bound = cm.AddImplicitPortMap(ip, destPort, owner.id)) {
            env_.ids->HostPortBound(bound, ip, destPort);
          }
        }
      } else {
        log::Info("not adding implicit port map because link %s is not in the host net namespace",
                  rec->LinkID);
      }
    } else if (rec->Type == "CONNECT") {
      lm.SetSrc(rec->LinkID, owner.id, owner.name);
      std::string srcIP;
      {
        std::shared_lock lk(lm.LinkMutex());
        srcIP = rec->SrcIP;
      }
      AssociateIPtoContainer(srcIP, c);
      std::unique_lock lk(lm.LinkMutex());
      if (rec->DestPort == 9092 && rec->L7Protocol == "UNKNOWN_L7_PROTO") rec->L7Protocol = "Kafka";
    } else {
      log::Error("resolve: failed due to unknown link type %s", rec->Type);
    }

    if (env_.client) {
      sendLinks_.Post([client = env_.client, rec] { client->SendLinksInfo(rec); });
    }
  }
  lm.RemoveResolved(resolved);
  return noClient;
}

void Topology::AssociateIPtoContainer(const std::string& ip, const ContainerPtr& c) {
  if (!c || ip.empty()) return;
  auto& cm = *env_.containers;
  const std::string id = Identity(c).id;
  if (id == cm.NodekeepContainerID() && !cm.HostIP(ip)) {
    log::Info("skipping, nodekeep container");
    return;
  }
  if (c->AppendIP(ip)) return;  // known already
  send(c);
  env_.ids->ClientAddressAdded(c, ip);
  log::Info("CCTRL container ID=%s has new IP address %s", id, ip);
  env_.ids->AssignRoles(c, true);
  env_.ids->ServerAddressAdded(c);
}

}  // namespace nk::nodekeep::topology
