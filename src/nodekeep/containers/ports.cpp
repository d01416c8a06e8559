// Port bindings of the container map: the host addresses of a container, the way back from a host
// address to the container's own, and the implicit bindings of host-network containers.

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "log/log.h"
#include "nodekeep/containers/map.h"

namespace nk::nodekeep::containers {
namespace {

using common::PortBindingInfo;

// The text without its first "/tcp".
std::string StripTCP(std::string s) {
  if (auto at = s.find("/tcp"); at != std::string::npos) s.erase(at, 4);
  return s;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// A binding to one address; the others stand for every host address.
bool Specific(const PortBindingInfo& b) { return !b.HostIP.empty() && !b.HostIP.starts_with("0."); }

// Whether text is addr ":" port.
bool IsAddrPort(std::string_view text, std::string_view addr, std::string_view port) {
  return text.size() == addr.size() + 1 + port.size() && text.starts_with(addr) &&
         text[addr.size()] == ':' && text.ends_with(port);
}

}  // namespace

std::vector<std::string> NamespaceContainerMap::HostPortBindings(const std::string& id) const {
  std::vector<std::string> out;
  std::shared_lock lk(mu_);
  ContainerPtr c = lockedContainerByID(id);
  if (!c) return out;
  auto locker = c->RLocker();
  std::lock_guard rl(locker);
  if (!(*c)->PortMap) return out;
  for (const auto& [_, list] : *(*c)->PortMap) {
    for (const auto& b : list) {
      const std::string port = StripTCP(b.HostPort);
      if (Specific(b)) {
        out.push_back(b.HostIP + ":" + port);
      } else {
        for (const auto& ip : d_.hostInfo.IPs) out.push_back(ip + ":" + port);
      }
    }
  }
  return out;
}

std::string NamespaceContainerMap::InversePortMap(const ContainerPtr& c,
                                                  const std::string& hostAddrPort) const {
  if (!c) {
    log::Error("nil container");
    return "";
  }
  // What is needed of the record is copied and its lock released before the map's lock is taken.
  std::string addr;
  std::map<std::string, std::vector<PortBindingInfo>> ports;
  {
    auto locker = c->RLocker();
    std::lock_guard rl(locker);
    if (!(*c)->ContainerIPs.empty()) addr = (*c)->ContainerIPs.front();
    if ((*c)->PortMap) ports = *(*c)->PortMap;
  }
  if (addr.empty()) return "";
  std::shared_lock lk(mu_);
  for (const auto& [key, list] : ports) {
    const std::string lower = Lower(key);
    if (lower.find("tcp") == std::string::npos) continue;
    const std::string candidate = addr + ":" + StripTCP(lower);
    for (const auto& b : list) {
      const std::string port = StripTCP(b.HostPort);
      if (Specific(b) && IsAddrPort(hostAddrPort, b.HostIP, port)) return candidate;
      for (const auto& ip : d_.hostInfo.IPs) {
        if (IsAddrPort(hostAddrPort, ip, port)) return candidate;
      }
    }
  }
  return "";
}

util::Result<ContainerPtr> NamespaceContainerMap::lockedRemap(const std::string& id,
                                                              const PortBindingInfo& b) {
  ContainerPtr c;
  const auto* e = lockedEntry(id);
  if (e && e->tgid) {
    if (auto p = d_.processContainers.find(*e->tgid); p != d_.processContainers.end()) {
      c = p->second;
    }
  } else if (e && e->nstuple) {
    if (auto w = d_.dockerContainers.find(*e->nstuple); w != d_.dockerContainers.end()) {
      c = w->second;
    }
  } else {
    return {nullptr, util::Error("Unknown tgid and namespace tuple for container " + id)};
  }
  if (!c) return {nullptr, util::Error("Unknown container " + id)};
  c->Lock();
  auto& portMap = (*c)->PortMap;
  if (!portMap) portMap.emplace();
  (*portMap)[b.HostPort + "/tcp"].push_back(b);
  c->Unlock();
  return {c, {}};
}

ContainerPtr NamespaceContainerMap::AddImplicitPortMap(const std::string& hostIP, uint32_t port,
                                                       const std::string& id) {
  if (id == NodekeepContainerID()) {
    log::Info("skipping, nodekeep container ID");
    return nullptr;
  }
  const PortBindingInfo b{hostIP, std::to_string(port)};
  util::Result<ContainerPtr> r;
  {
    std::unique_lock lk(mu_);
    auto& ids = d_.implicitPorts[b];
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      lk.unlock();
      log::Info("port mapping has not changed");
      return nullptr;
    }
    ids.push_back(id);
    r = lockedRemap(id, b);
  }
  if (r.err) {
    log::Error("%s", r.err.What());
    return nullptr;
  }
  // Queued after the lock is released: the main queue makes the sender wait when it is full.
  if (env_.sendContainer) env_.sendContainer(r.value);
  log::Info("added port map %s %s to container ID=%s", b.HostIP, b.HostPort, id);
  return r.value;
}

void NamespaceContainerMap::lockedDeletePortBinding(const std::string& id,
                                                    const PortBindingInfo& b) {
  auto it = d_.implicitPorts.find(b);
  if (it == d_.implicitPorts.end()) return;
  std::erase(it->second, id);
  if (it->second.empty()) d_.implicitPorts.erase(it);
}

std::vector<ContainerPtr> NamespaceContainerMap::HostNetContainers() {
  std::vector<ContainerPtr> all = AllContainers();
  std::vector<ContainerPtr> out;
  std::shared_lock lk(mu_);
  for (auto& c : all) {
    // A stored record's identifier never changes.
    const std::string& id = (*c)->ContainerID;
    const auto* e = lockedEntry(id);
    if (e && (e->tgid || (e->nstuple && e->nstuple->Net_ns == env_.initTuple.Net_ns))) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<ContainerPtr> NamespaceContainerMap::PruneHostPortBindings(const BindingSet& live) {
  std::vector<ContainerPtr> candidates = HostNetContainers();
  if (log::Main().Enabled(log::Level::Debug)) {
    std::vector<PortBindingInfo> shown;
    for (const auto& [ip, port] : live) shown.push_back({ip, port});
    log::Debug("active host port bindings: %+v", shown);
  }
  std::vector<ContainerPtr> changed;
  std::vector<std::string> lines;  // logged once the locks are released
  {
    std::unique_lock lk(mu_);
    for (const auto& c : candidates) {
      c->Lock();
      auto& portMap = (*c)->PortMap;
      if (!portMap || portMap->size() < kPruneMinPortKeys) {
        c->Unlock();
        continue;
      }
      const std::string& id = (*c)->ContainerID;
      lines.push_back(
          util::gofmt("prune host considering container ID=%s with %d host port bindings", id,
                      portMap->size()));
      bool any = false;
      for (auto it = portMap->begin(); it != portMap->end();) {
        auto& list = it->second;
        const size_t before = list.size();
        std::erase_if(list, [&](const PortBindingInfo& b) {
          return !live.contains({b.HostIP, b.HostPort});
        });
        if (list.size() < before) {
          any = true;
          lines.push_back(util::gofmt(
              "reduced host port bindings for container ID=%s, host port %s, from length=%d to "
              "length=%d",
              id, it->first, before, list.size()));
        }
        it = list.empty() && list.size() < before ? portMap->erase(it) : std::next(it);
      }
      if (any) {
        lines.push_back(util::gofmt("prune host modified container ID=%s to %d host port bindings",
                                    id, portMap->size()));
        changed.push_back(c);
      }
      c->Unlock();
    }
  }
  for (const auto& l : lines) log::Info("%s", l);
  return changed;
}

}  // namespace nk::nodekeep::containers
