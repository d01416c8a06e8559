#pragma once
// The host's own interfaces and addresses: what GetInfo reports to the controller, and the
// per-connection questions (is this a host address, is it on this host or behind its bridges)
// answered from memory.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/records.h"
#include "ipdetect/publicip.h"
#include "util/error.h"

namespace nk::host {

// An IPv4 address with its network mask.
struct IPNet {
  std::array<uint8_t, 4> IP{};
  std::array<uint8_t, 4> Mask{};
  // "10.0.0.5/24"; a mask that is no prefix is written in hexadecimal ("10.0.0.5/ff00ff00").
  std::string String() const;
  bool Contains(const std::array<uint8_t, 4>& ip) const;
  bool operator==(const IPNet&) const = default;
};

// A network link as route netlink lists it: "device" is the type of a link without a kind.
struct Link {
  int Index = 0;
  std::string Name;
  std::string Type;
};

// The host's links and their IPv4 addresses; not changed after GetInterfaces returns.
struct InterfaceMap {
  std::vector<std::pair<Link, std::vector<IPNet>>> data;  // in listing order
  std::set<std::string> deviceIPs;
  std::vector<std::string> bridges;

  const std::vector<std::string>& Bridges() const { return bridges; }
  // True for an address of a link, or one inside the network of an address of a bridge.
  bool LocalAddress(std::string_view ip) const;
};

// Lists every link and its IPv4 addresses. Failures are logged and give a smaller map.
InterfaceMap GetInterfaces();

// What GetInfo finds.
struct Info {
  common::HostInfo Host;        // host name; IPv4 addresses, then the public address when known
  std::string PublicIP;         // empty when unknown
  std::vector<IPNet> Networks;  // each interface address with its mask
  InterfaceMap Interfaces;
  util::Error err;
};

// Where and whether the public address is asked for: `Source` is the `public_ip_source` setting.
struct PublicIPSettings {
  std::string Source = "default";
};

// The host's address facts. The set of interface addresses is replaced whole by each GetInfo;
// the other calls read it and may run in any task.
class Host {
 public:
  explicit Host(PublicIPSettings settings) : settings_(std::move(settings)) {}

  // Host name, interface addresses and networks, interface map and public address; rebuilds the
  // set of host addresses. The public address is not part of that set.
  Info GetInfo();

  // True when the text is an interface address of the last GetInfo (false before the first).
  bool HostIP(std::string_view ip) const;
  // Every address of the set, in no fixed order; empty before the first GetInfo.
  std::vector<std::string> HostIPList() const;
  // The entries that are not host addresses, in their order.
  std::vector<std::string> FilterIPs(const std::vector<std::string>& ips) const;

 private:
  const PublicIPSettings settings_;
  mutable std::shared_mutex mu_;
  std::optional<std::unordered_set<std::string>> hostIPSet_;  // guarded by mu_
};

}  // namespace nk::host
