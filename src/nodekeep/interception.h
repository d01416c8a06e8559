#pragma once
// The agent's interception service: the live and staging rule sets with their exceptions. The side
// files, their watcher, the zombie breaker and the conntrack-fed parts are still the stand-in's.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfg/config.h"
#include "nodekeep/containers/map.h"
#include "nodekeep/intercept/intercept.h"
#include "nodekeep/standins.h"

namespace nk::nodekeep {

class RuleInterception : public StandInInterception {
 public:
  explicit RuleInterception(const intercept::Settings& s)
      : live_(intercept::NewLiveSet(s)), next_(intercept::NewStagingSet(s)) {}

  std::vector<std::string> CurrentCIDRs() override { return live_->CurrentCIDRs(); }
  std::vector<std::string> CurrentExceptions() override { return live_->CurrentExceptions(); }
  util::Error AddException(const std::string& rule) override { return live_->AddException(rule); }
  util::Error DeleteAllExceptions() override { return live_->DeleteAllExceptions(); }
  void EnhanceNodekeepCIDRsExceptions() override { live_->EnhanceNodekeepCIDRsExceptions(); }

  intercept::CIDRMapInfo& Live() { return *live_; }
  intercept::CIDRMapInfo& Next() { return *next_; }

 private:
  const std::unique_ptr<intercept::CIDRMapInfo> live_;  // "global CIDR map"
  const std::unique_ptr<intercept::CIDRMapInfo> next_;  // "next global CIDR map"
};

// The container directory, once start-up has made it (null before).
using HostDirectory = std::function<std::shared_ptr<containers::NamespaceContainerMap>()>;

// The rule sets' settings from the configuration, with the tools at their default paths and, for
// "--dport P" lines, the host's addresses from the directory's host facts (the interface addresses
// alone without a directory).
intercept::Settings InterceptSettings(const cfg::Config& config, HostDirectory directory = {});

}  // namespace nk::nodekeep
