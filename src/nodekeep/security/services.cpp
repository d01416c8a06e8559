#include "nodekeep/security/services.h"

#include <algorithm>

#include "log/log.h"
#include "nodekeep/containers/pseudo.h"

namespace nk::nodekeep::security {

namespace svc = common::service;

namespace {

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// The name without its first dot-separated label, or nullopt for a single label.
std::optional<std::string> Parent(const std::string& name) {
  auto dot = name.find('.');
  if (dot == std::string::npos) return std::nullopt;
  return name.substr(dot + 1);
}

bool DomainMatches(const std::string& name, const std::string& site) {
  if (name == site) return true;
  if (site.empty() || site[0] != '*') return false;
  auto dot = site.find('.');
  if (site.substr(0, dot) != "*") return false;
  if (dot == std::string::npos) return true;  // "*" alone: every name
  auto parent = Parent(name);
  return parent && *parent == site.substr(dot + 1);
}

// "%v" of a list of texts.
std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

bool isSubsetDomainNames(const std::vector<std::string>& names,
                         const std::vector<std::string>& siteDomainNames) {
  if (names.empty()) return true;
  if (siteDomainNames.empty()) return false;
  for (const auto& n : names) {
    const std::string name = TrimSpace(n);
    if (std::none_of(siteDomainNames.begin(), siteDomainNames.end(),
                     [&](const std::string& s) { return DomainMatches(name, TrimSpace(s)); })) {
      return false;
    }
  }
  return true;
}

util::Error ServiceProcessor::processSecurityRegisteredService(const common::RegisteredServiceInfo* r,
                                                               bool last) {
  if (!r) return {};
  {
    common::RegisteredServiceInfo shown = *r;
    if (!shown.OIDCClientSpec.empty()) shown.OIDCClientSpec = "<withheld>";
    log::Info("PCTRL Processing Registered Service %#v", shown);
  }
  svc::ServiceHandlingInfo handling;
  bool changed = false;
  auto finish = [&](util::Error err) {
    if (changed) ScheduleUpdate();
    if (last && env_.dir && env_.assignService) {
      for (const auto& c : env_.dir->AllContainers()) env_.assignService(c, true);
    }
    if (err) handling.Error = err.What();
    if (env_.visibilityOnly) {
      if (!handling.ServerCIDRReason.empty()) {
        handling.ServerCIDRReason = "Visibility-Only Mode: " + handling.ServerCIDRReason;
      }
      if (!handling.ClientCIDRReason.empty()) {
        handling.ClientCIDRReason = "Visibility-Only Mode: " + handling.ClientCIDRReason;
      }
    }
    if (env_.handling) env_.handling->Put(r->ServiceID, handling);
    return err;
  };

  auto spec = std::make_shared<svc::Info>();
  if (auto err = svc::DecodeInfo(r->ServiceSpec, *spec)) {
    return finish(util::Error("Failed to decode service spec for " + r->ServiceID + ": " +
                              err.What()));
  }
  if (auto conv = svc::ConvertServiceSpec(spec->Spec); !conv.err) spec->Spec = std::move(conv.value);
  if (auto err = svc::ValidateServiceSpec(spec->Spec)) {
    return finish(util::Error(err.What() + ": Error in validating servicespec for servicename: " +
                              r->ServiceName));
  }
  if (spec->Metadata.Name != r->ServiceName) {
    log::Info("Changing service metadata.name from %s to %s", spec->Metadata.Name, r->ServiceName);
    spec->Metadata.Name = r->ServiceName;
  }
  auto& domain = spec->Spec.HTTPSettings.OIDCSettings.ServiceDomainName;
  while (!domain.empty() && domain.back() == '/') domain.pop_back();
  std::shared_ptr<svc::OIDCClientInfo> oidc;
  if (!r->OIDCClientSpec.empty()) {
    oidc = std::make_shared<svc::OIDCClientInfo>();
    if (auto err = svc::DecodeOIDCClient(r->OIDCClientSpec, *oidc)) {
      return finish(util::Error("Failed to decode OIDC client info for " + r->ServiceID + ": " +
                                err.What()));
    }
  }
  changed = false;
  const std::string cluster = env_.dir ? env_.dir->ClusterName() : std::string();
  if (cluster.empty()) return finish(util::Error("cluster name is not yet known"));

  // The filed record; OIDC path defaults are set before it is shared.
  auto record = [&] {
    return std::make_shared<const svc::ExpandedServiceInfo>(
        svc::ExpandedServiceInfo{spec, oidc});
  };

  // Whether this host serves it, decided first: the OIDC path defaults go into the record before
  // either side files it, since a filed record is never changed.
  const auto& sni = spec->Spec.Attributes.TLSSNI;
  const bool sniOK = env_.siteDomainNames.empty() || isSubsetDomainNames(sni, env_.siteDomainNames);
  std::vector<svc::ExpandedServiceInfo> kept;
  if (sniOK) kept = svc::FilterServicesByHostTagsAndCluster({{spec, oidc}}, env_.hostTags, cluster);
  if (!kept.empty()) svc::SetOIDCDefaults(*spec);

  auto client = svc::ClientCIDRs({spec, oidc}, env_.hostTags, cluster);
  if (client.err) {
    std::string text = client.err.What();
    if (!client.reason.empty()) text += ": Reason: " + client.reason;
    return finish(util::Error(text));
  }
  handling.ClientCIDRs = client.lines;
  handling.ClientCIDRReason = client.reason;
  if (!client.lines.empty()) {
    env_.services->InsertAsClient(r->ServiceID, record());
    changed = true;
  } else if (env_.services->DeleteAsClient(r->ServiceID)) {
    changed = true;
  }

  if (!sniOK) {
    handling.ServerCIDRReason =
        "SNI " + ListText(sni) + " is not a subset of SiteDomainName " +
        ListText(env_.siteDomainNames) + " for service " + r->ServiceID;
    log::Info("%s", handling.ServerCIDRReason);
    if (env_.services->Delete(r->ServiceID)) changed = true;
    return finish({});
  }
  handling.ServerSNI = sni;

  if (!kept.empty()) {
    auto rec = record();
    env_.services->Insert(r->ServiceID, rec);
    log::Info("PCTRL Inserted Registered Service %s", r->ServiceID);
    log::Info("PCTRL Registered Service %s SvcInfo %+v", r->ServiceID, *spec);
    if (oidc) {
      log::Info("PCTRL Registered Service %s OIDCClient %+v", r->ServiceID, svc::Withheld(*oidc));
    }
    if (env_.accessTier) CreateAndUpdateServiceEndpointContainers();
    changed = true;
    handling.Backend = std::make_shared<svc::Backend>(spec->Spec.Backend);
  } else {
    handling.ServerCIDRReason = "host tags or cluster do not match";
    log::Info("PCTRL Registered Service %s %s", r->ServiceID, handling.ServerCIDRReason);
    handling.ServerSNI.clear();
    if (env_.services->Delete(r->ServiceID)) changed = true;
  }
  return finish({});
}

void ServiceProcessor::EndTransactionRegisteredServicesMap(
    const std::vector<secpolicy::Rec<common::RegisteredServiceInfo>>& staged) {
  for (size_t i = 0; i < staged.size(); ++i) {
    if (auto err = processSecurityRegisteredService(staged[i].get(), i + 1 == staged.size())) {
      log::Error("%s", err.What());
    }
  }
}

void ServiceProcessor::DeleteRegisteredService(const std::string& id) {
  if (!env_.services) return;
  if (env_.services->DeleteAsClient(id)) ScheduleUpdate();
  auto removed = env_.services->Get(id);
  if (!env_.services->Delete(id)) return;
  ScheduleUpdate();
  if (!removed || !removed->SvcInfo) {
    log::Info("registered service ID=%s service info is nil", id);
    return;
  }
  log::Info("deleted original service ID=%s, service info is %+v", id, *removed->SvcInfo);
  if (!env_.dir) return;
  auto ids = env_.dir->ContainerIDsByServiceID(id);
  std::vector<std::shared_ptr<common::ContainerMDInfo>> unbind;
  for (const auto& cid : ids) {
    auto md = std::make_shared<common::ContainerMDInfo>();
    md->ContainerID = cid;
    unbind.push_back(std::move(md));
  }
  if (!unbind.empty()) env_.dir->AddContainerMDs(&unbind);
  for (const auto& cid : ids) {
    log::Info("removing service ID=%s from container ID=%s", id, cid);
    auto c = env_.dir->ContainerByID(cid);
    if (!c) continue;
    if (env_.deleteProxyServer) env_.deleteProxyServer(c);
    auto assigned = c->ServiceInfo();
    if (assigned != removed->SvcInfo) {
      log::Info("original service info for service ID=%s from container ID=%s doesn't match: %+v "
                "vs %+v",
                id, cid, *removed->SvcInfo, assigned ? *assigned : svc::Info{});
      continue;
    }
    log::Info("original service info for service ID=%s from container=%s matches", id, cid);
    c->DelServiceInfo();
    if (!c->RestoreLabel(svc::kServiceNameLabel)) continue;
    if (env_.sendContainer) env_.sendContainer(c);
    if (c->GetLabel(svc::kServiceNameLabel).second) {
      log::Info("container ID=%s service label was not removed, re-classifying service for this "
                "container",
                cid);
      if (env_.assignService) env_.assignService(c, true);
    } else {
      log::Info("container ID=%s service label was removed, notifying proxy", cid);
      if (env_.deleteProxyServer) env_.deleteProxyServer(c);
    }
  }
}

void ServiceProcessor::CheckRegisteredService(const safe::ContainerPtr& c, const std::string& ip,
                                              uint32_t port) {
  if (!c || !env_.services) return;
  auto match = env_.services->MatchesBackendAddress(ip, std::to_string(port));
  if (match.err || !match.value || !match.value->SvcInfo ||
      match.value->SvcInfo->Metadata.Name.empty()) {
    return;
  }
  const auto& spec = match.value->SvcInfo;
  const std::string& name = spec->Metadata.Name;
  log::Info("Found match %s for %s:%d", name, ip, port);
  if (c->ServiceInfo() == spec) return;
  c->SetServiceInfo(spec);
  svc::LabelMap labels = {{svc::kServiceNameLabel, name}};
  svc::AddLabelsFromExtensions(spec->Spec.HTTPSettings.HTTPHealthCheck, labels);
  svc::AddLabelsFromExtensions(spec->Spec.HTTPSettings.HTTPRedirect, labels);
  std::string id;
  {
    auto reader = c->RLocker();
    std::lock_guard lock(reader);
    id = (*c)->ContainerID;
  }
  auto changed = env_.dir ? env_.dir->AddLabels(id, labels) : util::Result<bool>{false, {}};
  if (changed.err || !changed.value) return;
  log::Info("Modified service label for container %s", id);
  if (env_.generateMD) env_.generateMD(c, name);
  if (env_.sendContainer) env_.sendContainer(c);
  if (env_.assignRoles) env_.assignRoles(c, true);
}

util::Result<svc::ExpandedPtr> ServiceProcessor::ContainerMatches(const std::string& containerID) {
  if (!env_.dir || !env_.services) return {nullptr, util::Error("no match")};
  for (const auto& binding : env_.dir->HostPortBindings(containerID)) {
    auto colon = binding.rfind(':');
    if (colon == std::string::npos) continue;
    const std::string host = binding.substr(0, colon), port = binding.substr(colon + 1);
    auto m = env_.services->MatchesBackendAddress(host, port);
    if (m.err || !m.value) continue;
    log::Info("container %s with addr %s:%s matches service %s", containerID, host, port,
              m.value->SvcInfo ? m.value->SvcInfo->Metadata.Name : "");
    return m;
  }
  return {nullptr, util::Error("no match")};
}

void ServiceProcessor::CreateAndUpdateServiceEndpointContainers() {
  if (!env_.services || !env_.dir) return;
  auto all = env_.services->AllServices();
  for (size_t i = 0; i < all.servers.size(); ++i) {
    const auto& id = all.serverIDs[i];
    const auto& s = all.servers[i];
    if (!s || !s->SvcInfo || s->SvcInfo->Metadata.Name.empty() || id.empty()) continue;
    const std::string& name = s->SvcInfo->Metadata.Name;
    if (env_.services->ServiceEndpointCreated(id)) {
      auto found = env_.dir->ServiceEndpointContainer(name);
      if (found.err) {
        log::Warn("Failed to lookup service endpoint container for %s: %s", name, found.err.What());
        continue;
      }
      const auto& c = found.value;
      if (!c || c->ServiceInfo() == s->SvcInfo) continue;
      log::Info("Replacing service info for service endpoint container %s, service %s",
                (*c)->ContainerID, name);
      c->SetServiceInfo(s->SvcInfo);
      if (env_.hostOnly && env_.sendContainer) env_.sendContainer(c);
      if (env_.assignService) env_.assignService(c, true);
      continue;
    }
    auto made = containers::NewServiceEndpointContainer(env_.dir, s.get());
    if (made.err) {
      log::Error("%s", made.err.What());
      continue;
    }
    env_.services->SetServiceEndpointCreated(id, true);
    if (env_.hostOnly && env_.sendContainer) env_.sendContainer(made.value);
    if (env_.assignService) env_.assignService(made.value, true);
  }
}

util::Error ServiceProcessor::LoadServicesFile(const std::string& file) {
  auto r = svc::ReadServicesFile(file);
  if (r.err) return r.err;
  log::Info("read services file %s and obtained %d service specifications", file, r.value.size());
  for (auto& s : svc::FilterServicesByHostTagsAndCluster(r.value, env_.hostTags, "*")) {
    if (s.SvcInfo->Metadata.Name.empty()) continue;
    // Converted and validated as a controller's record would be; frontends become lines.
    auto spec = std::make_shared<svc::Info>(*s.SvcInfo);
    if (auto conv = svc::ConvertServiceSpec(spec->Spec); !conv.err) spec->Spec = std::move(conv.value);
    if (auto err = svc::ValidateServiceSpec(spec->Spec)) {
      log::Warn("services file %s: service %s skipped: %s", file, spec->Metadata.Name, err.What());
      continue;
    }
    const std::string name = spec->Metadata.Name;
    env_.services->Insert(name, std::make_shared<const svc::ExpandedServiceInfo>(
                                    svc::ExpandedServiceInfo{spec, s.OIDCClient}));
  }
  // The records print without their OIDC client, whose secret is never logged.
  const auto all = env_.services->AllServices();
  for (size_t i = 0; i < all.servers.size(); ++i) {
    log::Info("service spec for service ID=%s: %+v", all.serverIDs[i], all.servers[i]->SvcInfo);
  }
  log::Info("after filtering by host tag, %d service specifications remain", env_.services->Len());
  for (const auto& e : all.servers) log::Info("%+v", e->SvcInfo);
  ScheduleUpdate();
  return {};
}

}  // namespace nk::nodekeep::security
