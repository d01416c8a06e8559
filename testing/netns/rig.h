#pragma once
// The network-namespace rig of the proxy tests: hosts that run a proxy on 127.0.0.1:9999 behind
// the redirections the interception rules make, and client namespaces behind them, joined by veth
// pairs. Each set-up step keeps the first failure instead of stopping, so a suite builds the whole
// rig once and its tests check Error() before they use it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/netns/netns.h"

namespace nk::testnet {

// The proxy's listener as the interception rules redirect to it.
inline constexpr const char* kProxyAddr = "127.0.0.1:9999";

class Rig {
 public:
  // A new namespace, kept until the rig goes; null when it cannot be made.
  NetNs* Add();

  // A veth pair from `a` (device `aDev`) to `b` (device `bDev`), each end given its address
  // ("ip/len", none when empty) and brought up.
  void Join(const NetNs& a, const std::string& aDev, const std::string& aAddr, const NetNs& b,
            const std::string& bDev, const std::string& bAddr);
  // "ip -n <ns> <args...>".
  void Ip(const NetNs& ns, std::vector<std::string> args);
  // argv run inside the namespace ("ip netns exec").
  void Exec(const NetNs& ns, std::vector<std::string> argv);
  // An address of its own (a /32) on the namespace's loopback: a service or a local container.
  void LoopbackAddress(const NetNs& ns, const std::string& ip);
  // One iptables rule, its words separated by single spaces ("-t nat -A PREROUTING ...").
  void Iptables(const NetNs& ns, const std::string& rule);
  // What the interception rules do for one service address or network: TCP connections to
  // dst:port (arriving on `dev`, or on any device when empty) go to the proxy. Route_localnet
  // must be on for the devices they arrive on (ClientAndHost sets it on the host's end).
  void Redirect(const NetNs& ns, const std::string& dst, uint16_t port,
                const std::string& dev = {});
  // The proxy's own connections to backends (marked 0x40000000) and the answers to them kept in
  // conntrack zone 1, and the answers given the mark back so that the policy routing delivers
  // them to the transparent socket. With `unmarkOwn` the proxy's own packets then lose the mark,
  // so that they are routed as usual (a host whose proxy also dials other hosts).
  void ProxyZoneRules(const NetNs& ns, bool unmarkOwn = false);

  // The first failure of a step; empty when every step succeeded.
  const std::string& Error() const { return err_; }

 private:
  void Keep(const util::Error& err);

  std::vector<std::unique_ptr<NetNs>> ns_;
  std::string err_;
};

// The shape most proxy tests use: a client namespace behind a veth pair (device "c0", holding
// `clientIPs` in 10.77.1.0/24, default route to the host) to a host namespace (device "hc",
// 10.77.1.1/24, route_localnet on) that holds `serviceIPs` on its loopback. With `bridged`, "hc"
// is a bridge with the veth's host end as its port, as a container network is: the clients are
// then inside a network of the host's own. Both null when the namespaces cannot be made.
inline constexpr const char* kHostIP = "10.77.1.1";
struct ClientHost {
  NetNs* client = nullptr;
  NetNs* host = nullptr;
};
ClientHost ClientAndHost(Rig& rig, const std::vector<std::string>& clientIPs,
                         const std::vector<std::string>& serviceIPs, bool bridged = false);

// A listening TCP socket on ip:port inside the namespace (SO_REUSEADDR, backlog 64); -1 when it
// cannot be bound.
int ListenIn(const NetNs& ns, const std::string& ip, uint16_t port);

}  // namespace nk::testnet
