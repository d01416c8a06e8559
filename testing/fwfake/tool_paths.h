#pragma once
// The agent runs its firewall tools at fixed places: iptables at ipt::kDefaultPath (its "-restore"
// beside it) and ipset where the search path finds it. A test puts its own tools there (recording
// fakes, or the real tools where the agent looks for them) for the calling thread and the threads
// and processes it starts while a ToolsAtAgentPaths lives; the rest of the process and the machine
// see nothing of it.

#include <filesystem>
#include <string>
#include <vector>

#include "ipset/ipset.h"
#include "ipt/ipt.h"
#include "testing/netns/mountns.h"

namespace nk::testfw {

class ToolsAtAgentPaths {
 public:
  // An empty path leaves that tool as it is.
  ToolsAtAgentPaths(const std::string& iptables, const std::string& ipset)
      : here_(Binds(iptables, ipset)) {}

  // Why the tools do not stand there ("" when they do).
  std::string Problem() const { return here_.err() ? here_.err().What() : std::string(); }
  // The test is skipped only where no mount namespace can be made at all (not root); a bind that
  // fails where one can is a fault of the test's set-up.
  bool Skip() const {
    return here_.err() && bool(testnet::WithBinds({}, [] {}));
  }

 private:
  static std::vector<testnet::Bind> Binds(const std::string& iptables, const std::string& ipset) {
    std::vector<testnet::Bind> binds;
    std::error_code ec;
    if (!iptables.empty()) {
      binds.push_back({iptables, ipt::kDefaultPath});
      if (std::filesystem::exists(iptables + "-restore", ec))
        binds.push_back({iptables + "-restore", std::string(ipt::kDefaultPath) + "-restore"});
    }
    if (!ipset.empty()) binds.push_back({ipset, testnet::OnSearchPath(ipset::kDefaultPath)});
    return binds;
  }
  testnet::BindsHere here_;
};

}  // namespace nk::testfw
