#include "common/service/registered.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/selector.h"
#include "common/service/file.h"
#include "common/service/json.h"
#include "common/service/text.h"
#include "log/log.h"
#include "util/netmatch.h"

namespace nk::common::service {

LinesResult CIDRs(const ExpandedServiceInfo& svc) {
  LinesResult r;
  if (!svc.SvcInfo) {
    r.err = util::Error("nil service info");
    return r;
  }
  const auto& fes = svc.SvcInfo->Spec.Attributes.FrontendAddresses;
  if (fes.empty()) {
    r.err = util::Error("no valid address for service");
    return r;
  }
  std::vector<std::string> reasons;
  for (const auto& fe : fes) {
    if (fe.Port.empty()) {
      log::Warn("Registered Service frontend address has no port number");
      reasons.push_back("Registered Service frontend address has no port number");
    } else if (!fe.CIDR.empty()) {
      r.lines.push_back(fe.CIDR + " --dport " + fe.Port);
      reasons.push_back("added CIDR");
    } else {
      r.lines.push_back("--dport " + fe.Port);
      reasons.push_back("added port-only CIDR");
    }
  }
  r.reason = text::Join(reasons, ", ");
  return r;
}

LinesResult ClientCIDRs(const ExpandedServiceInfo& svc, const HostTags& hostTags,
                        const std::string& cluster) {
  LinesResult r;
  if (!svc.SvcInfo) {
    r.err = util::Error("nil service info");
    return r;
  }
  const auto& entries = svc.SvcInfo->Spec.ClientCIDRs;
  if (entries.empty()) {
    r.reason = "no client CIDRs in service spec";
    return r;
  }
  std::vector<std::string> reasons;
  for (const auto& e : entries) {
    if (e.Addresses.empty()) {
      reasons.push_back("no addresses");
      continue;
    }
    if (cluster != "*") {
      if (!e.Clusters.empty()) {
        if (std::find(e.Clusters.begin(), e.Clusters.end(), cluster) == e.Clusters.end()) {
          reasons.push_back("no match for cluster " + cluster);
          continue;
        }
      } else if (cluster != svc.SvcInfo->Metadata.ClusterName) {
        reasons.push_back("cluster " + cluster + " is not " + svc.SvcInfo->Metadata.ClusterName);
        continue;
      }
    }
    auto selectors = normalizeHostTagSelector(e.HostTagSelector);
    if (!selectors.empty() && !SelectorMatchesAND(selectors, hostTags)) {
      reasons.push_back("host tags do not match");
      continue;
    }
    size_t before = r.lines.size();
    for (const auto& a : e.Addresses) {
      if (a.CIDR.empty()) continue;
      r.lines.push_back(a.Ports.empty() ? a.CIDR : a.CIDR + " --dport " + a.Ports);
    }
    reasons.push_back(r.lines.size() > before ? "added cidr" : "no valid cidr");
  }
  r.reason = text::Join(reasons, ", ");
  return r;
}

std::optional<ServiceHandlingInfo> ServiceHandlingMap::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = handling_.find(id);
  if (it == handling_.end()) return std::nullopt;
  return it->second;
}

void ServiceHandlingMap::Put(const std::string& id, std::optional<ServiceHandlingInfo> info) {
  if (!info) return;
  std::unique_lock lock(mu_);
  handling_[id] = std::move(*info);
}

util::Result<std::string> ServiceHandlingMap::Dump() const {
  Map<std::string, ServiceHandlingInfo> all;
  {
    std::shared_lock lock(mu_);
    all = handling_;
  }
  auto compact = MarshalJSON(all);
  if (compact.err) return compact;
  // Keys are already in order (std::map); only the layout changes.
  auto j = nlohmann::ordered_json::parse(compact.value, nullptr, false);
  if (j.is_discarded()) return {{}, util::Error("service handling report: invalid JSON")};
  return {j.dump(2), {}};
}

util::Result<std::vector<std::string>> SystemResolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) {
    return {{}, util::Error("lookup " + name + ": " + gai_strerror(rc))};
  }
  std::vector<std::string> out;
  for (auto* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* a =
        p->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (inet_ntop(p->ai_family, a, buf, sizeof buf) &&
        std::find(out.begin(), out.end(), buf) == out.end()) {
      out.emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  return {std::move(out), {}};
}

Resolver BoundedResolver(Resolver inner, std::chrono::milliseconds limit, size_t maxPending) {
  auto pending = std::make_shared<std::atomic<size_t>>(0);
  return [inner = std::move(inner), limit, maxPending,
          pending](const std::string& name) -> util::Result<std::vector<std::string>> {
    if (pending->fetch_add(1) >= maxPending) {
      pending->fetch_sub(1);
      return {{}, util::Error("lookup " + name + ": too many name lookups outstanding")};
    }
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      util::Result<std::vector<std::string>> result;
    };
    auto slot = std::make_shared<Slot>();
    // The lookup owns its slot and the counter, so it may outlive the caller.
    std::thread([inner, name, slot, pending] {
      auto r = inner(name);
      {
        std::lock_guard lock(slot->mu);
        slot->result = std::move(r);
        slot->done = true;
      }
      slot->cv.notify_one();
      pending->fetch_sub(1);
    }).detach();
    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, limit, [&] { return slot->done; })) {
      return {{}, util::Error("lookup " + name + ": timed out")};
    }
    return std::move(slot->result);
  };
}

namespace {

bool IsIP(const std::string& s) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(s, ec);
  return !ec;
}

// The addresses local to this host; the first address alone while the host's interfaces are not
// known yet.
util::Result<std::vector<std::string>> LocalOnly(const std::vector<std::string>& addrs,
                                                 const LocalAddressTest& local) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    auto l = local ? local(a) : std::nullopt;
    if (!l) return {{addrs.front()}, {}};
    if (*l) out.push_back(a);
  }
  if (out.empty()) return {{}, util::Error("no local addresses")};
  return {std::move(out), {}};
}

bool Whitelisted(const std::string& name, const std::vector<std::string>& list) {
  for (const auto& e : list) {
    if (e == name || e == "*") return true;
    if (e.size() > 1 && e[0] == '*') {
      std::string_view suffix(e.data() + 1, e.size() - 1);
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    }
  }
  return false;
}

// One candidate ("addr", "addr:ports", ":port", "addr:") against an IP and a port.
bool CandidateMatches(const std::string& cand, const boost::asio::ip::address& ip,
                      const std::string& port) {
  auto pieces = text::Split(cand, ':');
  if (pieces.size() == 1) return util::IsMatchIPorCIDR(ip, cand);
  if (pieces.size() != 2) return false;
  const auto& a = pieces[0];
  const auto& p = pieces[1];
  if (a.empty() && p.empty()) return false;
  if (a.empty()) return port == p;
  if (p.empty()) return util::IsMatchIPorCIDR(ip, a);
  return util::IsMatchIPorCIDR(ip, a) && util::IsMatchPort(port, p);
}

void ExtraCandidates(const Info& spec, std::vector<std::string>& out) {
  for (const auto* list : {&spec.Spec.HTTPSettings.HTTPRedirect.Addresses,
                           &spec.Spec.HTTPSettings.HTTPHealthCheck.Addresses}) {
    for (const auto& s : *list) {
      for (auto& f : text::Fields(s)) out.push_back(std::move(f));
    }
  }
}

void FrontendCandidates(const Info& spec, std::vector<std::string>& out) {
  for (const auto& fe : spec.Spec.Attributes.FrontendAddresses) {
    out.push_back(fe.CIDR.empty() ? ":" + fe.Port : fe.CIDR + ":" + fe.Port);
  }
}

bool AnyMatches(const std::vector<std::string>& cands, const std::string& ip,
                const std::string& port) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(ip, ec);
  if (ec || !addr.is_v4()) return false;  // an IPv6 server address never matches
  for (const auto& c : cands) {
    if (CandidateMatches(c, addr, port)) return true;
  }
  return false;
}

}  // namespace

util::Result<std::vector<std::string>> resolveBackendAddress(const Backend* backend,
                                                             const Resolver& resolve,
                                                             const LocalAddressTest& local) {
  if (!backend) return {{}, util::Error("nil backend spec arg")};
  const auto& name = backend->Target.Name;
  if (name.empty() || backend->Target.Port.empty()) {
    return {{}, util::Error("invalid backend target")};
  }
  if (name.find("{{ .Name }}") != std::string::npos ||
      name.find("{{ .Domain }}") != std::string::npos) {
    return {{}, util::Error("templated backend name unresolved")};
  }
  if (!backend->Whitelist.empty() && !Whitelisted(name, backend->Whitelist)) {
    return {{}, util::Error("backend name " + name + " is not whitelisted")};
  }
  if (backend->DNSOverrides) {
    if (auto it = backend->DNSOverrides->find(name); it != backend->DNSOverrides->end()) {
      const auto& override = it->second;
      log::Info("backend name %s has DNS override %s", name, override);
      if (IsIP(override)) return {{override}, {}};
      auto r = resolve ? resolve(override)
                       : util::Result<std::vector<std::string>>{{}, util::Error("no resolver")};
      if (r.err || r.value.empty()) return {{}, util::Error("no local addresses")};
      return LocalOnly(r.value, local);
    }
  }
  auto r = resolve ? resolve(name)
                   : util::Result<std::vector<std::string>>{{}, util::Error("no resolver")};
  if (r.err) return {{}, r.err};
  if (r.value.empty()) return {{}, util::Error("no local addresses")};
  return LocalOnly(r.value, local);
}

size_t ExpandedServiceMapInfo::Len() const {
  std::shared_lock lock(mu_);
  return services_.size();
}

ExpandedPtr ExpandedServiceMapInfo::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = services_.find(id);
  return it == services_.end() ? nullptr : it->second;
}

void ExpandedServiceMapInfo::Insert(const std::string& id, ExpandedPtr svc) {
  std::unique_lock lock(mu_);
  services_[id] = std::move(svc);
  changes_.fetch_add(1, std::memory_order_release);
}

bool ExpandedServiceMapInfo::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  serviceEndpointCreated_.erase(id);
  const bool erased = services_.erase(id) > 0;
  changes_.fetch_add(1, std::memory_order_release);
  return erased;
}

void ExpandedServiceMapInfo::InsertAsClient(const std::string& id, ExpandedPtr svc) {
  std::unique_lock lock(mu_);
  asClient_[id] = std::move(svc);
}

bool ExpandedServiceMapInfo::DeleteAsClient(const std::string& id) {
  std::unique_lock lock(mu_);
  return asClient_.erase(id) > 0;
}

bool ExpandedServiceMapInfo::ServiceEndpointCreated(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = serviceEndpointCreated_.find(id);
  return it != serviceEndpointCreated_.end() && it->second;
}

void ExpandedServiceMapInfo::SetServiceEndpointCreated(const std::string& id, bool v) {
  std::unique_lock lock(mu_);
  serviceEndpointCreated_[id] = v;
}

ExpandedServiceMapInfo::All ExpandedServiceMapInfo::AllServices() const {
  All all;
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : services_) {
    all.serverIDs.push_back(id);
    all.servers.push_back(s);
  }
  for (const auto& [id, s] : asClient_) {
    all.clientIDs.push_back(id);
    all.clients.push_back(s);
  }
  return all;
}

ExpandedServiceMapInfo::Candidates ExpandedServiceMapInfo::CandidateServiceInfo(
    const std::string& serverAddr) const {
  Candidates c;
  auto colon = serverAddr.rfind(':');
  if (colon == std::string::npos) return c;
  std::string host = serverAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto r = MatchesFrontendAddress(host, serverAddr.substr(colon + 1));
  for (const auto& s : r.value) {
    c.specs.push_back(s->SvcInfo);
    c.oidc.push_back(s->OIDCClient);
  }
  return c;
}

std::vector<std::string> ExpandedServiceMapInfo::CandidateServiceIDs(
    const std::string& serverAddr) const {
  std::vector<std::string> ids;
  const auto colon = serverAddr.rfind(':');
  if (colon == std::string::npos) return ids;
  const std::string ip = serverAddr.substr(0, colon), port = serverAddr.substr(colon + 1);
  // Only an address the service names: a frontend of any address on a port would take every
  // destination on that port for the service's.
  auto names = [&](const Info* spec) {
    if (!spec) return false;
    std::vector<std::string> cands, named;
    FrontendCandidates(*spec, cands);
    ExtraCandidates(*spec, cands);
    for (auto& c : cands)
      if (!c.empty() && c.front() != ':') named.push_back(std::move(c));
    return AnyMatches(named, ip, port);
  };
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : services_) {
    if (s && names(s->SvcInfo.get())) ids.push_back(id);
  }
  return ids;
}

std::pair<InfoPtr, OIDCClientPtr> ExpandedServiceMapInfo::GetSvcOIDC(const std::string& id) const {
  auto s = Get(id);
  if (!s) return {nullptr, nullptr};
  return {s->SvcInfo, s->OIDCClient};
}

bool ExpandedServiceMapInfo::isServiceFrontendAddress(const std::string& ip,
                                                      const std::string& port,
                                                      const Info* spec) const {
  if (!spec) return false;
  std::vector<std::string> cands;
  FrontendCandidates(*spec, cands);
  ExtraCandidates(*spec, cands);
  return AnyMatches(cands, ip, port);
}

bool ExpandedServiceMapInfo::isServiceBackendAddress(const std::string& ip, const std::string& port,
                                                     const Info* spec) const {
  if (!spec) return false;
  std::vector<std::string> cands;
  const auto& target = spec->Spec.Backend.Target;
  if (!target.Name.empty() && !target.Port.empty()) {
    auto addrs = resolveBackendAddress(&spec->Spec.Backend, resolve_, local_);
    if (!addrs.err) {
      for (const auto& a : addrs.value) cands.push_back(a + ":" + target.Port);
    }
  } else {
    FrontendCandidates(*spec, cands);
  }
  ExtraCandidates(*spec, cands);
  return AnyMatches(cands, ip, port);
}

util::Result<std::vector<ExpandedPtr>> ExpandedServiceMapInfo::MatchesFrontendAddress(
    const std::string& ip, const std::string& port) const {
  log::Info("Looking for a service match for IP %s port %s", ip, port);
  if (!IsIP(ip)) return {{}, util::Error("invalid IP")};
  std::vector<ExpandedPtr> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : services_) {
    const std::string name = s->SvcInfo ? s->SvcInfo->Metadata.Name : "";
    if (isServiceFrontendAddress(ip, port, s->SvcInfo.get())) {
      log::Info("service %s matches %s:%s", name, ip, port);
      out.push_back(s);
    } else {
      log::Info("service %s does NOT match %s:%s", name, ip, port);
    }
  }
  if (out.empty()) return {{}, util::Error("no match")};
  return {std::move(out), {}};
}

util::Result<ExpandedPtr> ExpandedServiceMapInfo::MatchesBackendAddress(
    const std::string& ip, const std::string& port) const {
  log::Info("Looking for a service match for IP %s port %s", ip, port);
  if (!IsIP(ip)) return {nullptr, util::Error("invalid IP")};
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : services_) {
    const std::string name = s->SvcInfo ? s->SvcInfo->Metadata.Name : "";
    if (isServiceBackendAddress(ip, port, s->SvcInfo.get())) {
      log::Info("Service %s matches backend %s:%s", name, ip, port);
      return {s, {}};
    }
    log::Info("Service %s does NOT match backend %s:%s", name, ip, port);
  }
  return {nullptr, util::Error("no match")};
}

}  // namespace nk::common::service
