#include "nodekeep/controllerloop.h"

#include "bootstrap/handshake.h"
#include "host/host.h"
#include "k8s/k8s.h"
#include "log/log.h"

namespace nk::nodekeep {

void ControllerRunLoop::Run(parapet::ParapetClient& client, parapet::StatusChan status) {
  link_ = std::make_unique<parapet::ParapetLink>(client, env_);
  link_->Run(status);
}

parapet::LinkEnv ControllerLinkEnv(const Agent& agent) {
  const cfg::Config& config = agent.config;
  const std::string& dir = agent.dir;
  util::Clock& clock = agent.clock;
  parapet::LinkEnv env;
  env.clock = &clock;
  env.settings = {config.ParapetTimeout, config.SecureBootstrap, config.K8sKubelet};
  bootstrap::HandshakeSettings enrolment;
  enrolment.secureBootstrap = config.SecureBootstrap;
  enrolment.dir = dir;
  enrolment.oneTimeKey = config.OneTimeKey;
  env.bootstrapHandshake = [enrolment](parapet::Conn& conn) {
    return bootstrap::bootstrapHandshake(conn, enrolment);
  };
  auto h = std::make_shared<host::Host>(host::PublicIPSettings{config.PublicIPSource});
  env.hostFacts = [h] {
    host::Info info = h->GetInfo();
    return parapet::HostFacts{std::move(info.Host), std::move(info.PublicIP), info.err};
  };
  env.podIPs = [kubelet = agent.kubelet](
                   const std::string& prefix) -> util::Result<std::vector<std::string>> {
    auto list = kubelet->GetK8sPods();
    if (list.err) return {{}, list.err};
    return {k8s::PodsWithNamePrefix(list.value, prefix).second, {}};
  };
  return env;
}

}  // namespace nk::nodekeep
