#include "nodekeep/securitystate.h"

#include "nodekeep/certlink.h"

namespace nk::nodekeep {
safe::ContainerPtr AgentSecurityState::AgentDirectory::ContainerByID(const std::string& id) {
  return a_.containers ? a_.containers->ContainerByID(id) : nullptr;
}

std::vector<std::string> AgentSecurityState::AgentDirectory::ContainerIDsByServiceID(
    const std::string& serviceID) {
  return a_.containers ? a_.containers->ContainerIDsByServiceID(serviceID)
                       : std::vector<std::string>{};
}

AgentSecurityState::AgentSecurityState(const Agent& a, std::shared_ptr<CertControllerLink> certs,
                                       std::shared_ptr<SecurityRest> rest)
    : a_(a),
      certs_(std::move(certs)),
      rest_(std::move(rest)),
      dir_(a),
      intake_(security::Env{
          .proxy = &a.proxy,
          .secEvents = a.secEvents,
          .dir = &dir_,
          .rolesAndServices = rest_.get(),
          .processCACertInfo =
              [certs = certs_.get()](std::shared_ptr<common::CACertInfo> info) {
                certs->ProcessCACert(info);
              },
          .bindContainerMDs =
              [certs = certs_.get()](const std::vector<security::ContainerMDPtr>& mds) {
                std::vector<std::pair<std::string, std::string>> out;
                containers::NamespaceContainerMap::BoundMDs bound =
                    certs->Workload().BindServiceCerts(mds);
                for (size_t i = 0; i < bound.containerIDs.size(); i++)
                  out.emplace_back(bound.containerIDs[i], bound.serviceIDs[i]);
                return out;
              },
          .assignRoles =
              [certs = certs_.get()](const safe::ContainerPtr& c) {
                certs->Assignment().AssignRoles(c, true);
              }}) {}

util::Error AgentSecurityState::LoadServicesFile(
    const std::string& file, const std::map<std::string, std::string>& hostTags) {
  return rest_->LoadServicesFile(file, hostTags);
}

void AgentSecurityState::HandleContainerMDs(
    const std::vector<common::Ref<common::ContainerMDInfo>>& mds, bool events) {
  std::vector<security::ContainerMDPtr> list(mds.begin(), mds.end());
  intake_.handleContainerMDs(list, events);
}

void AgentSecurityState::HandleSecurityMessageInfo(const common::SecurityMessageInfo& msg,
                                                   const parapet::StatusChan& status) {
  intake_.handleSecurityMessageInfo(&msg, status);
}

void AgentSecurityState::SetAllPoliciesToPermissive() { intake_.SetAllPoliciesToPermissive(); }

void AgentSecurityState::serviceHandlingReporter(parapet::ParapetClient& client) {
  rest_->serviceHandlingReporter(client);
}

}  // namespace nk::nodekeep
