#include "nodekeep/certlink.h"

#include "keypair/keypair.h"
#include "nodekeep/containers/pseudo.h"
#include "nodekeep/proxyhandoff.h"

namespace nk::nodekeep {

safe::ContainerPtr AgentContainerDirectory::ContainerByID(const std::string& id) {
  return a_.containers ? a_.containers->ContainerByID(id) : nullptr;
}

std::vector<std::string> AgentContainerDirectory::IPsForProxy(const safe::ContainerPtr& c) {
  if (!a_.containers || !c) return {};
  return containers::IPsForProxy(*a_.containers, c);
}

std::string AgentContainerDirectory::NodekeepContainerID() {
  return a_.containers ? a_.containers->NodekeepContainerID() : "";
}

bool AgentContainerDirectory::NetEqualsHost(const safe::ContainerPtr& c) {
  return a_.containers && c && a_.containers->NetEqualsHost(IDAndName(c).first);
}

util::Result<bool> AgentContainerDirectory::AddLabels(const safe::ContainerPtr& c,
                                                      const safe::Labels& labels) {
  if (!a_.containers || !c) return {false, util::Error("no container directory")};
  return a_.containers->AddLabels(IDAndName(c).first, labels);
}

bool AgentContainerDirectory::DockerConnected() {
  return a_.containers && a_.containers->DockerClient() != nullptr;
}

std::vector<std::string> AgentContainerDirectory::HostPortBindings(const safe::ContainerPtr& c) {
  if (!a_.containers || !c) return {};
  return a_.containers->HostPortBindings(IDAndName(c).first);
}

CertControllerLink::CertControllerLink(Agent& a)
    : dir_(a),
      workload_(WorkloadCertsDeps{.csrs = *csrs_,
                                  .certs = certs_,
                                  .mds = mds_,
                                  .dir = dir_,
                                  .services = noServices_,
                                  .proxy = a.proxy,
                                  .sendCASignInfo =
                                      [&a](std::shared_ptr<common::CASignInfo> info) {
                                        if (a.parapetClient)
                                          a.parapetClient->SendCASignInfo(std::move(info));
                                      },
                                  .hostname = [&a]() -> util::Result<std::string> {
                                    if (a.hostname.empty())
                                      return {"", util::Error("host name not known")};
                                    return {a.hostname, {}};
                                  },
                                  .fullServerCertChain = a.config.FullServerCertChain}) {}

void CertControllerLink::UseRSA() { keypair::SetUseRSA(true); }

void CertControllerLink::ReceiveCert(const common::CASignInfo& info) {
  workload_.ReceiveCert(info);
}

void CertControllerLink::Run(parapet::ParapetClient& client, parapet::StatusChan status) {
  runLoop_.Run(client, std::move(status));
}

void CertControllerLink::Rotate(CertRotator rotator) { runLoop_.Rotate(rotator); }

}  // namespace nk::nodekeep
