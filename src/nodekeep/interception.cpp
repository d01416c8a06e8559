#include "nodekeep/interception.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "conntrack/query.h"
#include "log/log.h"

namespace nk::nodekeep {
namespace {

// The IPv4 addresses of the host's interfaces, in listing order.
util::Result<std::vector<std::string>> InterfaceAddrs() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    return {{}, util::Error(std::string("interface addresses: ") + strerror(errno))};
  }
  std::vector<std::string> out;
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeifaddrs(all);
  return {std::move(out), {}};
}

// Flows caught by a new reject rule are deleted from conntrack so the rule meets them.
class ConntrackFlows : public intercept::FlowDeleter {
 public:
  util::Error Delete(const std::string& src, uint16_t sport, const std::string& dst,
                     uint16_t dport) override {
    return conntrack::Delete(src, sport, dst, dport);
  }
};

// The agent's own container in the container directory, once the directory exists.
class DirectoryAgentContainer : public intercept::AgentContainer {
 public:
  DirectoryAgentContainer(HostDirectory directory, ContainerReport report)
      : directory_(std::move(directory)), report_(std::move(report)) {}

  std::string NodekeepContainerID() override {
    auto dir = directory_ ? directory_() : nullptr;
    return dir ? dir->NodekeepContainerID() : "";
  }
  util::Result<bool> AddLabels(const std::string& id,
                               const std::map<std::string, std::string>& labels) override {
    auto dir = directory_ ? directory_() : nullptr;
    if (!dir) return {false, util::Error("no container directory")};
    return dir->AddLabels(id, labels);
  }
  void Report(const std::string& id) override {
    auto dir = directory_ ? directory_() : nullptr;
    if (!dir || !report_) return;
    if (auto c = dir->ContainerByID(id)) report_(c);
  }

 private:
  const HostDirectory directory_;
  const ContainerReport report_;
};

}  // namespace

std::vector<intercept::ServiceCIDRs> RegisteredServiceLines::ServiceLines() {
  auto all = tables_->services.AllServices();
  std::vector<intercept::ServiceCIDRs> out;
  out.reserve(all.servers.size() + all.clients.size());
  for (size_t i = 0; i < all.servers.size(); ++i) {
    if (!all.servers[i]) continue;
    auto r = common::service::CIDRs(*all.servers[i]);
    out.push_back({all.serverIDs[i], true, std::move(r.lines), std::move(r.reason), r.err});
  }
  if (all.clients.empty()) return out;
  auto dir = directory_ ? directory_() : nullptr;
  std::string name = dir ? dir->ClusterName() : std::string();
  const std::string cluster = name.empty() ? std::string("*") : std::move(name);
  const auto tags = tags_ ? tags_() : common::service::HostTags{};
  for (size_t i = 0; i < all.clients.size(); ++i) {
    if (!all.clients[i]) continue;
    auto r = common::service::ClientCIDRs(*all.clients[i], tags, cluster);
    out.push_back({all.clientIDs[i], false, std::move(r.lines), std::move(r.reason), r.err});
  }
  return out;
}

void RegisteredServiceLines::RecordHandling(const intercept::ServiceCIDRs& svc,
                                            const std::vector<std::string>* installed,
                                            const std::string& reason) {
  auto h = tables_->handling.Get(svc.id);
  if (!h) {
    if (svc.server) {
      log::Info("created service handling struct for service ID=%s", svc.id);
    } else {
      log::Warn("created service handling struct for service ID=%s", svc.id);
    }
    h.emplace();
  }
  if (svc.server) {
    if (installed) h->ServerCIDRs = *installed;
    h->ServerCIDRReason = reason;
  } else {
    if (installed && !installed->empty()) h->ClientCIDRs = *installed;
    h->ClientCIDRReason = reason;
  }
  tables_->handling.Put(svc.id, std::move(h));
}

intercept::FileSettings InterceptFiles(const cfg::Config& config) {
  intercept::FileSettings f;
  f.dir = config.K8sKubelet ? "/secret" : "/opt/sorvel";
  return f;
}

intercept::Settings InterceptSettings(const cfg::Config& config, HostDirectory directory,
                                      ContainerReport report) {
  intercept::Settings s;
  s.visibilityOnly = config.VisibilityOnly;
  s.accessTier = config.AccessTier;
  s.addressTransparency = config.AddressTransparency;
  s.listenPort = config.ListenPort;
  // The host's addresses as the container directory knows them (the interfaces' and, when known,
  // the public address); the interfaces' alone until the directory exists.
  s.container = std::make_shared<DirectoryAgentContainer>(directory, std::move(report));
  s.hostAddrs = [directory = std::move(directory)]() -> util::Result<std::vector<std::string>> {
    if (auto dir = directory ? directory() : nullptr) {
      auto h = dir->HostInfo();
      return {std::move(h.value.IPs), h.err};
    }
    return InterfaceAddrs();
  };
  s.conntrack = std::make_shared<ConntrackFlows>();
  return s;
}

std::shared_ptr<RuleInterception> AgentInterception(Agent& agent, InterceptPlacement place) {
  intercept::Settings s = InterceptSettings(
      agent.config, [&agent] { return std::atomic_load(&agent.containers); },
      [&agent](const safe::ContainerPtr& c) {
        if (agent.parapetClient) agent.parapetClient->SendContainerEventsInfo(c);
      });
  s.clock = &agent.clock;
  return std::make_shared<RuleInterception>(
      s, std::move(place.files),
      std::make_shared<RegisteredServiceLines>(
          agent.securityTables, [&agent] { return agent.hostTags; },
          [&agent] { return std::atomic_load(&agent.containers); }));
}

}  // namespace nk::nodekeep
