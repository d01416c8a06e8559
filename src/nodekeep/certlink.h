#pragma once
// The controller link's certificate side: the request and certificate maps, the container
// metadata and CA facts, and the workload-certificate code that takes the controller's signed
// answers, over the agent's container directory, and their renewal.

#include <memory>

#include "keypair/maps.h"
#include "nodekeep/agent.h"
#include "nodekeep/assign.h"
#include "nodekeep/certs.h"
#include "nodekeep/seams.h"
#include "nodekeep/standins.h"

namespace nk::nodekeep {

// No registered service has custom certificate settings until the security state lands.
class NoServiceCertSettings : public ServiceCertSettings {
 public:
  std::optional<CustomTLSCert> CustomTLSCertOf(const std::string&) override { return std::nullopt; }
};

// No role table and no registered service until the security state has them: role assignment
// gives a container its client identity without roles, and service assignment finds no service.
// Container metadata goes to the agent's security state.
class NoRolesOrServices : public RoleAndServiceState {
 public:
  using MDHandler = std::function<void(const std::vector<ContainerMDPtr>&, EmitEventsFlag)>;
  explicit NoRolesOrServices(MDHandler mds = {}) : mds_(std::move(mds)) {}
  RoleMatches AddRoleMatches(const common::ContainerEventsInfo&) override { return {}; }
  util::Result<Spec> ContainerMatches(const std::string&) override {
    return {nullptr, util::Error("no registered services")};
  }
  void AddLabelsFromExtensions(const common::service::Info&, safe::Labels&) override {}
  void handleContainerMDs(const std::vector<ContainerMDPtr>& mds, EmitEventsFlag flag) override {
    if (mds_) mds_(mds, flag);
  }

 private:
  const MDHandler mds_;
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
  // The controller's CA certificate (on the controller client's receiver task).
  void ProcessCACert(const std::shared_ptr<common::CACertInfo>& info);

  keypair::CSRMap& Requests() { return *csrs_; }
  keypair::CertMap& Certs() { return certs_; }
  ContainerDirectory& Directory() { return dir_; }
  WorkloadCerts& Workload() { return workload_; }
  Assigner& Assignment() { return assigner_; }

 private:
  MapDirectory dir_;
  NoServiceCertSettings noServices_;
  std::shared_ptr<keypair::CSRMap> csrs_ = std::make_shared<keypair::CSRMap>();
  keypair::CertMap certs_;
  ControllerRunLoop runLoop_;  // the controller link's run loop
  WorkloadCerts workload_;
  NoRolesOrServices noRoles_;
  Assigner assigner_;
  Agent& agent_;
  util::Clock& clock_;
  const bool forward_;
};

}  // namespace nk::nodekeep
