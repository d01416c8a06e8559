#include "nodekeep/security/roles.h"

#include <algorithm>

#include "log/log.h"
#include "nodekeep/containers/pseudo.h"
#include "util/gofmt.h"

namespace nk::nodekeep::security {

using containers::kUnidentified;

// The most of a role's spec the role lines show: a spec is JSON text the controller sends, and
// one role may name millions of service accounts.
namespace {
constexpr size_t kLoggedRoleSpecBytes = 2048;
}  // namespace

// The role as it is logged: a longer spec is cut, the count of the bytes left out after it.
common::SecurityRoleInfo LoggableRole(const common::SecurityRoleInfo& r) {
  common::SecurityRoleInfo shown;
  shown.RoleID = r.RoleID;
  shown.RoleName = r.RoleName;
  shown.CreatedBy = r.CreatedBy;
  shown.CreatedAt = r.CreatedAt;
  shown.LastUpdatedBy = r.LastUpdatedBy;
  shown.LastUpdatedAt = r.LastUpdatedAt;
  shown.Description = r.Description;
  shown.RoleType = r.RoleType;
  shown.RoleVersion = r.RoleVersion;
  if (r.RoleSpec.size() <= kLoggedRoleSpecBytes) {
    shown.RoleSpec = r.RoleSpec;
  } else {
    size_t cut = kLoggedRoleSpecBytes;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(r.RoleSpec[cut]) & 0xC0) == 0x80) cut--;
    shown.RoleSpec =
        r.RoleSpec.substr(0, cut) + util::gofmt("... (%d more bytes)", r.RoleSpec.size() - cut);
  }
  return shown;
}

safe::ContainerPtr RoleProcessor::Container(const std::string& id) const {
  return env_.dir ? env_.dir->ContainerByID(id) : nullptr;
}

void RoleProcessor::DropClient(const std::string& id, const safe::ContainerPtr& c) {
  if (env_.dropClientCert) env_.dropClientCert(id);
  if (c && env_.withdrawClientCert) {
    env_.withdrawClientCert(c, c->CopyContainerIPs().value_or(std::vector<std::string>{}));
  }
}

void RoleProcessor::clientCSR(const std::string& containerID) {
  if (!env_.roles) return;
  auto c = Container(containerID);
  if (!c) return;
  auto held = env_.roles->Roles(containerID);
  if (held.names.empty() && containerID != kUnidentified) {
    log::Error("RCTRL no roles for container ID=%s", containerID);
    return;
  }
  if (held.err) {
    log::Error("RCTRL %s", held.err.What());
    return;
  }
  if (env_.sendClientCSR) env_.sendClientCSR(containerID, c, held.names, held.versions);
}

std::vector<std::string> RoleProcessor::FilterRole(const common::role::Info& info) const {
  std::vector<std::string> out;
  if (!env_.dir) return out;
  for (const auto& c : env_.dir->AllContainers()) {
    if (c->CType == common::SERVICE_ENDPOINT_CONTAINER_TYPE) continue;
    auto reader = c->RLocker();
    std::lock_guard lock(reader);
    if (env_.ignore.count((*c)->ContainerName)) continue;
    if (common::role::Matches(info, c->Reported().get())) out.push_back((*c)->ContainerID);
  }
  return out;
}

std::vector<std::vector<std::string>> RoleProcessor::FilterRoles(
    const std::vector<const common::role::Info*>& infos) const {
  std::vector<std::vector<std::string>> out(infos.size());
  if (!env_.dir) return out;
  for (const auto& c : env_.dir->AllContainers()) {
    if (c->CType == common::SERVICE_ENDPOINT_CONTAINER_TYPE) continue;
    auto reader = c->RLocker();
    std::lock_guard lock(reader);
    if (env_.ignore.count((*c)->ContainerName)) continue;
    for (size_t i = 0; i < infos.size(); i++) {
      if (infos[i] && common::role::Matches(*infos[i], c->Reported().get()))
        out[i].push_back((*c)->ContainerID);
    }
  }
  return out;
}

util::Error RoleProcessor::ProcessSecurityRole(const common::SecurityRoleInfo* r, bool csrs) {
  if (!env_.roles || !r) return util::Error("nil argument");
  return processRole(r, common::role::Decode(r->RoleSpec), nullptr, csrs);
}

util::Error RoleProcessor::processRole(const common::SecurityRoleInfo* r,
                                       const util::Result<common::role::InfoPtr>& info,
                                       const std::vector<std::string>* matched, bool csrs) {
  log::Info("processing security role %#v", LoggableRole(*r));
  if (info.err) return info.err;
  if (auto err = env_.roles->AddInfo(info.value, r->RoleID, r->RoleVersion)) {
    log::Error("%s", err.What());
    return err;
  }
  const std::string& name = info.value->Metadata.Name;
  const std::vector<std::string> holders = env_.roles->Containers(name);
  const std::vector<std::string> matches = matched ? *matched : FilterRole(*info.value);
  log::Info("RCTRL role name %s, role version %d, matches %d containers: container IDs=%v", name,
            r->RoleVersion, matches.size(), matches);

  std::set<std::string> done;
  for (const auto& id : holders) {
    if (std::find(matches.begin(), matches.end(), id) != matches.end()) continue;
    if (!done.insert(id).second) continue;
    env_.roles->DelRoleContainer(name, id);
    if (csrs) clientCSR(id);
    auto held = env_.roles->Roles(id);
    auto c = Container(id);
    if (held.names.empty() && id != kUnidentified) {
      log::Info("RCTRL role %s no longer bound to container ID=%s which now has no roles", name,
                id);
      DropClient(id, c);
    }
    if (held.err) {
      log::Error("RCTRL %s", held.err.What());
    } else if (c) {
      EventRoleUnbind(env_.secEvents, r->RoleID, id, c);
    }
  }
  for (const auto& id : matches) {
    env_.roles->AddRole(name, id);
    if (csrs) clientCSR(id);
    if (auto c = Container(id))
      EventRoleBind(env_.secEvents, r->RoleID, name, r->RoleVersion, id, c);
  }
  if (env_.invalidateTokenRoles) env_.invalidateTokenRoles();
  return {};
}

void RoleProcessor::EndTransactionRoles(
    const std::vector<secpolicy::Rec<common::SecurityRoleInfo>>& staged) {
  if (!env_.roles) return;
  common::role::Records scratch;
  auto snapshot = env_.roles->ReplaceRoleInfo(scratch);
  // Every definition is matched against the directory in one walk, then applied in order.
  std::vector<util::Result<common::role::InfoPtr>> decoded;
  std::vector<const common::role::Info*> infos;
  for (const auto& r : staged) {
    decoded.push_back(r ? common::role::Decode(r->RoleSpec)
                        : util::Result<common::role::InfoPtr>{});
    infos.push_back(decoded.back().err ? nullptr : decoded.back().value.get());
  }
  const auto matched = FilterRoles(infos);
  for (size_t i = 0; i < staged.size(); i++) {
    const auto& r = staged[i];
    if (!r) continue;
    log::Info("processing end transaction role %#v", LoggableRole(*r));
    if (auto err = processRole(r.get(), decoded[i], &matched[i], false)) {
      log::Error("%s", err.What());
    }
  }
  env_.roles->CleanupNonExistentRoles();
  for (const auto& d : env_.roles->ComputeDiffs(snapshot)) {
    auto c = Container(d.ContainerID);
    if (!c) continue;
    if (d.Roles.empty() || d.ContainerID == kUnidentified) {
      if (env_.withdrawClientCert) {
        env_.withdrawClientCert(
            c, env_.ipsForProxy ? env_.ipsForProxy(c) : std::vector<std::string>{});
      }
    } else if (env_.sendClientCSR) {
      env_.sendClientCSR(d.ContainerID, c, d.Roles, d.Versions);
    }
  }
}

void RoleProcessor::DeleteRole(const std::string& roleID) {
  if (!env_.roles) return;
  auto name = env_.roles->RoleName(roleID);
  if (name.err) {
    log::Error("RCTRL: %s", name.err.What());
    return;
  }
  for (const auto& id : env_.roles->DelRole(name.value)) {
    auto held = env_.roles->Roles(id);
    if (held.err) {
      log::Error("RCTRL %s", held.err.What());
      continue;
    }
    auto c = Container(id);
    if (held.names.empty() && id != kUnidentified) {
      log::Info("RCTRL role %s deleted leaving container ID=%s with no roles", name.value, id);
      DropClient(id, c);
      if (c) EventRoleUnbind(env_.secEvents, roleID, id, c);
    } else if (c) {
      std::string cname;
      {
        auto reader = c->RLocker();
        std::lock_guard lock(reader);
        cname = (*c)->ContainerName;
      }
      log::Info("RCTRL role %s deleted affecting container ID=%s, container name=%s", name.value,
                id, cname);
      if (env_.sendClientCSR) env_.sendClientCSR(id, c, held.names, held.versions);
      EventRoleUnbind(env_.secEvents, roleID, id, c);
    }
  }
  if (env_.invalidateTokenRoles) env_.invalidateTokenRoles();
}

}  // namespace nk::nodekeep::security
