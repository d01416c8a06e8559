#include "nodekeep/assembly.h"

#include "l7http/tokenroles.h"
#include "nodekeep/rolesservices.h"

namespace nk::nodekeep {

Placement AgentPlacement(const cfg::Config& config) {
  Placement p;
  p.intercept.files = InterceptFiles(config);
  p.kernel = std::make_shared<kernel::LibnlTransport>();
  return p;
}

Assembly AssembleAgent(Agent& agent, Placement place) {
  Assembly s;
  s.interception = AgentInterception(agent, std::move(place.intercept));
  s.controller = std::make_shared<CertControllerLink>(agent);
  auto rolesAndServices = std::make_shared<AgentRolesAndServices>(agent, s.controller);
  rolesAndServices->SetTokenRolesInvalidator(
      [cache = agent.tokenRoles] { cache->InvalidateAll(); });
  s.security =
      std::make_shared<AgentSecurityState>(agent, s.controller, std::move(rolesAndServices));
  s.topology = std::make_shared<AgentTopology>(agent, s.controller, std::move(place.kernel));
  s.webLogin = MakeWebLogin(agent, s.security->Intake().TrustScoreStore());
  s.proxy = std::make_shared<ProxyControlPlane>(
      agent,
      [certs = s.controller](const safe::ContainerPtr& c) {
        certs->Assignment().AssignServiceAndRoles(c);
      },
      s.security, s.interception->IPSetMap(), s.webLogin);
  s.mesh = std::make_shared<AgentMeshStats>(agent, s.security);
  s.dump = std::make_shared<CtrlDump>(agent, s.controller, s.security);

  agent.subsystems = {s.interception, s.security, s.topology, s.controller,
                      s.proxy,        s.mesh,     s.dump};
  agent.webLogin = s.webLogin;
  return s;
}

}  // namespace nk::nodekeep
