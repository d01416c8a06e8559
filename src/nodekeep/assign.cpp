#include "nodekeep/assign.h"

#include <mutex>

#include "log/log.h"
#include "nodekeep/proxyhandoff.h"
#include "util/gofmt.h"

namespace nk::nodekeep {
namespace {

constexpr const char* kServiceNameLabel = "com.sorvelops.servicename";
constexpr const char* kServiceVersionLabel = "com.sorvelops.serviceversion";
constexpr const char* kUnidentified = "Unidentified";

}  // namespace

std::string EmitEventsFlag::String() const {
  switch (value) {
    case 0:
      return "disabled";
    case 1:
      return "enabled";
    default:
      return util::gofmt("illegal value %d", value);
  }
}

void Assigner::AssignServiceAndRoles(const safe::ContainerPtr& c) {
  if (!c || Ignored(IDAndName(c).second)) return;
  AssignRoles(c, true);
  if (d_.csrs.Ready()) AssignService(c, kEmitEnabled);
}

void Assigner::AssignRoles(const safe::ContainerPtr& c, bool emit) {
  if (!c) return;
  const auto [id, name] = IDAndName(c);
  const std::string own = d_.dir.NodekeepContainerID();
  const bool nodekeep = !own.empty() && own == id;
  if ((nodekeep && !d_.accessTier) || Ignored(name)) return;

  RoleAndServiceState::RoleMatches m;
  {
    auto rl = c->RLocker();
    std::lock_guard lk(rl);
    log::Info(nodekeep ? "RCTRL about to assign roles for nodekeep container ID=%s labels=%+v"
                       : "RCTRL about to assign roles for container ID=%s labels=%+v",
              id, c->Reported()->Labels);
    m = d_.state.AddRoleMatches(*c->Reported());
  }
  if (m.names.size() != m.ids.size() || m.names.size() != m.versions.size()) {
    log::Error("count mismatch: %d role names and %d role IDs and %d role versions", m.names.size(),
               m.ids.size(), m.versions.size());
    return;
  }
  if (m.names.empty() && id != kUnidentified) {
    d_.certs.sendProxyClientNameRoles(c, {});
    return;
  }
  log::Info("RCTRL container ID=%s matches roles: %v, versions: %v", id, m.names, m.versions);
  if (auto err = d_.certs.sendClientCSR(id, c, m.names, m.versions)) {
    log::Error("RCTRL client CSR for container ID=%s: %s", id, err.What());
  }
  if (!emit) return;
  for (size_t i = 0; i < m.names.size(); i++) {
    EventRoleBind(d_.secEvents, m.ids[i], m.names[i], m.versions[i], id, c);
  }
}

void Assigner::AssignService(const safe::ContainerPtr& c, EmitEventsFlag flag) {
  if (!c) return;
  const auto [id, cname] = IDAndName(c);
  if (Ignored(cname)) return;
  auto svc = assignServicefromRegisteredServices(c);
  std::string name = svc.value;
  if (svc.err) {
    if (c->RestoreLabel(kServiceNameLabel) && d_.sendContainerEventsInfo) {
      d_.sendContainerEventsInfo(c);
    }
    auto [label, found] = c->GetLabel(kServiceNameLabel);
    if (!found) {
      auto md = std::make_shared<common::ContainerMDInfo>();
      md->ContainerID = id;
      std::vector<ContainerMDPtr> mds = {md};
      d_.dir.AddContainerMDs(&mds);
      d_.certs.deleteProxyServer(c);
      return;
    }
    name = label;
  }
  log::Info("container ID=%s is service name=%s with emit events=%s", id, name, flag.String());
  generateContainerMD(c, name, flag);
}

void Assigner::generateContainerMD(const safe::ContainerPtr& c, const std::string& name,
                                   EmitEventsFlag flag) {
  auto md = std::make_shared<common::ContainerMDInfo>();
  std::tie(md->ContainerID, md->ContainerName) = IDAndName(c);
  md->ServiceName = name;
  md->ServiceVersion = c->GetLabel(kServiceVersionLabel).first;
  if (auto spec = c->ServiceInfo()) {
    md->DNSNames = spec->Spec.CertSettings.DNSNames;
    log::Info("service name=%s, DNS names=%+v", spec->Metadata.Name, md->DNSNames);
  }
  d_.state.handleContainerMDs({md}, flag);
}

util::Result<std::string> Assigner::assignServicefromRegisteredServices(
    const safe::ContainerPtr& c) {
  if (!c) return {"", util::Error("nil container")};
  const std::string id = IDAndName(c).first;
  auto fail = [&](util::Error err) -> util::Result<std::string> {
    c->DelServiceInfo();
    log::Info("deleted service info for container ID=%s", id);
    return {"", std::move(err)};
  };

  RoleAndServiceState::Spec spec;
  if (c->CType == common::SERVICE_ENDPOINT_CONTAINER_TYPE) {
    spec = c->ServiceInfo();
    if (!spec) return fail(util::Error("nil service spec"));
  } else {
    auto match = d_.state.ContainerMatches(id);
    if (match.err) return fail(match.err);
    spec = match.value;
    if (!spec) return fail(util::Error("nil service spec"));
    c->SetServiceInfo(spec);
  }

  const std::string name = spec->Metadata.Name;
  safe::Labels labels = {{kServiceNameLabel, name}};
  d_.state.AddLabelsFromExtensions(*spec, labels);
  auto changed = d_.dir.AddLabels(c, labels);
  if (changed.value) {
    log::Info("sending modified service labels to Parapet for container ID=%s", id);
    if (d_.sendContainerEventsInfo) d_.sendContainerEventsInfo(c);
  }
  if (changed.err) return fail(changed.err);
  return {name, {}};
}

}  // namespace nk::nodekeep
