#pragma once
// The controller link's certificate side: the request and certificate maps, the container
// metadata and CA facts, and the workload-certificate code that takes the controller's signed
// answers, over the agent's container directory, and their renewal.

#include <memory>

#include "keypair/maps.h"
#include "nodekeep/agent.h"
#include "nodekeep/assign.h"
#include "nodekeep/certs.h"
#include "nodekeep/controllerloop.h"
#include "nodekeep/rolesservices.h"
#include "nodekeep/seams.h"

namespace nk::nodekeep {

class CertControllerLink : public ControllerLink {
 public:
  // `a` must outlive the link; its controller client is read when a request is sent.
  explicit CertControllerLink(Agent& a);

  std::shared_ptr<parapet::CSRManager> CSRs() override { return csrs_; }
  void UseRSA() override;
  void ReceiveCert(const common::CASignInfo& info) override;
  void Run(parapet::ParapetClient& client, parapet::StatusChan status) override;
  void Rotate(CertRotator rotator) override;
  // The controller's CA certificate (on the controller client's receiver task).
  void ProcessCACert(const std::shared_ptr<common::CACertInfo>& info);

  keypair::CSRMap& Requests() { return *csrs_; }
  keypair::CertMap& Certs() { return certs_; }
  ContainerDirectory& Directory() { return dir_; }
  WorkloadCerts& Workload() { return workload_; }
  Assigner& Assignment() { return assigner_; }

 private:
  MapDirectory dir_;
  AgentServiceCertSettings services_;
  std::shared_ptr<keypair::CSRMap> csrs_ = std::make_shared<keypair::CSRMap>();
  keypair::CertMap certs_;
  ControllerRunLoop runLoop_;  // the controller link's run loop
  WorkloadCerts workload_;
  AgentRoleAndServiceState roles_;
  Assigner assigner_;
  Agent& agent_;
  util::Clock& clock_;
  const bool forward_;
};

}  // namespace nk::nodekeep
