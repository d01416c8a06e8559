#pragma once
// The agent's security state: the controller's security messages through the intake
// (security/intake.h) over the agent's container directory, the proxy's queues and the
// certificate code; the role table, registered services, services file and service-handling
// report come from `rest`.

#include <map>
#include <memory>
#include <string>

#include "nodekeep/agent.h"
#include "nodekeep/seams.h"
#include "nodekeep/security/intake.h"

namespace nk::nodekeep {

class CertControllerLink;

// What of the security state is applied elsewhere: roles, registered services, the services file
// and the service-handling report.
class SecurityRest : public security::RolesAndServices {
 public:
  virtual util::Error LoadServicesFile(const std::string& file,
                                       const std::map<std::string, std::string>& hostTags) = 0;
  virtual void serviceHandlingReporter(parapet::ParapetClient& client) = 0;
};

class AgentSecurityState : public SecurityState {
 public:
  // `a` must outlive this object; the agent's container directory and queues are read
  // when a message arrives, and the certificate side takes CA certificates, binds container
  // metadata and assigns roles.
  AgentSecurityState(const Agent& a, std::shared_ptr<CertControllerLink> certs,
                     std::shared_ptr<SecurityRest> rest);

  util::Error LoadServicesFile(const std::string& file,
                               const std::map<std::string, std::string>& hostTags) override;
  void HandleContainerMDs(const std::vector<common::Ref<common::ContainerMDInfo>>& mds,
                          bool events) override;
  void HandleSecurityMessageInfo(const common::SecurityMessageInfo& msg,
                                 const parapet::StatusChan& status) override;
  void SetAllPoliciesToPermissive() override;
  void serviceHandlingReporter(parapet::ParapetClient& client) override;

  security::SecurityIntake& Intake() { return intake_; }

 private:
  class AgentDirectory : public security::Directory {
   public:
    explicit AgentDirectory(const Agent& a) : a_(a) {}
    safe::ContainerPtr ContainerByID(const std::string& id) override;
    std::vector<std::string> ContainerIDsByServiceID(const std::string& serviceID) override;

   private:
    const Agent& a_;
  };

  const Agent& a_;
  const std::shared_ptr<CertControllerLink> certs_;
  std::shared_ptr<SecurityRest> rest_;
  AgentDirectory dir_;
  security::SecurityIntake intake_;
};

}  // namespace nk::nodekeep
