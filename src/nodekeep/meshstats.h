#pragma once
// The L7 statistics and the Istio mode in the agent: the kernel intake's reports go to the
// agent's socket and link statistics, and the reporter task sends them to the controller every
// `period`; in Istio mode the service-graph tasks and the mesh adapter's authorization server.

#include <memory>

#include "istio/server/authctrl.h"
#include "l7http/stats.h"
#include "nodekeep/agent.h"
#include "nodekeep/kernel/intake.h"
#include "nodekeep/l7stats/istio.h"
#include "nodekeep/l7stats/reporter.h"
#include "nodekeep/seams.h"
#include "nodekeep/securitystate.h"

namespace nk::nodekeep {

// The kernel intake's statistics seam on the agent's maps.
class KernelL7Stats final : public kernel::LinkStats {
 public:
  explicit KernelL7Stats(l7stats::Statistics& s) : s_(s) {}
  void AddRequest(const common::KernelLinkDetails& d) override {
    s_.sockets.AddRequest(&d, &s_.links);
  }
  void AddResponse(const common::KernelLinkDetails& d) override {
    s_.sockets.AddResponse(&d, &s_.links);
  }

 private:
  l7stats::Statistics& s_;
};

// The proxy's HTTP request statistics as the reporter exports them, on the agent's clock.
class ProxyHttpStats final : public l7stats::HttpStatsExport {
 public:
  ProxyHttpStats(std::shared_ptr<l7http::L7HttpStatsMap> m, util::Clock& clock)
      : m_(std::move(m)), clock_(clock) {}
  l7stats::StatsBatch ExportLinkStatsInfo() override;
  void NewEpoch() override { m_->NewEpoch(clock_.Now()); }
  void ClearExportCache() override { m_->ClearExportCache(); }

 private:
  const std::shared_ptr<l7http::L7HttpStatsMap> m_;
  util::Clock& clock_;
};

class AgentMeshStats : public MeshStats {
 public:
  // security: the policy attachments and policies the Istio authorization server reads. The HTTP
  // statistics exported are the proxy's (ProxyHttpStats); each Istio cycle's service graph comes
  // from the Prometheus queries of src/promgen.
  AgentMeshStats(const Agent& agent, std::shared_ptr<AgentSecurityState> security);
  void stats() override;
  void istioData(IstioArgs args) override;
  void istioAuth(util::ChanPtr<SecEventPtr> secEvents) override;
  // What the reporter task runs on (the controller client must exist by then).
  l7stats::Reporter::Env ReporterEnv();
  // What the Istio tasks run on.
  l7stats::IstioDataEnv IstioEnv();
  istio::server::AuthEnv AuthEnv(util::ChanPtr<SecEventPtr> secEvents);

 private:
  const Agent& agent_;
  const std::shared_ptr<AgentSecurityState> security_;
  const std::shared_ptr<l7stats::HttpStatsExport> http_;
  const l7stats::GeneratorFactory graph_;
};

}  // namespace nk::nodekeep
