#include "nodekeep/rolesservices.h"

#include "log/log.h"
#include "nodekeep/certlink.h"
#include "util/gofmt.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t b = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',') {
      out.push_back(s.substr(b, i - b));
      b = i + 1;
    }
  }
  return out;
}

// The text log lines show for a specification: control bytes escaped as \xNN, cut at 4 KiB with
// the whole text's length after it.
std::string ShownSpec(const std::string& text) {
  constexpr size_t kMax = 4096;
  std::string out;
  size_t whole = 0;
  for (unsigned char c : text) {
    std::string piece = c < 0x20 || c == 0x7f ? util::gofmt("\\x%02x", static_cast<int>(c))
                                              : std::string(1, static_cast<char>(c));
    whole += piece.size();
    if (whole <= kMax) out += piece;
  }
  if (whole > kMax) out += util::gofmt("...(%d bytes)", whole);
  return out;
}

}  // namespace

void RequestRuleRebuild(const Agent& a) {
  if (auto in = a.subsystems.interception) in->ScheduleUpdate();
}

security::RoleProcessor AgentRoleProcessor(const Agent& a, CertControllerLink& certs,
                                           std::function<void()> invalidate) {
  security::RolesEnv env;
  env.roles = &a.securityTables->roles;
  env.dir = a.containers.get();
  env.ignore = a.ignore;
  env.secEvents = a.secEvents;
  env.invalidateTokenRoles = std::move(invalidate);
  {
    auto* link = &certs;
    env.sendClientCSR = [link](const std::string& id, const safe::ContainerPtr& c,
                               const std::vector<std::string>& names,
                               const std::vector<int64_t>& versions) {
      link->Workload().sendClientCSR(id, c, names, versions);
    };
    env.dropClientCert = [link](const std::string& id) {
      link->Requests().ClientDelByContainerID(id);
      link->Certs().DelClientContainer(id);
    };
    env.withdrawClientCert = [link](const safe::ContainerPtr& c,
                                    const std::vector<std::string>& ips) {
      link->Workload().withdrawProxyClientCert(c, ips);
    };
    env.ipsForProxy = [link](const safe::ContainerPtr& c) {
      return link->Directory().IPsForProxy(c);
    };
  }
  return security::RoleProcessor(std::move(env));
}

security::ServiceProcessor AgentServiceProcessor(const Agent& a, CertControllerLink* link) {
  security::ServicesEnv env;
  env.services = &a.securityTables->services;
  env.handling = &a.securityTables->handling;
  env.dir = a.containers.get();
  env.hostTags = a.hostTags;
  env.siteDomainNames = SplitComma(a.config.SiteDomainNames);
  env.visibilityOnly = a.config.VisibilityOnly;
  env.accessTier = a.config.AccessTier;
  env.hostOnly = a.config.HostOnlyMode;
  env.scheduleUpdate = [&a] { RequestRuleRebuild(a); };
  env.sendContainer = [&a](const safe::ContainerPtr& c) {
    if (a.parapetClient) a.parapetClient->SendContainerEventsInfo(c);
  };
  if (link) {
    env.assignService = [link](const safe::ContainerPtr& c, bool emit) {
      link->Assignment().AssignService(c, emit ? kEmitEnabled : kEmitDisabled);
    };
    env.assignRoles = [link](const safe::ContainerPtr& c, bool emit) {
      link->Assignment().AssignRoles(c, emit);
    };
    env.generateMD = [link](const safe::ContainerPtr& c, const std::string& name) {
      link->Assignment().generateContainerMD(c, name, kEmitEnabled);
    };
    env.deleteProxyServer = [link](const safe::ContainerPtr& c) {
      link->Workload().deleteProxyServer(c);
    };
  }
  return security::ServiceProcessor(std::move(env));
}

security::RoleProcessor AgentRolesAndServices::Roles() const {
  return AgentRoleProcessor(a_, *link_, invalidateTokenRoles_);
}

security::ServiceProcessor AgentRolesAndServices::Services() const {
  return AgentServiceProcessor(a_, link_.get());
}

util::Error AgentRolesAndServices::ProcessSecurityRole(
    const secpolicy::Rec<common::SecurityRoleInfo>& r, bool csrs) {
  return Roles().ProcessSecurityRole(r.get(), csrs);
}

void AgentRolesAndServices::EndTransactionRoles(
    const std::vector<secpolicy::Rec<common::SecurityRoleInfo>>& staged) {
  Roles().EndTransactionRoles(staged);
}

util::Error AgentRolesAndServices::ProcessSecurityRegisteredService(
    const secpolicy::Rec<common::RegisteredServiceInfo>& r) {
  return Services().processSecurityRegisteredService(r.get(), true);
}

void AgentRolesAndServices::EndTransactionRegisteredServicesMap(
    const std::vector<secpolicy::Rec<common::RegisteredServiceInfo>>& staged) {
  Services().EndTransactionRegisteredServicesMap(staged);
}

void AgentRolesAndServices::DeleteRole(const std::string& roleID) { Roles().DeleteRole(roleID); }

void AgentRolesAndServices::DeleteRegisteredService(const std::string& serviceID) {
  Services().DeleteRegisteredService(serviceID);
}

util::Error AgentRolesAndServices::LoadServicesFile(const std::string& file,
                                                    const std::map<std::string, std::string>&) {
  return Services().LoadServicesFile(file);
}

void AgentRolesAndServices::serviceHandlingReporter(parapet::ParapetClient& client) {
  // A report of no services counts as empty: it is never sent.
  std::string last = common::service::ServiceHandlingMap().Dump().value;
  auto ticker = a_.clock.NewTicker(kServiceHandlingPeriod);
  for (;;) {
    util::SetTaskState("waiting for the next service-handling report");
    if (!ticker->C->recv().ok) return;
    auto report = a_.securityTables->handling.Dump();
    if (report.err) {
      log::Warn("%s", report.err.What());
      continue;
    }
    if (report.value == last) continue;
    last = report.value;
    if (!a_.containers) continue;
    if (auto facts = a_.containers->HostInfo(); facts.err) {
      log::Warn("%s", facts.err.What());
      continue;
    }
    auto info = std::make_shared<common::NodekeepServiceHandlingInfo>();
    info->Hostname = a_.hostname;
    info->Report = report.value;
    client.SendNodekeepServiceHandlingInfo(std::move(info));
  }
}

AgentRoleAndServiceState::RoleMatches AgentRoleAndServiceState::AddRoleMatches(
    const common::ContainerEventsInfo& reported) {
  auto m = a_.securityTables->roles.AddRoleMatches(reported);
  return {std::move(m.names), std::move(m.ids), std::move(m.versions)};
}

util::Result<AgentRoleAndServiceState::Spec> AgentRoleAndServiceState::ContainerMatches(
    const std::string& containerID) {
  auto m = AgentServiceProcessor(a_, nullptr).ContainerMatches(containerID);
  if (m.err) return {nullptr, m.err};
  return {m.value ? m.value->SvcInfo : nullptr, {}};
}

void AgentRoleAndServiceState::AddLabelsFromExtensions(const common::service::Info& spec,
                                                       safe::Labels& labels) {
  common::service::AddLabelsFromExtensions(spec.Spec.HTTPSettings.HTTPHealthCheck, labels);
  common::service::AddLabelsFromExtensions(spec.Spec.HTTPSettings.HTTPRedirect, labels);
}

std::optional<ServiceCertSettings::CustomTLSCert> AgentServiceCertSettings::CustomTLSCertOf(
    const std::string& serviceID) {
  auto s = a_.securityTables->services.Get(serviceID);
  if (!s || !s->SvcInfo) return std::nullopt;
  const auto& c = s->SvcInfo->Spec.CertSettings.CustomTLSCert;
  return CustomTLSCert{c.Enabled, c.CertFile, c.KeyFile};
}

proxy::ServiceSpecPtr AgentServiceInfoer::ForProxy(const common::service::Info& spec) {
  auto out = std::make_shared<proxy::ServiceSpec>();
  out->Name = spec.Metadata.Name;
  out->FQDN = common::service::GetServiceFQDN(spec.Metadata.Name, "", spec.Metadata.ClusterName);
  out->TLSSNI = spec.Spec.Attributes.TLSSNI;
  const auto& be = spec.Spec.Backend;
  auto backend = std::make_shared<proxy::Backend>();
  backend->Target = {be.Target.Name, be.Target.Port};
  backend->Whitelist = be.Whitelist;
  if (be.DNSOverrides) backend->DNSOverrides = *be.DNSOverrides;
  out->Backend = std::move(backend);
  const auto& http = spec.Spec.HTTPSettings;
  out->HTTPEnabled = http.Enabled;
  out->OIDCEnabled = http.OIDCSettings.Enabled;
  out->HTTPRedirect = std::make_shared<proxy::HTTPRedirect>(
      proxy::HTTPRedirect{http.HTTPRedirect.Enabled, http.HTTPRedirect.URL});
  const auto& hc = http.HTTPHealthCheck;
  out->HTTPHealthCheck = std::make_shared<proxy::HTTPHealthCheck>(proxy::HTTPHealthCheck{
      hc.Enabled, hc.Path, hc.HTTPS, hc.UserAgent, hc.FromAddress, hc.Method});
  out->Text = ShownSpec(util::gofmt("%+v", spec));
  return out;
}

proxy::ServiceSpecPtr AgentServiceInfoer::Cached(const common::service::InfoPtr& spec) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(spec.get());
  if (it != cache_.end() && it->second.first.lock() == spec) return it->second.second;
  // Drop the entries of replaced specifications before adding one.
  std::erase_if(cache_, [](const auto& e) { return e.second.first.expired(); });
  auto made = ForProxy(*spec);
  cache_[spec.get()] = {spec, made};
  return made;
}

std::vector<proxy::ServiceSpecPtr> AgentServiceInfoer::CandidateServiceInfo(
    const std::string& serverAddr) {
  std::vector<proxy::ServiceSpecPtr> out;
  for (const auto& spec : tables_->services.CandidateServiceInfo(serverAddr).specs) {
    if (spec) out.push_back(Cached(spec));
  }
  return out;
}

std::vector<std::string> AgentServiceInfoer::CandidateServiceIDs(const std::string& serverAddr) {
  return tables_->services.CandidateServiceIDs(serverAddr);
}

bool AgentServiceInfoer::AnyEnforcing() {
  // The counts are read before the tables: a change while they are walked leaves an older count
  // with the answer, which is then computed again at the next call.
  Enforcing now{true, false, tables_->services.Changes(), attachments_->Changes()};
  {
    std::lock_guard lk(enforcingMu_);
    if (enforcing_.known && enforcing_.services == now.services &&
        enforcing_.attachments == now.attachments)
      return enforcing_.any;
  }
  for (const std::string& sid : tables_->services.AllServices().serverIDs) {
    const proxy::PolicyList ps = attachments_->Policies(sid);
    // A list without a flag reads as enforcing, as in resolution.
    if (!ps.ids.empty() && (ps.enforcing.empty() || ps.enforcing[0])) {
      now.any = true;
      break;
    }
  }
  std::lock_guard lk(enforcingMu_);
  enforcing_ = now;
  return now.any;
}

proxy::ServiceInfoer::SvcOIDC AgentServiceInfoer::GetSvcOIDC(const std::string& serviceID) {
  auto [spec, client] = tables_->services.GetSvcOIDC(serviceID);
  SvcOIDC out;
  if (spec) out.spec = Cached(spec);
  if (client)
    out.oidc = std::make_shared<const proxy::OIDCClient>(
        proxy::OIDCClient{client->TrustAuth, client->TrustCB, client->ClientID});
  return out;
}

}  // namespace nk::nodekeep
