#pragma once
// A container map over scripted host facts (no dependence on this machine's addresses), the real
// /proc (or a tree the test writes) and a recording event sender.

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nodekeep/containers/map.h"
#include "util/clock.h"

namespace nk::nodekeep::containers::testing {

struct HostScript {
  std::mutex mu;
  std::string hostname = "node1";
  std::vector<std::string> ips = {"10.0.0.5", "192.168.1.9"};
  std::string err;  // non-empty: the collection fails
  int calls = 0;

  host::Info Get() {
    std::lock_guard lk(mu);
    calls++;
    host::Info i;
    if (!err.empty()) {
      i.err = util::Error(err);
      return i;
    }
    i.Host = {hostname, ips};
    return i;
  }
  std::vector<std::string> Filter(const std::vector<std::string>& in) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& a : in)
      if (std::find(ips.begin(), ips.end(), a) == ips.end()) out.push_back(a);
    return out;
  }
};

struct Sent {
  std::mutex mu;
  std::vector<std::string> ids;
  void Add(const ContainerPtr& c) {
    std::lock_guard lk(mu);
    ids.push_back(c->Copy().ContainerID);
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return ids.size();
  }
};

inline Tuple OwnTuple() { return TgidNamespaces(::getpid()).value; }

struct Fixture {
  Fixture() : procs(proc::ProcsOptions{&clock}) {
    if (auto err = procs.Start()) throw std::runtime_error(err.What());
    env.pid = ::getpid();
    env.initTuple = {1, 2, 3, 4};
    env.kernelMajor = 5;
    env.uts =
        "Sysname Linux, Nodename node1, Release 6.1.0, Version #1, Machine x86_64, "
        "Domainname (none)\n";
    env.version = "1.2.3";
    env.hostTags = {{"com.sorvelops.hosttag.team", "blue"},
                    {"com.sorvelops.hosttag.site_name", "paris"}};
    env.procs = &procs;
    env.clock = &clock;
    env.getHostInfo = [this] { return host.Get(); };
    env.filterIPs = [this](const std::vector<std::string>& v) { return host.Filter(v); };
    env.sendContainer = [this](const ContainerPtr& c) { sent.Add(c); };
  }

  // The map, made and initialised on first use (after the test has adjusted env).
  NamespaceContainerMap& Map() {
    if (!map) {
      map = std::make_unique<NamespaceContainerMap>(env);
      map->Initialize(added, removed);
    }
    return *map;
  }

  util::VirtualClock clock;
  HostScript host;
  Sent sent;
  proc::Procs procs;
  Env env;
  util::ChanPtr<bool> added = util::MakeChan<bool>(1), removed = util::MakeChan<bool>(1);
  std::unique_ptr<NamespaceContainerMap> map;
};

inline ContainerPtr Record(common::ContainerType type, const std::string& id,
                           std::vector<std::string> ips = {},
                           std::map<std::string, std::vector<common::PortBindingInfo>> ports = {}) {
  auto r = std::make_shared<common::ContainerEventsInfo>();
  r->ContainerID = id;
  r->ContainerName = id;
  r->ContainerIPs = std::move(ips);
  if (!ports.empty()) r->PortMap = std::move(ports);
  return safe::NewContainerEventsInfo(type, r);
}

}  // namespace nk::nodekeep::containers::testing
