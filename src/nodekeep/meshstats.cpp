#include "nodekeep/meshstats.h"

#include "istio/server/server.h"
#include "log/log.h"
#include "nodekeep/links/links.h"
#include "nodekeep/securitystate.h"
#include "promgen/promgen.h"
#include "proxy/events.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

// The service-graph generator of one Istio cycle: the Prometheus queries of src/promgen.
class PromGraph final : public l7stats::istioGenerater {
 public:
  explicit PromGraph(std::shared_ptr<promgen::promHandler> h) : h_(std::move(h)) {}
  util::Error Generate(const std::string& horizon, util::Duration period) override {
    return h_->Generate(horizon, period);
  }

 private:
  const std::shared_ptr<promgen::promHandler> h_;
};

}  // namespace

l7stats::StatsBatch ProxyHttpStats::ExportLinkStatsInfo() {
  l7stats::StatsBatch out;
  for (auto& r : m_->ExportLinkStatsInfo(clock_.Now()))
    out.push_back(std::make_shared<common::LinkStatsInfo>(std::move(r)));
  return out;
}

AgentMeshStats::AgentMeshStats(const Agent& agent, std::shared_ptr<AgentSecurityState> security)
    : agent_(agent),
      security_(std::move(security)),
      http_(std::make_shared<ProxyHttpStats>(agent.httpStats, agent.clock)),
      graph_([clock = &agent.clock](const l7stats::GeneratorArgs& a) {
        return std::make_shared<PromGraph>(std::make_shared<promgen::promHandler>(
            a.address, a.clusterName, a.nodes, a.links, a.linkStats, a.quit, *clock));
      }) {}

l7stats::Reporter::Env AgentMeshStats::ReporterEnv() {
  l7stats::Reporter::Env env;
  env.clock = &agent_.clock;
  env.links = &agent_.l7->links;
  env.sockets = &agent_.l7->sockets;
  env.http = http_.get();
  env.silenced = [links = agent_.linkMap](uint64_t id) { return links->Silenced(id); };
  env.send = [client = agent_.parapetClient](std::shared_ptr<common::LinkStatsInfo> r) {
    if (client) client->SendLinkStatsInfo(std::move(r));
  };
  env.period = agent_.config.EpochSeconds;
  env.sendZeros = agent_.config.SendZeros;
  return env;
}

void AgentMeshStats::stats() { l7stats::Reporter(ReporterEnv()).stats(); }

l7stats::IstioDataEnv AgentMeshStats::IstioEnv() {
  l7stats::IstioDataEnv env;
  env.clock = &agent_.clock;
  env.address = agent_.config.IstioAddr;
  env.clusterName = [&a = agent_] { return a.containers ? a.containers->ClusterName() : ""; };
  env.makeGenerator = graph_;
  env.startStats = [client = agent_.parapetClient](util::ChanPtr<l7stats::StatsBatch> q) {
    util::StartTask("istioStats", [client, q] {
      l7stats::istioStats(q, [client](std::shared_ptr<common::LinkStatsInfo> r) {
        if (client) client->SendLinkStatsInfo(std::move(r));
      });
    });
  };
  env.start = [](std::string name, std::function<void()> fn) {
    util::StartTask(std::move(name), std::move(fn));
  };
  return env;
}

void AgentMeshStats::istioData(IstioArgs args) {
  l7stats::istioData(IstioEnv(), args.containers, args.links, args.linkStats, args.reset);
}

istio::server::AuthEnv AgentMeshStats::AuthEnv(util::ChanPtr<SecEventPtr> secEvents) {
  istio::server::AuthEnv env;
  env.clusterName = [&a = agent_] { return a.containers ? a.containers->ClusterName() : ""; };
  // The tables live as long as the security state, which these references keep.
  env.attachments = std::shared_ptr<const proxy::AttachPolicyMapInfo>(
      security_, &security_->Intake().Attachments());
  env.policy = [security = security_, policies = &security_->Intake().Policies()](
                   const std::string& id) { return policies->Get(id).first; };
  env.rolesFromServiceAccount = [tables = agent_.securityTables](
                                    const std::string& account, bool lines,
                                    const std::function<bool()>& errorLine) {
    return tables->roles.RolesFromServiceAccount(account, lines, errorLine);
  };
  env.events = agent_.AccessEvents();
  env.eventChan = std::move(secEvents);
  env.clock = &agent_.clock;
  return env;
}

void AgentMeshStats::istioAuth(util::ChanPtr<SecEventPtr> secEvents) {
  istio::server::istioAuth(agent_.config.IstioAuthListen,
                           std::make_shared<istio::server::istioAuthCtrl>(AuthEnv(secEvents)));
}

}  // namespace nk::nodekeep
