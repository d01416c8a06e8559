#pragma once
// The agent's interception service: the live and staging rule sets with their exceptions, the
// interception files and the registered services' lines, their watcher with the live replacement,
// the zombie breaker, and the proxied-connection map with its zone-1 tracker.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfg/config.h"
#include "common/service/registered.h"
#include "ct/ipsetmap.h"
#include "ct/tracker.h"
#include "nodekeep/agent.h"
#include "nodekeep/containers/map.h"
#include "nodekeep/intercept/intercept.h"
#include "nodekeep/intercept/replace.h"
#include "nodekeep/seams.h"
#include "nodekeep/security/tables.h"

namespace nk::nodekeep {

class RuleInterception : public Interception, public common::service::RebuildRequester {
 public:
  // `services` gives the registered services' own lines (none when null).
  explicit RuleInterception(const intercept::Settings& s, intercept::FileSettings f = {},
                            std::shared_ptr<intercept::ServiceSource> services = nullptr)
      : sets_(s, std::move(f), std::move(services)) {}

  std::vector<std::string> CurrentCIDRs() override { return Live().CurrentCIDRs(); }
  std::vector<std::string> CurrentExceptions() override { return Live().CurrentExceptions(); }
  util::Error SetupCIDRsExceptionsFromFiles() override {
    return sets_.SetupCIDRsExceptionsFromFiles();
  }
  bool DidReadFiles() override { return Live().GetDidReadFiles(); }
  std::string WatchedFile() override { return sets_.WatchedFile(); }
  util::Error AddException(const std::string& rule) override { return sets_.AddException(rule); }
  util::Error DeleteAllExceptions() override { return sets_.DeleteAllExceptions(); }
  void EnhanceNodekeepCIDRsExceptions() override { Live().EnhanceNodekeepCIDRsExceptions(); }
  void KillZombies() override { sets_.KillZombies(); }
  void WatchOptSorvel(const std::string& file) override { sets_.WatchOptSorvel(file); }
  // A registered service changed: rebuild the interception rules (never waits).
  void ScheduleUpdate() override { sets_.ScheduleUpdate(); }
  void InitializeIPSetMap() override { ipsetMap_->Initialize(); }
  void trackSorvelZone() override { ct::trackSorvelZone(ipsetMap_.get()); }
  // The proxied-connection map the proxy reads.
  const std::shared_ptr<ct::IPSetMap>& IPSetMap() const { return ipsetMap_; }

  intercept::CIDRMapInfo& Live() { return sets_.Live(); }
  intercept::CIDRMapInfo& Next() { return sets_.Next(); }
  intercept::RuleSets& Sets() { return sets_; }

 private:
  intercept::RuleSets sets_;
  const std::shared_ptr<ct::IPSetMap> ipsetMap_ =
      std::make_shared<ct::IPSetMap>(util::Clock::Real(), ipset::IPSet());
};

// Where the interception files are: "/secret" in kubelet mode, "/opt/sorvel" otherwise.
intercept::FileSettings InterceptFiles(const cfg::Config& config);

// The container directory, once start-up has made it (null before).
using HostDirectory = std::function<std::shared_ptr<containers::NamespaceContainerMap>()>;

// The registered services' interception lines, read from the agent's tables at each (re)build,
// and each side's outcome filed in the service-handling report.
class RegisteredServiceLines : public intercept::ServiceSource {
 public:
  using Tags = std::function<common::service::HostTags()>;
  // `tags` gives the host's tags (filled by start-up); `directory` the cluster name.
  RegisteredServiceLines(std::shared_ptr<security::Tables> tables, Tags tags,
                         HostDirectory directory)
      : tables_(std::move(tables)), tags_(std::move(tags)), directory_(std::move(directory)) {}

  std::vector<intercept::ServiceCIDRs> ServiceLines() override;
  void RecordHandling(const intercept::ServiceCIDRs& svc, const std::vector<std::string>* installed,
                      const std::string& reason) override;

 private:
  const std::shared_ptr<security::Tables> tables_;
  const Tags tags_;
  const HostDirectory directory_;
};

// Sends a container's record to the controller.
using ContainerReport = std::function<void(const safe::ContainerPtr&)>;

// The rule sets' settings from the configuration, with the tools at their default paths and, for
// "--dport P" lines, the host's addresses from the directory's host facts (the interface addresses
// alone without a directory). The labels of the agent's own container go to its record in the
// directory, and a changed record to `report`.
intercept::Settings InterceptSettings(const cfg::Config& config, HostDirectory directory = {},
                                      ContainerReport report = {});

// Where the interception's side files are. The agent places them from its settings
// (InterceptFiles); the firewall tools, the kernel's IPv4 settings and the connection tracking the
// zombie breaker reads are always the host's own.
struct InterceptPlacement {
  intercept::FileSettings files;
};

// The agent's interception service: its settings on the agent's clock, the agent's own container in
// the directory, reports to the controller and the registered services' lines from the agent's
// tables.
std::shared_ptr<RuleInterception> AgentInterception(Agent& agent, InterceptPlacement place);

}  // namespace nk::nodekeep
