#pragma once
// The security state the controller pushes: its security messages applied at once, or staged
// between "BEGIN" and "END" and applied together at the end, in a fixed order with the deletes
// last; the live policy table, the attachment table and the trust-score store they fill; the
// fail-open switch; and container metadata, which binds containers to services and so brings
// their attachments into force.
//
// Messages are applied one at a time on the controller link's receiving task; the transaction
// state is used only there. The tables take their own locks.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/records.h"
#include "nodekeep/security/attach.h"
#include "proxy/bridge.h"
#include "safe/container.h"
#include "secpolicy/tables.h"
#include "tsm/tsm.h"
#include "util/chan.h"

namespace nk::nodekeep::security {

using ContainerMDPtr = std::shared_ptr<common::ContainerMDInfo>;
using StatusChan = util::ChanPtr<std::string>;

// What the intake needs of the container directory.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual safe::ContainerPtr ContainerByID(const std::string& id) = 0;
  virtual std::vector<std::string> ContainerIDsByServiceID(const std::string& serviceID) = 0;
};

// Roles and registered services: applied by the role table and the registered-service code.
class RolesAndServices {
 public:
  virtual ~RolesAndServices() = default;
  // One role; with `csrs`, client certificate requests follow the role's containers.
  virtual util::Error ProcessSecurityRole(const secpolicy::Rec<common::SecurityRoleInfo>& r,
                                          bool csrs) = 0;
  // The roles of a transaction: they replace every role definition.
  virtual void EndTransactionRoles(
      const std::vector<secpolicy::Rec<common::SecurityRoleInfo>>& staged) = 0;
  virtual util::Error ProcessSecurityRegisteredService(
      const secpolicy::Rec<common::RegisteredServiceInfo>& r) = 0;
  // The registered services of a transaction: they add and replace, never remove.
  virtual void EndTransactionRegisteredServicesMap(
      const std::vector<secpolicy::Rec<common::RegisteredServiceInfo>>& staged) = 0;
  virtual void DeleteRole(const std::string& roleID) = 0;
  virtual void DeleteRegisteredService(const std::string& serviceID) = 0;
};

struct Env {
  const proxy::ProxyQueues* proxy = nullptr;
  util::ChanPtr<proxy::SecEventPtr> secEvents;
  Directory* dir = nullptr;
  RolesAndServices* rolesAndServices = nullptr;
  // The controller's CA certificate, applied at once (also inside a transaction).
  std::function<void(std::shared_ptr<common::CACertInfo>)> processCACertInfo;
  // Binds the metadata entries and files a server certificate request for each container newly
  // bound; returns the (container ID, service ID) of those.
  std::function<std::vector<std::pair<std::string, std::string>>(
      const std::vector<ContainerMDPtr>&)>
      bindContainerMDs;
  // Assigns the container's roles, with events.
  std::function<void(const safe::ContainerPtr&)> assignRoles;
};

class SecurityIntake {
 public:
  explicit SecurityIntake(Env env) : env_(std::move(env)) {}

  // Applies or stages one message; "END" puts "SecurityEndTransaction" on `status`, waiting until
  // it is taken. Messages are handled one at a time, whichever task hands them in.
  void handleSecurityMessageInfo(const common::SecurityMessageInfo* msg, const StatusChan& status);

  // Applies a staged transaction; nothing without one.
  void processEndTransaction(secpolicy::SecurityPtrInfo* staged);
  void processSecurityDelete(const secpolicy::Rec<common::SecurityDeleteMessageInfo>& d);

  void processSecurityPolicy(const secpolicy::Rec<common::SecurityPoliciesInfo>& p);
  void processSecurityAttachPolicy(const secpolicy::Rec<common::SecurityAttachPolicyInfo>& a);
  void EndTransactionPolicyMap(const std::vector<secpolicy::Rec<common::SecurityPoliciesInfo>>& s);
  void EndTransactionAttachPolicyMap(
      const std::vector<secpolicy::Rec<common::SecurityAttachPolicyInfo>>& s);

  // Every enforcing attachment becomes permissive (the controller has been out of reach).
  void SetAllPoliciesToPermissive();
  // Container metadata; with `events`, the attachments of newly bound containers are reported.
  void handleContainerMDs(const std::vector<ContainerMDPtr>& mds, bool events);

  secpolicy::PolicyMapInfo& Policies() { return policies_; }
  AttachPolicyMapInfo& Attachments() { return attachments_; }
  tsm::TrustScoreMap& TrustScores() { return *trustScores_; }
  const std::shared_ptr<tsm::TrustScoreMap>& TrustScoreStore() const { return trustScores_; }

 private:
  // Events for every known container bound to the service.
  void AffixToContainers(const std::string& policyID, int64_t version, const std::string& serviceID,
                         bool enforcing);

  Env env_;
  secpolicy::PolicyMapInfo policies_;  // the live policy table
  AttachPolicyMapInfo attachments_;
  std::shared_ptr<tsm::TrustScoreMap> trustScores_ = tsm::NewTrustScoreMap();
  // Held while one message is handled: a receiver of an earlier connection may still be handing
  // in its last message when the next connection's receiver starts.
  mutable std::mutex mu_;
  // The open transaction's staging set; null when none is open. Guarded by mu_.
  std::unique_ptr<secpolicy::SecurityPtrInfo> staged_;
  // The staged deletes by what they remove. Deletes are never merged: each one is applied, and
  // its events sent, as often as it came; a repeat is staged as the record first staged for it,
  // so it costs the list one pointer rather than a record. The keys are views of those records'
  // own texts, which are never changed and live as long as the staging set. Guarded by mu_.
  std::map<std::tuple<int64_t, std::string_view, std::string_view, std::string_view,
                      std::string_view, std::string_view>,
           secpolicy::Rec<common::SecurityDeleteMessageInfo>>
      stagedDels_;
};

// The decoding of one payload, as the intake does it: JSON null and an absent payload are
// refused.
template <class T>
util::Result<std::shared_ptr<T>> DecodePayload(const common::RawJSON& payload);

}  // namespace nk::nodekeep::security
