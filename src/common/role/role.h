#pragma once
// Roles: named sets of workloads (containers matched by labels, image or service account) and of
// users (by e-mail, group, known device). The role table holds the controller's definitions and
// which containers hold which roles; a container's roles name its client certificate.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/policy/policy.h"
#include "common/record.h"
#include "common/records.h"
#include "util/error.h"

namespace nk::log {
class Logger;
}

namespace nk::common::role {

// The container label naming a workload's service account.
inline constexpr const char* kServiceAccountLabel = "com.sorvelops.serviceaccount";

// A role's metadata has the same form as a policy's.
using Tags = policy::Tags;
using Metadata = policy::Metadata;

// Patterns "repo[:tag]", each piece a wild pattern; an absent or empty piece is "*".
using RepoTagList = std::vector<std::string>;
// A label selector: label key -> pattern (see common/selector.h).
using LabSel = Map<std::string, std::string>;

struct Spec {
  std::vector<std::string> ContainerFQDN;
  std::vector<std::string> Image;
  RepoTagList RepoTag;
  std::vector<LabSel> LabelSelector;
  std::vector<std::string> ServiceAccount;
  std::vector<std::string> Group;
  std::vector<std::string> Email;
  std::vector<std::string> DeviceOwnership;
  bool KnownDeviceOnly = false;
  friend bool operator==(const Spec&, const Spec&) = default;
};
NK_RECORD(Spec, ContainerFQDN, Image, RepoTag, LabelSelector, ServiceAccount, Group, Email,
          DeviceOwnership, KnownDeviceOnly)
constexpr std::string_view JsonTag(const Spec*, std::string_view f) {
  return f == "ContainerFQDN"     ? "container_fqdn"
         : f == "Image"           ? "image"
         : f == "RepoTag"         ? "repo_tag"
         : f == "LabelSelector"   ? "label_selector"
         : f == "ServiceAccount"  ? "service_account"
         : f == "Group"           ? "group"
         : f == "Email"           ? "email"
         : f == "DeviceOwnership" ? "device_ownership"
                                  : "known_device_only";
}

// A role definition.
struct Info {
  std::string Kind;
  std::string APIVersion;
  std::string Type;
  role::Metadata Metadata;
  role::Spec Spec;
  friend bool operator==(const Info&, const Info&) = default;
};
NK_RECORD(Info, Kind, APIVersion, Type, Metadata, Spec)
constexpr std::string_view JsonTag(const Info*, std::string_view f) {
  return f == "Kind"         ? "kind"
         : f == "APIVersion" ? "apiVersion"
         : f == "Type"       ? "type"
         : f == "Metadata"   ? "metadata"
                             : "spec";
}
using InfoPtr = std::shared_ptr<const Info>;

util::Result<InfoPtr> Decode(std::string_view text);

struct UserClaims {
  std::string Email;
  std::string Phone;
  std::vector<std::string> Groups;
};
struct DeviceClaims {
  std::string DeviceID;
  std::string SerialNumber;
};

// Case-sensitive wild match: "" nothing, "*" all, "*x*" contains, "x*" prefix, "*x" suffix.
bool stringWildMatch(std::string_view pattern, std::string_view value);
// The container tests; no record gives false.
bool Matches(const RepoTagList& list, const ContainerEventsInfo* rec);
bool Matches(const LabSel& sel, const ContainerEventsInfo* rec);
bool Matches(const Info& info, const ContainerEventsInfo* rec);
bool UserDeviceMatches(const Info& info, const UserClaims& user, const DeviceClaims& device);

// One container whose set of role names changed across a full reload.
struct Diff {
  std::string ContainerID;
  std::vector<std::string> Roles;
  std::vector<int64_t> Versions;
  friend bool operator==(const Diff&, const Diff&) = default;
};

class ServiceAccounter {
 public:
  virtual ~ServiceAccounter() = default;
  virtual std::string ServiceAccount(const std::string& containerID) = 0;
};

// Parallel lists: entry i of each describes one role.
struct RoleList {
  std::vector<std::string> names, ids;
  std::vector<int64_t> versions;
};

using Snapshot = std::map<std::string, std::vector<std::string>>;

class Records {
 public:
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }

  void SetServiceAccounter(std::shared_ptr<ServiceAccounter> s);
  util::Error AddInfo(InfoPtr info, const std::string& id, int64_t version);
  void AddRole(const std::string& role, const std::string& containerID);
  RoleList AddRoleMatches(const ContainerEventsInfo& rec);
  struct Held {
    std::vector<std::string> names;
    std::vector<int64_t> versions;
    util::Error err;
  };
  Held Roles(const std::string& containerID) const;
  util::Result<std::string> RoleName(const std::string& roleID) const;
  std::vector<std::string> Containers(const std::string& role) const;
  void DelContainer(const std::string& containerID);
  std::vector<std::string> DelRole(const std::string& role);
  void DelRoleContainer(const std::string& role, const std::string& containerID);
  // The roles of a service account a client names. Its info lines only with `lines`; its error
  // lines each take `errorLine` first when it is set. The account shows escaped.
  RoleList RolesFromServiceAccount(const std::string& account, bool lines = true,
                                   const std::function<bool()>& errorLine = {}) const;
  RoleList UserDeviceMatches(const UserClaims& user, const DeviceClaims& device);
  Snapshot ReplaceRoleInfo(Records& other);
  void CleanupNonExistentRoles();
  std::vector<Diff> ComputeDiffs(const Snapshot& snapshot) const;
  std::vector<std::string> Dump(log::Logger& out, const std::string& prefix, bool changesOnly);

 private:
  struct infoID {
    InfoPtr info;
    std::string ID;
    int64_t Version = 0;
  };
  // Unlinks the role from its service accounts and returns them.
  std::set<std::string> takeAccountsLocked(const std::string& role);
  int64_t versionLocked(const std::string& role) const;

  mutable std::shared_mutex mu_;
  bool dirty_ = false;
  std::shared_ptr<ServiceAccounter> serviceAccounter_;
  std::map<std::string, infoID> roleInfoFromRoleName_;
  std::map<std::string, std::vector<std::string>> rolesFromContainerID_;
  std::map<std::string, std::vector<std::string>> containerIDsFromRoleName_;
  std::map<std::string, std::set<std::string>> rolesFromServiceAccount_;
  std::map<std::string, std::set<std::string>> serviceAccountsFromRole_;
};

}  // namespace nk::common::role
