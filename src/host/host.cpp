#include "host/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "log/log.h"
#include "util/gofmt.h"

namespace nk::host {
namespace {

using V4 = std::array<uint8_t, 4>;

std::string Text(const V4& a) { return util::gofmt("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

std::string Text6(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a, buf, sizeof buf) ? buf : "?";
}

int PrefixLen(const uint8_t* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += std::popcount(mask[i]);
  return bits;
}

// The IPv4 form of a socket address (IPv4, or IPv4-mapped IPv6), if it has one.
std::optional<V4> ToV4(const sockaddr* sa) {
  V4 v;
  if (sa->sa_family == AF_INET) {
    memcpy(v.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return v;
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    memcpy(v.data(), a6.s6_addr + 12, 4);
    return v;
  }
  return std::nullopt;
}

V4 MaskV4(const sockaddr* mask) {
  V4 m;
  if (mask->sa_family == AF_INET) {
    memcpy(m.data(), &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr, 4);
  } else {  // a 16-byte mask of an IPv4-mapped address: its last four bytes
    memcpy(m.data(), reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr + 12, 4);
  }
  return m;
}

std::string Net6Text(const sockaddr* addr, const sockaddr* mask) {
  const auto& m = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr;
  return Text6(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr) + "/" +
         std::to_string(PrefixLen(m.s6_addr, 16));
}

std::optional<V4> ParseV4(std::string_view text) {
  std::string s(text);
  V4 v;
  if (inet_pton(AF_INET, s.c_str(), v.data()) == 1) return v;
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    memcpy(v.data(), a6.s6_addr + 12, 4);
    return v;
  }
  return std::nullopt;
}

template <class T, void (*Free)(T*)>
using NlPtr = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

}  // namespace

std::string IPNet::String() const {
  uint32_t m = uint32_t(Mask[0]) << 24 | uint32_t(Mask[1]) << 16 | uint32_t(Mask[2]) << 8 | Mask[3];
  if (std::countl_one(m) + std::countr_zero(m) >= 32) {
    return Text(IP) + "/" + std::to_string(std::countl_one(m));
  }
  return Text(IP) + "/" + util::gofmt("%02x%02x%02x%02x", Mask[0], Mask[1], Mask[2], Mask[3]);
}

bool IPNet::Contains(const V4& ip) const {
  for (size_t i = 0; i < 4; i++) {
    if ((ip[i] & Mask[i]) != (IP[i] & Mask[i])) return false;
  }
  return true;
}

bool InterfaceMap::LocalAddress(std::string_view ip) const {
  if (deviceIPs.contains(std::string(ip))) return true;
  auto v4 = ParseV4(ip);
  if (!v4) return false;
  for (const auto& [link, nets] : data) {
    if (link.Type != "bridge") continue;
    for (const auto& n : nets) {
      if (n.Contains(*v4)) return true;
    }
  }
  return false;
}

InterfaceMap GetInterfaces() {
  InterfaceMap im;
  NlPtr<nl_sock, nl_socket_free> sk(nl_socket_alloc());
  if (!sk) {
    log::Error("%s", "netlink socket: out of memory");
    return im;
  }
  if (int err = nl_connect(sk.get(), NETLINK_ROUTE); err < 0) {
    log::Error("%s", nl_geterror(err));
    return im;
  }
  nl_cache* raw = nullptr;
  if (int err = rtnl_link_alloc_cache(sk.get(), AF_UNSPEC, &raw); err < 0) {
    log::Error("%s", nl_geterror(err));
    return im;
  }
  NlPtr<nl_cache, nl_cache_free> links(raw);
  raw = nullptr;
  // One listing of every address serves all links; a failure fails each link's listing.
  int addr_err = rtnl_addr_alloc_cache(sk.get(), &raw);
  NlPtr<nl_cache, nl_cache_free> addrs(raw);
  for (nl_object* o = nl_cache_get_first(links.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* l = reinterpret_cast<rtnl_link*>(o);
    const char* kind = rtnl_link_get_type(l);
    Link link{rtnl_link_get_ifindex(l), rtnl_link_get_name(l) ? rtnl_link_get_name(l) : "",
              kind ? kind : "device"};
    if (link.Type == "bridge") {
      im.bridges.push_back(link.Name);
      log::Info("HOST link %s is a bridge", link.Name);
    } else {
      log::Info("HOST link %s is a %s", link.Name, link.Type);
    }
    if (addr_err < 0) {
      log::Error("Failed to get addresses for interface %s\n", link.Name);
      continue;
    }
    std::vector<IPNet> nets;
    for (nl_object* ao = nl_cache_get_first(addrs.get()); ao; ao = nl_cache_get_next(ao)) {
      auto* a = reinterpret_cast<rtnl_addr*>(ao);
      nl_addr* local = rtnl_addr_get_local(a);
      if (rtnl_addr_get_ifindex(a) != link.Index || rtnl_addr_get_family(a) != AF_INET ||
          local == nullptr || nl_addr_get_len(local) != 4) {
        continue;
      }
      IPNet n;
      memcpy(n.IP.data(), nl_addr_get_binary_addr(local), 4);
      uint32_t prefix = static_cast<uint32_t>(rtnl_addr_get_prefixlen(a));
      uint32_t m = prefix == 0 ? 0 : ~uint32_t{0} << (32 - std::min(prefix, 32u));
      n.Mask = {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
      im.deviceIPs.insert(Text(n.IP));
      nets.push_back(n);
    }
    im.data.emplace_back(std::move(link), std::move(nets));
  }
  return im;
}

Info Host::GetInfo() {
  Info info;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    info.err = util::Error(std::string("hostname: ") + strerror(errno));
    return info;
  }
  info.Host.Hostname = name;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    info.err = util::Error(std::string("interface addresses: ") + strerror(errno));
    return info;
  }
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> all(raw, freeifaddrs);
  for (ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
    // Link-layer entries and entries without an address name no address.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family == AF_PACKET) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) {
      info.err = util::Error("Unknown address type address family " + std::to_string(family));
      return info;
    }
    auto v4 = ToV4(a->ifa_addr);
    if (a->ifa_netmask != nullptr) {
      if (v4) {
        info.Host.IPs.push_back(Text(*v4));
        info.Networks.push_back({*v4, MaskV4(a->ifa_netmask)});
      } else {
        log::Info("Skipping ipv6 net %v", Net6Text(a->ifa_addr, a->ifa_netmask));
      }
    } else if (v4) {
      info.Host.IPs.push_back(Text(*v4));
    } else {
      log::Info("Skipping ipv6 addr %v",
                Text6(reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr));
    }
  }
  info.Interfaces = GetInterfaces();
  {
    std::unique_lock lk(mu_);
    hostIPSet_.emplace(info.Host.IPs.begin(), info.Host.IPs.end());
  }
  const httpclient::Client client(std::chrono::seconds(3));
  auto [ip, err] = ipdetect::PublicIP(&client, settings_.Source, ipdetect::PublicIPEndpoints{});
  if (err) {
    log::Info("No public IP info: %s", err.What());
  } else {
    log::Info("Host has public IP address %s", ip);
    info.PublicIP = ip;
    info.Host.IPs.push_back(ip);
  }
  return info;
}

bool Host::HostIP(std::string_view ip) const {
  std::shared_lock lk(mu_);
  return hostIPSet_ && hostIPSet_->contains(std::string(ip));
}

std::vector<std::string> Host::HostIPList() const {
  std::shared_lock lk(mu_);
  if (!hostIPSet_) return {};
  return {hostIPSet_->begin(), hostIPSet_->end()};
}

std::vector<std::string> Host::FilterIPs(const std::vector<std::string>& ips) const {
  std::vector<std::string> out;
  for (const auto& ip : ips) {
    if (!HostIP(ip)) out.push_back(ip);
  }
  return out;
}

}  // namespace nk::host
