#include "nodekeep/certlink.h"

#include "keypair/keypair.h"

namespace nk::nodekeep {

CertControllerLink::CertControllerLink(Agent& a)
    : dir_(a.containers),
      runLoop_(ControllerLinkEnv(a.config, a.dir, a.clock)),
      workload_(WorkloadCertsDeps{.csrs = *csrs_,
                                  .certs = certs_,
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
