#include "nodekeep/interception.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "conntrack/query.h"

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

}  // namespace

intercept::Settings InterceptSettings(const cfg::Config& config, HostDirectory directory) {
  intercept::Settings s;
  s.visibilityOnly = config.VisibilityOnly;
  s.accessTier = config.AccessTier;
  s.addressTransparency = config.AddressTransparency;
  s.listenPort = config.ListenPort;
  // The host's addresses as the container directory knows them (the interfaces' and, when known,
  // the public address); the interfaces' alone until the directory exists.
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

}  // namespace nk::nodekeep
