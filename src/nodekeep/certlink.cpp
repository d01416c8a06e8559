#include "nodekeep/certlink.h"

#include "keypair/keypair.h"
#include "nodekeep/cachange.h"
#include "nodekeep/rotate.h"

namespace nk::nodekeep {

CertControllerLink::CertControllerLink(Agent& a)
    : dir_(a.containers),
      services_(a),
      certs_(a.clock),
      runLoop_(ControllerLinkEnv(a)),
      workload_(WorkloadCertsDeps{.csrs = *csrs_,
                                  .certs = certs_,
                                  .dir = dir_,
                                  .services = services_,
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
                                  .fullServerCertChain = a.config.FullServerCertChain}),
      roles_(a, [&a](const std::vector<ContainerMDPtr>& mds, EmitEventsFlag flag) {
        if (a.subsystems.security)
          a.subsystems.security->HandleContainerMDs({mds.begin(), mds.end()}, flag.value == 1);
      }),
      assigner_(AssignerDeps{.dir = dir_,
                             .certs = workload_,
                             .csrs = *csrs_,
                             .state = roles_,
                             .sendContainerEventsInfo =
                                 [&a](const safe::ContainerPtr& c) {
                                   if (a.parapetClient) a.parapetClient->SendContainerEventsInfo(c);
                                 },
                             .secEvents = a.secEvents,
                             .ignore = a.ignore,
                             .accessTier = a.config.AccessTier}),
      agent_(a),
      clock_(a.clock),
      forward_(a.config.ForwardMode) {}

void CertControllerLink::UseRSA() { keypair::SetUseRSA(true); }

void CertControllerLink::ReceiveCert(const common::CASignInfo& info) {
  workload_.ReceiveCert(info);
}

void CertControllerLink::Run(parapet::ParapetClient& client, parapet::StatusChan status) {
  runLoop_.Run(client, std::move(status));
}

void CertControllerLink::Rotate(CertRotator rotator) {
  RotationDeps d{
      .clock = clock_,
      .certs = certs_,
      .dir = dir_,
      .assignRoles = [this](const safe::ContainerPtr& c) { assigner_.AssignRoles(c, false); },
      .assignService =
          [this](const safe::ContainerPtr& c) { assigner_.AssignService(c, kEmitDisabled); },
      .sendVPNClientCSR = [this] { return workload_.sendVPNClientCSR(); },
      .sendVPNServerCSR = [this] { return workload_.sendVPNServerCSR(); },
      .forward = forward_};
  RotateCerts(rotator, d);
}

}  // namespace nk::nodekeep

namespace nk::nodekeep {

void CertControllerLink::ProcessCACert(const std::shared_ptr<common::CACertInfo>& info) {
  if (!agent_.containers) return;  // start-up makes the container map before the link runs
  CAChangeDeps d{agent_.proxy, *agent_.containers, *csrs_, certs_, workload_, assigner_, forward_};
  processCACertInfo(info, d);
}

}  // namespace nk::nodekeep
