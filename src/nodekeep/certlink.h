#pragma once
// The controller link's certificate side: the request and certificate maps, the container
// metadata and CA facts, and the workload-certificate code that takes the controller's signed
// answers, over the agent's container directory. The link's run loop and rotation are still
// stand-ins.

#include <memory>

#include "keypair/maps.h"
#include "nodekeep/agent.h"
#include "nodekeep/certs.h"
#include "nodekeep/seams.h"
#include "nodekeep/standins.h"

namespace nk::nodekeep {

// No registered service has custom certificate settings until the security state lands.
class NoServiceCertSettings : public ServiceCertSettings {
 public:
  std::optional<CustomTLSCert> CustomTLSCertOf(const std::string&) override { return std::nullopt; }
};

class CertControllerLink : public ControllerLink {
 public:
  // `a` must outlive the link; its controller client is read when a request is sent.
  explicit CertControllerLink(Agent& a);

  std::shared_ptr<parapet::CSRManager> CSRs() override { return csrs_; }
  void UseRSA() override;
  void ReceiveCert(const common::CASignInfo& info) override;
  void Run(parapet::ParapetClient& client, parapet::StatusChan status) override;
  void Rotate(CertRotator rotator) override;

  keypair::CSRMap& Requests() { return *csrs_; }
  keypair::CertMap& Certs() { return certs_; }
  ContainerDirectory& Directory() { return dir_; }
  WorkloadCerts& Workload() { return workload_; }

 private:
  MapDirectory dir_;
  NoServiceCertSettings noServices_;
  std::shared_ptr<keypair::CSRMap> csrs_ = std::make_shared<keypair::CSRMap>();
  keypair::CertMap certs_;
  StandInControllerLink runLoop_;  // the controller link's run loop
  WorkloadCerts workload_;
};

}  // namespace nk::nodekeep
