#include "nodekeep/containers/map.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/constants.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace nk::nodekeep::containers {
namespace {

using clustermgr::dockermgr::DockerTop;
using clustermgr::dockermgr::EngineClient;

std::string TupleText(const Tuple& t) { return util::gofmt("%v", t); }

std::map<std::string, bool> SiteTagBlacklist() {
  std::map<std::string, bool> m;
  for (auto k : kSiteTagKeys) m.emplace(k, true);
  return m;
}

}  // namespace

// ---- Namespace reading ------------------------------------------------------------------------

util::Result<Tuple> TgidNamespaces(int32_t pid) {
  Tuple t;
  const std::pair<const char*, uint32_t*> files[] = {
      {"pid", &t.Pid_ns}, {"net", &t.Net_ns}, {"ipc", &t.Ipc_ns}, {"uts", &t.Uts_ns}};
  for (auto [name, field] : files) {
    std::string path = std::string(common::kProcRoot) + "/" + std::to_string(pid) + "/ns/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return {t, util::Error("stat " + path + ": " + std::strerror(errno))};
    }
    *field = static_cast<uint32_t>(st.st_ino);
  }
  return {t, {}};
}

util::Result<Tuple> namespacesFromInspect(const proc::Facts& facts, const EngineClient& client,
                                          const std::string& id) {
  auto info = client.ContainerInspect(id);
  if (info.err) return {{}, info.err};
  if (info.value.Pid < 0 || info.value.Pid > INT32_MAX) {
    return {{},
            util::Error(
                util::gofmt("process ID %d out of range for container %s", info.value.Pid, id))};
  }
  return facts.Namespaces(static_cast<int32_t>(info.value.Pid));
}

util::Result<Tuple> TupleFromTop(const DockerTop& top, const std::string& id) {
  if (top.Processes.empty()) return {{}, util::Error("No processes found for container " + id)};
  const auto& row = top.Processes[0];
  std::vector<uint32_t> v;
  for (const auto& f : row) {
    uint32_t n = 0;
    if (f != "-") {
      auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), n);
      if (ec != std::errc() || end != f.data() + f.size() || f.empty()) {
        log::Error("failed to parse string '%s' for ps output %v", f, row);
        const char* why =
            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        return {{}, util::Error(util::gofmt("strconv.ParseUint: parsing %q: %s", f, why))};
      }
    }
    v.push_back(n);
  }
  if (v.size() != 5) {
    return {{},
            util::Error(util::gofmt("Incorrect number of values %d from docker top", v.size()))};
  }
  return {{v[1], v[2], v[3], v[4]}, {}};
}

util::Result<Tuple> namespacesFromTop(const EngineClient& client, const std::string& id) {
  auto top = client.ContainerTop(id, kTopPSArgs);
  if (top.err) return {{}, top.err};
  return TupleFromTop(top.value, id);
}

util::Result<Tuple> namespacesForContainer(const Env& env, const EnginePtr& client,
                                           const std::string& id) {
  if (!client) return {env.initTuple, {}};
  if (env.kernelMajor >= 3) {
    auto r = namespacesFromInspect(env.procs->facts(), *client, id);
    if (!r.err) return r;
    log::Error("%s", r.err.What());
  }
  auto r = namespacesFromTop(*client, id);
  if (r.err) log::Error("%s", r.err.What());
  return r;
}

// ---- Set-up and own identity ------------------------------------------------------------------

NamespaceContainerMap::NamespaceContainerMap(Env env)
    : env_(std::move(env)), siteTagBlacklist_(SiteTagBlacklist()) {}

void NamespaceContainerMap::Initialize(util::ChanPtr<bool> ipAdded, util::ChanPtr<bool> ipRemoved) {
  // The agent's own namespaces are read before the lock is taken.
  auto own = TgidNamespaces(env_.pid);
  {
    std::unique_lock lk(mu_);
    d_ = Data{};
    ipAdded_ = std::move(ipAdded);
    ipRemoved_ = std::move(ipRemoved);
    d_.nodekeepTgid = env_.pid;
    d_.nodekeepNSTuple = own.value;
  }
  if (own.err) log::Error("failed to get nodekeep nstuple: %s", own.err.What());
  (void)HostInfo();
}

std::string NamespaceContainerMap::NodekeepContainerID() const {
  std::shared_lock lk(mu_);
  return d_.nodekeepContainerID;
}

void NamespaceContainerMap::SetDockerClient(EnginePtr client) {
  std::unique_lock lk(mu_);
  d_.dockerClient = std::move(client);
}

EnginePtr NamespaceContainerMap::DockerClient() const {
  std::shared_lock lk(mu_);
  return d_.dockerClient;
}

// ---- Host facts -------------------------------------------------------------------------------

util::Result<common::HostInfo> NamespaceContainerMap::HostInfo() {
  util::ChanPtr<bool> added, removed;
  {
    std::shared_lock lk(mu_);
    added = ipAdded_;
    removed = ipRemoved_;
  }
  bool signalled = false;
  if (added && added->try_recv()) {
    log::Info("new IP address has been detected.");
    signalled = true;
  } else if (removed && removed->try_recv()) {
    log::Info("IP address has been removed.");
    signalled = true;
  }
  if (!signalled) {
    std::shared_lock lk(mu_);
    const auto& h = d_.hostInfo;
    if (clock().Now() - d_.hostInfoLastUpdate < kHostInfoMaxAge &&
        (!h.Hostname.empty() || !h.IPs.empty())) {
      return {h, {}};
    }
  }
  // Collected with no lock of the map held: it reads the interfaces and may ask for the public
  // address over the network.
  host::Info info = env_.getHostInfo();
  if (info.err) return {{}, info.err};
  log::Info("host info: %#v", info.Host);
  auto interfaces = std::make_shared<const host::InterfaceMap>(std::move(info.Interfaces));
  const auto now = clock().Now();
  std::unique_lock lk(mu_);
  d_.hostInfo = info.Host;
  d_.hostInterfaces = std::move(interfaces);
  d_.hostInfoLastUpdate = now;
  d_.hostIPs.insert(info.Host.IPs.begin(), info.Host.IPs.end());
  return {std::move(info.Host), {}};
}

bool NamespaceContainerMap::HostIP(const std::string& ip) const {
  std::shared_lock lk(mu_);
  return d_.hostIPs.contains(ip);
}

std::shared_ptr<const host::InterfaceMap> NamespaceContainerMap::HostInterfaces() const {
  std::shared_lock lk(mu_);
  return d_.hostInterfaces;
}

// ---- Lookups ----------------------------------------------------------------------------------

const NamespaceContainerMap::Data::IDEntry* NamespaceContainerMap::lockedEntry(
    const std::string& id) const {
  auto it = d_.ids.find(id);
  return it == d_.ids.end() ? nullptr : &it->second;
}

ContainerPtr NamespaceContainerMap::lockedContainerByID(const std::string& id) const {
  if (const auto* e = lockedEntry(id)) {
    if (e->tgid) {
      auto c = d_.processContainers.find(*e->tgid);
      return c == d_.processContainers.end() ? nullptr : c->second;
    }
    if (e->nstuple) {
      auto c = d_.dockerContainers.find(*e->nstuple);
      return c == d_.dockerContainers.end() ? nullptr : c->second;
    }
  }
  auto c = d_.serviceEndpointContainers.find(id);
  return c == d_.serviceEndpointContainers.end() ? nullptr : c->second;
}

ContainerPtr NamespaceContainerMap::ContainerByID(const std::string& id) const {
  std::shared_lock lk(mu_);
  return lockedContainerByID(id);
}

bool NamespaceContainerMap::Exists(const std::string& id) const {
  std::shared_lock lk(mu_);
  const auto* e = lockedEntry(id);
  return e && (e->nstuple || e->tgid);
}

std::pair<Tuple, bool> NamespaceContainerMap::NSTuple(const std::string& id) const {
  std::shared_lock lk(mu_);
  const auto* e = lockedEntry(id);
  if (!e || !e->nstuple) return {{}, false};
  return {*e->nstuple, true};
}

std::pair<int32_t, bool> NamespaceContainerMap::Tgid(const std::string& id) const {
  std::shared_lock lk(mu_);
  const auto* e = lockedEntry(id);
  if (!e || !e->tgid) return {0, false};
  return {*e->tgid, true};
}

bool NamespaceContainerMap::NetEqualsHost(const std::string& id) const {
  std::shared_lock lk(mu_);
  const auto* e = lockedEntry(id);
  return e && e->netEqualsHost.value_or(false);
}

util::Result<ContainerPtr> NamespaceContainerMap::DockerContainer(const Tuple& tuple) const {
  {
    std::shared_lock lk(mu_);
    auto it = d_.dockerContainers.find(tuple);
    if (it != d_.dockerContainers.end()) return {it->second, {}};
  }
  return {nullptr, util::Error("Unknown container for namespace tuple " + TupleText(tuple))};
}

util::Result<ContainerPtr> NamespaceContainerMap::ProcessContainer(int32_t pid) const {
  // The process cache checks that the root still lives (a /proc read), so it is asked before the
  // map's lock is taken.
  auto root = env_.procs->tgids().Val(pid);
  if (root.found) pid = root.super;
  {
    std::shared_lock lk(mu_);
    auto it = d_.processContainers.find(pid);
    if (it != d_.processContainers.end()) return {it->second, {}};
  }
  return {nullptr, util::Error("Unknown container for tgid " + std::to_string(pid))};
}

util::Result<ContainerPtr> NamespaceContainerMap::ServiceEndpointContainer(
    const std::string& serviceName) {
  auto nid = ServiceEndpointContainerNameID(serviceName);
  if (nid.err) return {nullptr, nid.err};
  std::shared_lock lk(mu_);
  auto it = d_.serviceEndpointContainers.find(nid.id);
  if (it == d_.serviceEndpointContainers.end()) return {nullptr, util::Error("unknown container")};
  return {it->second, {}};
}

std::vector<ContainerPtr> NamespaceContainerMap::AllContainers() {
  std::shared_lock lk(mu_);
  std::vector<ContainerPtr> out;
  out.reserve(d_.dockerContainers.size() + d_.processContainers.size() +
              d_.serviceEndpointContainers.size());
  for (const auto& [_, c] : d_.dockerContainers) out.push_back(c);
  for (const auto& [_, c] : d_.processContainers) out.push_back(c);
  for (const auto& [_, c] : d_.serviceEndpointContainers) out.push_back(c);
  return out;
}

util::Result<std::shared_ptr<common::ContainerEventsInfo>> NamespaceContainerMap::CopyContainer(
    const std::shared_ptr<common::ContainerEventsInfo>& reported) {
  if (!reported) return {nullptr, util::Error("nil container")};
  // The identifier is read without a record lock: the caller's record is either its own or a
  // stored one, whose identifier never changes after it was made.
  if (ContainerPtr stored = ContainerByID(reported->ContainerID)) {
    return {std::make_shared<common::ContainerEventsInfo>(stored->Copy()), {}};
  }
  // Not stored: the caller's own record, which no lock of ours guards.
  auto copy = std::make_shared<common::ContainerEventsInfo>(*reported);
  if (!copy->Labels) copy->Labels.emplace();
  return {copy, {}};
}

// ---- Changes ----------------------------------------------------------------------------------

void NamespaceContainerMap::LabelWithHostTags(safe::ContainerEventsInfo& c,
                                              bool withSiteTags) const {
  c.StripLabels(std::string(kHostTagPrefix));
  if (withSiteTags) {
    c.AddLabels(env_.hostTags);
  } else {
    c.AddLabelsWithBlacklistKeys(env_.hostTags, &siteTagBlacklist_);
  }
}

void NamespaceContainerMap::lockedLabelStored(const ContainerPtr& c, bool ownCandidate, bool& own) {
  own = ownCandidate && d_.nodekeepContainerID.empty();
  if (own) d_.nodekeepContainerID = (*c)->ContainerID;
  LabelWithHostTags(*c, own && env_.accessTier);
}

util::Error NamespaceContainerMap::AddDockerContainer(const ContainerPtr& c) {
  if (!c) return util::Error("nil container");
  const std::string id = (*c)->ContainerID;
  // The Docker requests and the /proc reads run before the write lock is taken (the client is
  // copied out under the read lock), so a stalled engine holds up only this caller.
  auto tuple = namespacesForContainer(env_, DockerClient(), id);
  bool own = false;
  {
    std::unique_lock lk(mu_);
    if (const auto* e = lockedEntry(id); e && e->nstuple) lockedDel(id);
    if (tuple.err) return tuple.err;
    const Tuple& t = tuple.value;
    d_.dockerContainers[t] = c;
    auto& e = d_.ids[id];
    e.nstuple = t;
    e.netEqualsHost = t.Net_ns == env_.initTuple.Net_ns;
    lockedLabelStored(c, t == d_.nodekeepNSTuple, own);
  }
  log::Info("docker container ID=%s namespace tuple=%v started", id, tuple.value);
  if (own) log::Info("nodekeep container ID=%s", id);
  return {};
}

util::Error NamespaceContainerMap::AddProcessContainer(const ContainerPtr& c, int32_t pid,
                                                       const Tuple& tuple) {
  if (!c) return util::Error("nil container");
  const std::string id = (*c)->ContainerID;
  bool own = false;
  {
    std::unique_lock lk(mu_);
    if (const auto* e = lockedEntry(id); e && e->tgid) lockedDel(id);
    d_.processContainers[pid] = c;
    auto& e = d_.ids[id];
    e.nstuple = tuple;
    e.tgid = pid;
    if (tuple.Net_ns == env_.initTuple.Net_ns) e.netEqualsHost = true;
    lockedLabelStored(c, pid == d_.nodekeepTgid, own);
  }
  if (own) log::Info("nodekeep container ID=%s", id);
  return {};
}

util::Error NamespaceContainerMap::AddServiceEndpointContainer(const ContainerPtr& c) {
  if (!c) return util::Error("nil container");
  LabelWithHostTags(*c, true);
  std::unique_lock lk(mu_);
  d_.serviceEndpointContainers[(*c)->ContainerID] = c;
  return {};
}

void NamespaceContainerMap::lockedDel(const std::string& id) {
  d_.containerMDs.erase(id);
  ContainerPtr c = lockedContainerByID(id);
  bool hostNet = false;
  if (auto it = d_.ids.find(id); it != d_.ids.end()) {
    const auto& e = it->second;
    if (e.nstuple && !(*e.nstuple == env_.initTuple)) d_.dockerContainers.erase(*e.nstuple);
    if (e.tgid) d_.processContainers.erase(*e.tgid);
    hostNet = e.netEqualsHost.value_or(false);
    d_.ids.erase(it);
  }
  d_.serviceEndpointContainers.erase(id);
  if (!c || !hostNet) return;
  std::vector<common::PortBindingInfo> bindings;
  {
    auto locker = c->RLocker();
    std::lock_guard g(locker);
    if ((*c)->PortMap) {
      for (const auto& [_, list] : *(*c)->PortMap) {
        bindings.insert(bindings.end(), list.begin(), list.end());
      }
    }
  }
  for (const auto& b : bindings) lockedDeletePortBinding(id, b);
}

util::Error NamespaceContainerMap::Del(const std::string& id) {
  std::unique_lock lk(mu_);
  lockedDel(id);
  return {};
}

util::Result<bool> NamespaceContainerMap::AddLabels(const std::string& id,
                                                    const safe::Labels& labels) {
  if (labels.empty()) return {false, util::Error("no labels")};
  std::unique_lock lk(mu_);
  ContainerPtr c = lockedContainerByID(id);
  if (!c) return {false, util::Error("unknown container")};
  return {c->AddLabels(labels), {}};
}

}  // namespace nk::nodekeep::containers
