#include "nodekeep/meshstats.h"

#include "nodekeep/links/links.h"

namespace nk::nodekeep {

l7stats::StatsBatch ProxyHttpStats::ExportLinkStatsInfo() {
  l7stats::StatsBatch out;
  for (auto& r : m_->ExportLinkStatsInfo(clock_.Now()))
    out.push_back(std::make_shared<common::LinkStatsInfo>(std::move(r)));
  return out;
}

AgentMeshStats::AgentMeshStats(const Agent& agent, std::shared_ptr<l7stats::HttpStatsExport> http)
    : agent_(agent),
      http_(http ? std::move(http)
                 : std::make_shared<ProxyHttpStats>(agent.httpStats, agent.clock)) {}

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

}  // namespace nk::nodekeep
