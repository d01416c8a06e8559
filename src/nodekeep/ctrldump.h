#pragma once
// The control-state dump: every 30 s a snapshot of the agent's control state in
// "ctrl-nodekeep.log", for people diagnosing an agent (nothing reads it back).

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keypair/maps.h"
#include "log/log.h"
#include "log/setup.h"
#include "nodekeep/agent.h"
#include "nodekeep/seams.h"
#include "rusage/monitor.h"

namespace nk::nodekeep {

class CertControllerLink;
class AgentSecurityState;

using namespace std::chrono_literals;

// What the dump reads. A source left empty is a part of the agent that does not exist (yet), and
// its lines are left out, except the connection lines, which then read as never connected.
struct DumpSources {
  util::Clock* clock = &util::Clock::Real();
  util::Clock::Time loadTime{};
  pid_t pid = 0;
  std::string version;
  std::function<std::string()> kernelState;  // "CONNECTED" or "DISCONNECTED"
  // The client-side and server-side listener states, "OPEN" or "CLOSED".
  std::function<std::pair<std::string, std::string>()> listenerStates;
  std::shared_ptr<Interception> interception;
  std::shared_ptr<containers::NamespaceContainerMap> containers;
  // Writes the roles and returns the IDs of the containers holding one.
  std::function<std::vector<std::string>(log::Logger&)> dumpRoles;
  std::function<void(log::Logger&)> dumpPolicies;
  std::function<keypair::CertMap::Dump()> certs;
  std::function<util::Result<std::string>()> serviceHandling;
};

// How often the dump is written, on its sources' clock.
inline constexpr util::Duration kDumpPeriod = 30s;

// One snapshot into `out`: every line after the main log's "CTRLDUMPER time".
void WriteControlDump(log::Logger& out, const DumpSources& src, rusage::Monitor* monitor,
                      parapet::ParapetClient& client, const ProxyQueues& proxy);

class CtrlDump : public ControlDump {
 public:
  // Reads the agent's parts when the task starts (start-up has made them by then), with the
  // certificate side's certificates and the security state's policy attachments.
  CtrlDump(const Agent& a, std::shared_ptr<CertControllerLink> certs,
           std::shared_ptr<AgentSecurityState> security)
      : agent_(&a), certs_(std::move(certs)), security_(std::move(security)) {}
  explicit CtrlDump(DumpSources s) : src_(std::move(s)) {}
  void ctrlDumper(const ProxyQueues& proxy, parapet::ParapetClient& client) override;

 private:
  const Agent* agent_ = nullptr;
  const std::shared_ptr<CertControllerLink> certs_;
  const std::shared_ptr<AgentSecurityState> security_;
  DumpSources src_;
};

// The sources of the running agent.
DumpSources AgentDumpSources(const Agent& a, std::shared_ptr<CertControllerLink> certs,
                             std::shared_ptr<AgentSecurityState> security);

}  // namespace nk::nodekeep
