#pragma once
// The interception runs its firewall tools and writes its loopback-routing setting at fixed paths.
// Tests run their bodies on a thread of their own in a mount namespace where the test's tools
// (recording fakes, or the real tools for tests in a network namespace of their own) and setting
// file stand at those paths; the rest of the process and the machine see nothing of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ipset/ipset.h"
#include "ipt/ipt.h"
#include "nodekeep/intercept/intercept.h"
#include "testing/netns/mountns.h"

namespace nk::nodekeep::intercept {

struct FixedPaths {
  std::string iptables;       // with "-restore" beside it when that exists
  std::string ipset;          // empty: the one on the search path
  std::string routeLocalnet;  // empty: the kernel's own
};

// Runs f where the given tools and setting stand at the interception's paths. Where no mount
// namespace can be made (not root), the test is skipped and f does not run.
inline void AtFixedPaths(const FixedPaths& p, const std::function<void()>& f) {
  namespace fs = std::filesystem;
  std::vector<testnet::Bind> binds = {{p.iptables, ipt::kDefaultPath}};
  std::error_code ec;
  if (fs::exists(p.iptables + "-restore", ec)) {
    binds.push_back({p.iptables + "-restore", std::string(ipt::kDefaultPath) + "-restore"});
  }
  if (!p.ipset.empty()) {
    const std::string at = testnet::OnSearchPath(ipset::kDefaultPath);
    if (at.empty()) GTEST_SKIP() << "no ipset on the search path to stand in for";
    binds.push_back({p.ipset, at});
  }
  if (!p.routeLocalnet.empty()) binds.push_back({p.routeLocalnet, kRouteLocalnet});
  if (auto err = testnet::WithBinds(binds, f)) {
    // Skipped only where no mount namespace can be made at all (not root); a bind that fails
    // where one can is a fault of the test's set-up.
    if (testnet::WithBinds({}, [] {})) GTEST_SKIP() << err.What();
    ADD_FAILURE() << err.What();
  }
}

}  // namespace nk::nodekeep::intercept
