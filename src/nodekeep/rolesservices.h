#pragma once
// The agent's roles and registered services: role and registered-service messages applied to the
// agent's tables, container directory, certificates and proxy; the services file; the
// service-handling reporter; and what the certificate side and the topology ask of them.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "nodekeep/agent.h"
#include "nodekeep/assign.h"
#include "nodekeep/certs.h"
#include "nodekeep/security/roles.h"
#include "nodekeep/security/services.h"
#include "nodekeep/securitystate.h"
#include "proxy/security.h"

namespace nk::nodekeep {

class CertControllerLink;

// The service-handling report is sent this often when it changed.
inline constexpr std::chrono::seconds kServiceHandlingPeriod{37};

class AgentRolesAndServices : public SecurityRest {
 public:
  // `a` must outlive this object; the agent's container directory is read per call.
  AgentRolesAndServices(const Agent& a, std::shared_ptr<CertControllerLink> link)
      : a_(a), link_(std::move(link)) {}

  util::Error ProcessSecurityRole(const secpolicy::Rec<common::SecurityRoleInfo>& r,
                                  bool csrs) override;
  void EndTransactionRoles(
      const std::vector<secpolicy::Rec<common::SecurityRoleInfo>>& staged) override;
  util::Error ProcessSecurityRegisteredService(
      const secpolicy::Rec<common::RegisteredServiceInfo>& r) override;
  void EndTransactionRegisteredServicesMap(
      const std::vector<secpolicy::Rec<common::RegisteredServiceInfo>>& staged) override;
  void DeleteRole(const std::string& roleID) override;
  void DeleteRegisteredService(const std::string& serviceID) override;
  util::Error LoadServicesFile(const std::string& file,
                               const std::map<std::string, std::string>& hostTags) override;
  void serviceHandlingReporter(parapet::ParapetClient& client) override;

  // The token-roles cache of the HTTP access control, emptied when a role changes.
  void SetTokenRolesInvalidator(std::function<void()> f) { invalidateTokenRoles_ = std::move(f); }

 private:
  security::RoleProcessor Roles() const;
  security::ServiceProcessor Services() const;

  const Agent& a_;
  const std::shared_ptr<CertControllerLink> link_;
  std::function<void()> invalidateTokenRoles_;
};

// The processors on the agent's objects and the controller link's certificate side. Without a
// link the service processor only matches (what assignment asks of it); it assigns nothing.
security::RoleProcessor AgentRoleProcessor(const Agent& a, CertControllerLink& link,
                                           std::function<void()> invalidate = {});
security::ServiceProcessor AgentServiceProcessor(const Agent& a, CertControllerLink* link);

// Asks the agent's interception to rebuild its rules.
void RequestRuleRebuild(const Agent& a);

// What assignment needs of the roles and registered services.
class AgentRoleAndServiceState : public RoleAndServiceState {
 public:
  using MDHandler = std::function<void(const std::vector<ContainerMDPtr>&, EmitEventsFlag)>;
  AgentRoleAndServiceState(const Agent& a, MDHandler mds) : a_(a), mds_(std::move(mds)) {}
  RoleMatches AddRoleMatches(const common::ContainerEventsInfo& reported) override;
  util::Result<Spec> ContainerMatches(const std::string& containerID) override;
  void AddLabelsFromExtensions(const common::service::Info& spec, safe::Labels& labels) override;
  void handleContainerMDs(const std::vector<ContainerMDPtr>& mds, EmitEventsFlag flag) override {
    if (mds_) mds_(mds, flag);
  }

 private:
  const Agent& a_;
  const MDHandler mds_;
};

// The custom certificate settings of the registered services.
class AgentServiceCertSettings : public ServiceCertSettings {
 public:
  explicit AgentServiceCertSettings(const Agent& a) : a_(a) {}
  std::optional<CustomTLSCert> CustomTLSCertOf(const std::string& serviceID) override;

 private:
  const Agent& a_;
};

// The registered services held as server, as the proxy's server side reads them: the services
// whose frontend matches a server address and one service with its OpenID Connect client by ID,
// in the proxy's own form of a specification (made once per filed specification, which is never
// modified) and of a client (without its secret).
class AgentServiceInfoer : public proxy::ServiceInfoer {
 public:
  // `attachments`: the policy attachments of the registered services.
  AgentServiceInfoer(std::shared_ptr<security::Tables> tables,
                     std::shared_ptr<const security::AttachPolicyMapInfo> attachments)
      : tables_(std::move(tables)), attachments_(std::move(attachments)) {}
  std::vector<proxy::ServiceSpecPtr> CandidateServiceInfo(const std::string& serverAddr) override;
  SvcOIDC GetSvcOIDC(const std::string& serviceID) override;
  std::vector<std::string> CandidateServiceIDs(const std::string& serverAddr) override;
  // Computed again only after the registered services or the attachments changed.
  bool AnyEnforcing() override;
  // The proxy's form of one specification.
  static proxy::ServiceSpecPtr ForProxy(const common::service::Info& spec);

 private:
  proxy::ServiceSpecPtr Cached(const common::service::InfoPtr& spec);

  const std::shared_ptr<security::Tables> tables_;
  const std::shared_ptr<const security::AttachPolicyMapInfo> attachments_;
  // The last answer of AnyEnforcing and the change counts of the two tables it was read at.
  struct Enforcing {
    bool known = false, any = false;
    uint64_t services = 0, attachments = 0;
  };
  std::mutex enforcingMu_;
  Enforcing enforcing_;  // guarded by enforcingMu_
  std::mutex mu_;
  // Keyed by the filed specification; the weak reference tells when it was replaced.
  std::map<const common::service::Info*,
           std::pair<std::weak_ptr<const common::service::Info>, proxy::ServiceSpecPtr>>
      cache_;
};

}  // namespace nk::nodekeep
