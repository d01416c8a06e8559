#pragma once
// Role processing: a role definition from the controller applied to the role table and the
// containers of the directory it matches, with the client certificates, role events and the
// token-roles cache kept in step; the full reload at the end of a transaction; role deletes.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/role/role.h"
#include "nodekeep/containers/map.h"
#include "nodekeep/security/events.h"
#include "secpolicy/tables.h"

namespace nk::nodekeep::security {

// What role processing needs of the agent beyond the role table and the directory.
struct RolesEnv {
  common::role::Records* roles = nullptr;
  containers::NamespaceContainerMap* dir = nullptr;
  std::set<std::string> ignore;  // container names of ignore_traffic
  EventChan secEvents;
  // Files and sends a client certificate request naming these roles; the result is not reported.
  std::function<void(const std::string& id, const safe::ContainerPtr& c,
                     const std::vector<std::string>& names, const std::vector<int64_t>& versions)>
      sendClientCSR;
  // Drops the container's pending client requests and its client certificate.
  std::function<void(const std::string& id)> dropClientCert;
  // Tells the proxy to withdraw the container's client certificate on these addresses.
  std::function<void(const safe::ContainerPtr& c, const std::vector<std::string>& ips)>
      withdrawClientCert;
  // The addresses the proxy knows the container by.
  std::function<std::vector<std::string>(const safe::ContainerPtr& c)> ipsForProxy;
  // Empties the HTTP access control's token-roles cache.
  std::function<void()> invalidateTokenRoles;
};

// The role as its lines log it: a spec longer than a few KiB is cut, the count of the bytes left
// out after it.
common::SecurityRoleInfo LoggableRole(const common::SecurityRoleInfo& r);

class RoleProcessor {
 public:
  explicit RoleProcessor(RolesEnv env) : env_(std::move(env)) {}

  // Applies one role; with `csrs`, every container whose roles it touches gets a new request.
  util::Error ProcessSecurityRole(const common::SecurityRoleInfo* r, bool csrs);
  // The roles of a transaction replace every definition; requests go only to containers whose
  // role names changed.
  void EndTransactionRoles(const std::vector<secpolicy::Rec<common::SecurityRoleInfo>>& staged);
  void DeleteRole(const std::string& roleID);

  void clientCSR(const std::string& containerID);
  // The workload and process containers the definition matches (not ignored ones).
  std::vector<std::string> FilterRole(const common::role::Info& info) const;
  // FilterRole of each definition (none: no containers), in one walk of the directory that takes
  // each container's lock once.
  std::vector<std::vector<std::string>> FilterRoles(
      const std::vector<const common::role::Info*>& infos) const;

 private:
  // ProcessSecurityRole with the definition decoded and, when given, the containers it matches.
  util::Error processRole(const common::SecurityRoleInfo* r,
                          const util::Result<common::role::InfoPtr>& info,
                          const std::vector<std::string>* matched, bool csrs);
  safe::ContainerPtr Container(const std::string& id) const;
  // The container lost its last role: no client certificate any more.
  void DropClient(const std::string& id, const safe::ContainerPtr& c);

  RolesEnv env_;
};

}  // namespace nk::nodekeep::security
