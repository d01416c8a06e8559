#pragma once
// Roles and services of containers. Roles come from the role table matched against a container's
// labels; they name the container's client certificate and are announced to the proxy and, as
// role-binding events, to the controller. A service comes from the registered service whose
// backend matches the container's port bindings, or else from its "com.sorvelops.servicename"
// label; it becomes container metadata, from which the server certificate follows.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/service.h"
#include "nodekeep/certs.h"
#include "parapet/client.h"
#include "safe/container.h"

namespace nk::nodekeep {

// Whether metadata handling emits policy-attach events for the container.
struct EmitEventsFlag {
  int value = 0;
  std::string String() const;
};
inline constexpr EmitEventsFlag kEmitDisabled{0};
inline constexpr EmitEventsFlag kEmitEnabled{1};

// What assignment needs of the security state (roles, registered services, their
// specifications, the handling of container metadata).
class RoleAndServiceState {
 public:
  virtual ~RoleAndServiceState() = default;
  struct RoleMatches {
    std::vector<std::string> names, ids;
    std::vector<int64_t> versions;
  };
  // The roles the reported record matches, in the role table's order; files the container as
  // their holder.
  virtual RoleMatches AddRoleMatches(const common::ContainerEventsInfo& reported) = 0;
  using Spec = std::shared_ptr<const common::service::Info>;
  // The registered service whose backend matches one of the container's host port bindings.
  virtual util::Result<Spec> ContainerMatches(const std::string& containerID) = 0;
  // Adds the labels of the service specification's HTTP health check and redirect.
  virtual void AddLabelsFromExtensions(const common::service::Info& spec, safe::Labels& labels) = 0;
  virtual void handleContainerMDs(const std::vector<ContainerMDPtr>& mds, EmitEventsFlag flag) = 0;
};

struct AssignerDeps {
  ContainerDirectory& dir;
  WorkloadCerts& certs;
  parapet::CSRManager& csrs;
  RoleAndServiceState& state;
  std::function<void(const safe::ContainerPtr&)> sendContainerEventsInfo;
  util::ChanPtr<SecEventPtr> secEvents;
  std::set<std::string> ignore;  // container names of ignore_traffic
  bool accessTier = false;
};

class Assigner {
 public:
  explicit Assigner(AssignerDeps d) : d_(std::move(d)) {}

  // Roles, and the service once the controller's CA is known.
  void AssignServiceAndRoles(const safe::ContainerPtr& c);
  void AssignRoles(const safe::ContainerPtr& c, bool emit);
  void AssignService(const safe::ContainerPtr& c, EmitEventsFlag flag);
  void generateContainerMD(const safe::ContainerPtr& c, const std::string& name,
                           EmitEventsFlag flag);
  util::Result<std::string> assignServicefromRegisteredServices(const safe::ContainerPtr& c);

 private:
  bool Ignored(const std::string& name) const { return d_.ignore.count(name) > 0; }
  AssignerDeps d_;
};

}  // namespace nk::nodekeep
