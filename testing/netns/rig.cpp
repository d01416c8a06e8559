#include "testing/netns/rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nk::testnet {

void Rig::Keep(const util::Error& err) {
  if (err && err_.empty()) err_ = err.What();
}

NetNs* Rig::Add() {
  auto ns = NetNs::Create();
  if (ns.err) {
    Keep(ns.err);
    return nullptr;
  }
  ns_.push_back(std::move(ns.value));
  return ns_.back().get();
}

void Rig::Join(const NetNs& a, const std::string& aDev, const std::string& aAddr, const NetNs& b,
               const std::string& bDev, const std::string& bAddr) {
  Ip(a, {"link", "add", aDev, "type", "veth", "peer", "name", bDev, "netns", b.Name()});
  if (!aAddr.empty()) Ip(a, {"addr", "add", aAddr, "dev", aDev});
  if (!bAddr.empty()) Ip(b, {"addr", "add", bAddr, "dev", bDev});
  Ip(a, {"link", "set", aDev, "up"});
  Ip(b, {"link", "set", bDev, "up"});
}

void Rig::Ip(const NetNs& ns, std::vector<std::string> args) { Keep(ns.Ip(std::move(args))); }

void Rig::Exec(const NetNs& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns.Name()});
  Keep(Run(argv));
}

void Rig::LoopbackAddress(const NetNs& ns, const std::string& ip) {
  Ip(ns, {"addr", "add", ip + "/32", "dev", "lo"});
}

void Rig::Iptables(const NetNs& ns, const std::string& rule) {
  std::vector<std::string> argv = {"iptables"};
  for (size_t i = 0, j; i < rule.size(); i = j + 1) {
    j = rule.find(' ', i);
    if (j == std::string::npos) j = rule.size();
    argv.push_back(rule.substr(i, j - i));
  }
  Exec(ns, std::move(argv));
}

void Rig::Redirect(const NetNs& ns, const std::string& dst, uint16_t port, const std::string& dev) {
  Iptables(ns, "-t nat -A PREROUTING" + (dev.empty() ? "" : " -i " + dev) + " -p tcp -d " + dst +
                   " --dport " + std::to_string(port) + " -j DNAT --to-destination " + kProxyAddr);
}

void Rig::ProxyZoneRules(const NetNs& ns, bool unmarkOwn) {
  Iptables(ns, "-t raw -A OUTPUT -m mark --mark 0x40000000/0x40000000 -j CT --zone 1");
  Iptables(ns, "-t raw -A PREROUTING -i lo -m mark --mark 0x40000000/0x40000000 -j CT --zone 1");
  Iptables(ns,
           "-t mangle -A OUTPUT -m mark --mark 0x40000000/0x40000000 -j CONNMARK --save-mark "
           "--mask 0x40000000");
  if (unmarkOwn)
    Iptables(ns,
             "-t mangle -A OUTPUT -m mark --mark 0x40000000/0x40000000 -j MARK --set-mark "
             "0x20000000/0x60000000");
  Iptables(ns,
           "-t mangle -A OUTPUT -m conntrack --ctdir REPLY -m connmark --mark "
           "0x40000000/0x40000000 -j CONNMARK --restore-mark --mask 0x40000000");
}

ClientHost ClientAndHost(Rig& rig, const std::vector<std::string>& clientIPs,
                         const std::vector<std::string>& serviceIPs, bool bridged) {
  NetNs* client = rig.Add();
  NetNs* host = rig.Add();
  if (!client || !host) return {};
  if (bridged) {
    rig.Ip(*host, {"link", "add", "hc", "type", "bridge"});
    rig.Join(*host, "hcp", "", *client, "c0", "");
    rig.Ip(*host, {"link", "set", "hcp", "master", "hc"});
    rig.Ip(*host, {"addr", "add", std::string(kHostIP) + "/24", "dev", "hc"});
    rig.Ip(*host, {"link", "set", "hc", "up"});
  } else {
    rig.Join(*host, "hc", std::string(kHostIP) + "/24", *client, "c0", "");
  }
  for (const auto& ip : serviceIPs) rig.LoopbackAddress(*host, ip);
  for (const auto& ip : clientIPs) rig.Ip(*client, {"addr", "add", ip + "/24", "dev", "c0"});
  rig.Ip(*client, {"route", "add", "default", "via", kHostIP});
  rig.Exec(*host, {"sysctl", "-qw", "net.ipv4.conf.hc.route_localnet=1"});
  return {client, host};
}

int ListenIn(const NetNs& ns, const std::string& ip, uint16_t port) {
  return ns.Call([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

}  // namespace nk::testnet
