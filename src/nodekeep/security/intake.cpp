#include "nodekeep/security/intake.h"

#include <map>
#include <set>

#include "common/jsonform.h"
#include "log/log.h"
#include "nodekeep/security/events.h"
#include "nodekeep/security/roles.h"

namespace nk::nodekeep::security {

using common::RegisteredServiceInfo;
using common::SecurityAttachPolicyInfo;
using common::SecurityDeleteMessageInfo;
using common::SecurityPoliciesInfo;
using common::SecurityRoleBindingInfo;
using common::SecurityRoleInfo;
using common::SecurityTransactionInfo;
using common::TrustScoreInfo;
using secpolicy::Rec;

template <class T>
util::Result<std::shared_ptr<T>> DecodePayload(const common::RawJSON& payload) {
  auto r = std::make_shared<T>();
  if (auto err = common::UnmarshalJSON(payload.data, *r)) return {nullptr, err};
  // The controller's decoder leaves the record absent for null; nothing absent is applied.
  std::string_view text = payload.data;
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b != std::string_view::npos && text.substr(b, 4) == "null")
    return {nullptr, util::Error("security message payload is null")};
  return {std::move(r), {}};
}

template util::Result<std::shared_ptr<SecurityPoliciesInfo>> DecodePayload(const common::RawJSON&);
template util::Result<std::shared_ptr<SecurityAttachPolicyInfo>> DecodePayload(
    const common::RawJSON&);
template util::Result<std::shared_ptr<SecurityRoleInfo>> DecodePayload(const common::RawJSON&);
template util::Result<std::shared_ptr<SecurityRoleBindingInfo>> DecodePayload(
    const common::RawJSON&);
template util::Result<std::shared_ptr<SecurityDeleteMessageInfo>> DecodePayload(
    const common::RawJSON&);
template util::Result<std::shared_ptr<SecurityTransactionInfo>> DecodePayload(
    const common::RawJSON&);
template util::Result<std::shared_ptr<common::CACertInfo>> DecodePayload(const common::RawJSON&);
template util::Result<std::shared_ptr<RegisteredServiceInfo>> DecodePayload(const common::RawJSON&);
template util::Result<std::shared_ptr<TrustScoreInfo>> DecodePayload(const common::RawJSON&);

namespace {

// Decodes the payload, logging a failure the way the intake does: with the payload for policies
// and attachments, without it for the rest.
template <class T>
std::shared_ptr<T> Decoded(const common::SecurityMessageInfo& m, bool withPayload) {
  auto r = DecodePayload<T>(m.Message);
  if (r.err) {
    if (withPayload) {
      log::Error("%s: error in json unmarshaling: %s", r.err.What(), m.Message.data);
    } else {
      log::Error("%s: error in json unmarshaling", r.err.What());
    }
  }
  return r.value;
}

// The registered service as it may be logged: its OIDC client holds the client secret.
RegisteredServiceInfo Loggable(const RegisteredServiceInfo& r) {
  RegisteredServiceInfo shown = r;
  if (!shown.OIDCClientSpec.empty()) shown.OIDCClientSpec = "<withheld>";
  return shown;
}

}  // namespace

void SecurityIntake::handleSecurityMessageInfo(const common::SecurityMessageInfo* msg,
                                               const StatusChan& status) {
  if (!msg) {
    log::Error("security message is nil");
    return;
  }
  if (!status) {
    log::Error("status chan is nil");
    return;
  }
  std::lock_guard lk(mu_);
  log::Info("received security message of type %s", common::String(msg->MsgType));
  switch (msg->MsgType) {
    case common::POLICY_TYPE: {
      auto p = Decoded<SecurityPoliciesInfo>(*msg, true);
      if (!p) return;
      if (staged_) {
        staged_->PSync.Insert(std::move(p));
      } else {
        processSecurityPolicy(p);
      }
      return;
    }
    case common::ATTACH_POLICY_TYPE: {
      auto a = Decoded<SecurityAttachPolicyInfo>(*msg, true);
      if (!a) return;
      if (staged_) {
        staged_->ApSync.Insert(std::move(a));
      } else {
        processSecurityAttachPolicy(a);
      }
      return;
    }
    case common::ROLE_TYPE: {
      auto r = Decoded<SecurityRoleInfo>(*msg, false);
      if (!r) return;
      log::Info("received role %+v", LoggableRole(*r));
      if (staged_) {
        staged_->RSync.Insert(std::move(r));
      } else if (env_.rolesAndServices) {
        if (auto err = env_.rolesAndServices->ProcessSecurityRole(r, true))
          log::Error("failed to process security role: %s", err.What());
      }
      return;
    }
    case common::ROLE_BINDING_TYPE: {
      auto b = Decoded<SecurityRoleBindingInfo>(*msg, false);
      if (b) log::Info("received role binding %+v", *b);
      return;
    }
    case common::DELETE_TYPE: {
      auto d = Decoded<SecurityDeleteMessageInfo>(*msg, false);
      if (!d) return;
      if (staged_) {
        auto [at, fresh] = stagedDels_.try_emplace(
            std::tuple(int64_t(d->DelType), std::string_view(d->PolicyID),
                       std::string_view(d->RoleID), std::string_view(d->ClientID),
                       std::string_view(d->ServiceID), std::string_view(d->TrustID)),
            d);
        staged_->Dels.push_back(fresh ? std::move(d) : at->second);
      } else {
        processSecurityDelete(d);
      }
      return;
    }
    case common::TRANSACTION_TYPE: {
      auto t = Decoded<SecurityTransactionInfo>(*msg, false);
      if (!t) return;
      if (t->TransactionType == "END") {
        log::Info("END security transaction: %+v", *t);
        processEndTransaction(staged_.get());
        status->send("SecurityEndTransaction");
        stagedDels_.clear();
        staged_.reset();
      } else if (t->TransactionType == "BEGIN") {
        log::Info("BEGIN security transaction: %+v", *t);
        stagedDels_.clear();
        staged_ = secpolicy::NewSecurityPtrInfo();
      } else {
        log::Error("unknown security message type %d", int64_t(msg->MsgType));
      }
      return;
    }
    case common::CACERT_TYPE: {
      auto ca = Decoded<common::CACertInfo>(*msg, false);
      if (ca && env_.processCACertInfo) env_.processCACertInfo(std::move(ca));
      return;
    }
    case common::REGISTERED_SERVICE_TYPE: {
      auto s = Decoded<RegisteredServiceInfo>(*msg, false);
      if (!s) return;
      log::Info("received registered service %+v", Loggable(*s));
      if (staged_) {
        staged_->RsSync.Insert(std::move(s));
      } else if (env_.rolesAndServices) {
        if (auto err = env_.rolesAndServices->ProcessSecurityRegisteredService(s))
          log::Error("%s", err.What());
      }
      return;
    }
    case common::TRUSTSCORE_TYPE: {
      auto ts = Decoded<TrustScoreInfo>(*msg, false);
      if (!ts) return;
      log::Info("received trust score %+v", *ts);
      if (staged_) {
        staged_->TsSync.Insert(std::move(ts));
      } else if (auto err = tsm::ProcessSecurityTrustScore(trustScores_.get(), ts)) {
        log::Error("failed to process security trust score: %s", err.What());
      }
      return;
    }
    default:
      return;
  }
}

void SecurityIntake::processEndTransaction(secpolicy::SecurityPtrInfo* staged) {
  if (!staged) return;
  log::Info("end transaction: roles");
  if (env_.rolesAndServices) env_.rolesAndServices->EndTransactionRoles(staged->RSync.GetAll());
  log::Info("end transaction: policies");
  EndTransactionPolicyMap(staged->PSync.GetAll());
  log::Info("end transaction: attach policies");
  EndTransactionAttachPolicyMap(staged->ApSync.GetAll());
  log::Info("end transaction: registered services");
  if (env_.rolesAndServices)
    env_.rolesAndServices->EndTransactionRegisteredServicesMap(staged->RsSync.GetAll());
  log::Info("end transaction: trust scores");
  tsm::EndTransactionTrustScoreMap(*trustScores_, staged->TsSync.GetAll());
  log::Info("end transaction: deletes");
  for (const auto& d : staged->Dels) processSecurityDelete(d);
  log::Info("end transaction: all done");
}

void SecurityIntake::processSecurityDelete(const Rec<SecurityDeleteMessageInfo>& d) {
  if (!d) return;
  switch (d->DelType) {
    case common::POLICY_TYPE:
      log::Info("PCTRL process security delete policy ID=%s", d->PolicyID);
      policies_.Delete(d->PolicyID);
      if (env_.proxy) proxy::sendProxyServerDeletePolicy(*env_.proxy, d->PolicyID);
      return;
    case common::ATTACH_POLICY_TYPE: {
      log::Info("PCTRL process security delete attach policy ID=%s service ID=%s", d->PolicyID,
                d->ServiceID);
      attachments_.Delete(d->PolicyID, d->ServiceID);
      auto ids =
          env_.dir ? env_.dir->ContainerIDsByServiceID(d->ServiceID) : std::vector<std::string>{};
      if (ids.empty()) log::Info("PCTRL no containers for service ID=%s", d->ServiceID);
      for (const auto& id : ids) {
        if (auto c = env_.dir->ContainerByID(id)) {
          log::Info("PCTRL removing policy attachment for container ID=%s", id);
          EventPolicyDetach(env_.secEvents, d->PolicyID, d->ServiceID, c);
        } else {
          log::Warn("PCTRL no container ID=%s", id);
        }
      }
      return;
    }
    case common::ROLE_TYPE:
      log::Info("RCTRL process security delete role %s", d->RoleID);
      if (env_.rolesAndServices) env_.rolesAndServices->DeleteRole(d->RoleID);
      return;
    case common::REGISTERED_SERVICE_TYPE:
      log::Info("PCTRL process security delete registered service ID=%s", d->ServiceID);
      if (env_.rolesAndServices) env_.rolesAndServices->DeleteRegisteredService(d->ServiceID);
      return;
    case common::TRUSTSCORE_TYPE:
      log::Info("RCTRL process security delete trust score %s", d->TrustID);
      trustScores_->Delete(d->TrustID);
      return;
    default:
      log::Error("unhandled security delete type %s", common::String(d->DelType));
  }
}

void SecurityIntake::AffixToContainers(const std::string& policyID, int64_t version,
                                       const std::string& serviceID, bool enforcing) {
  auto ids = env_.dir ? env_.dir->ContainerIDsByServiceID(serviceID) : std::vector<std::string>{};
  log::Info("%d containers match service ID=%s: %v", int64_t(ids.size()), serviceID, ids);
  for (const auto& id : ids) {
    auto c = env_.dir->ContainerByID(id);
    if (!c) continue;
    log::Info("PCTRL container ID=%s is service ID=%s attached to policy ID=%s", id, serviceID,
              policyID);
    EventPolicyAttach(env_.secEvents, policyID, version, serviceID, enforcing, c);
  }
}

void SecurityIntake::processSecurityPolicy(const Rec<SecurityPoliciesInfo>& p) {
  if (!p) return;
  log::Info("PCTRL processing policy %#v", *p);
  policies_.Insert(p);
  log::Info("PCTRL forwarding policy ID=%s to proxy", p->PolicyID);
  if (env_.proxy) proxy::sendProxyServerPolicy(*env_.proxy, p);
  if (attachments_.PolicyVersion(p->PolicyID) == p->PolicyVersion) return;
  auto [services, enforcing] = attachments_.ServiceIDs(p->PolicyID);
  for (size_t i = 0; i < services.size(); i++)
    AffixToContainers(p->PolicyID, p->PolicyVersion, services[i], enforcing[i]);
}

void SecurityIntake::processSecurityAttachPolicy(const Rec<SecurityAttachPolicyInfo>& a) {
  if (!a) return;
  log::Info("PCTRL processing attach policy %#v", *a);
  auto enforcing = toBool(a->Enabled);
  if (enforcing.err) log::Error("PCTRL %s", enforcing.err.What());
  auto [policy, found] = policies_.Get(a->PolicyID);
  int64_t version = found ? policy->PolicyVersion : 0;
  attachments_.Insert(a->PolicyID, version, a->ServiceID, enforcing.value);
  AffixToContainers(a->PolicyID, version, a->ServiceID, enforcing.value);
}

void SecurityIntake::EndTransactionPolicyMap(const std::vector<Rec<SecurityPoliciesInfo>>& staged) {
  std::map<std::string, Rec<SecurityPoliciesInfo>> earlier;
  for (auto& p : policies_.GetAll()) earlier[p->PolicyID] = p;
  policies_.Init();
  for (const auto& p : staged) {
    if (!p) continue;
    auto it = earlier.find(p->PolicyID);
    if (it != earlier.end() && *it->second == *p) {
      log::Debug("PCTRL policy ID=%s already exists", p->PolicyID);
      policies_.Insert(p);
      continue;
    }
    if (it != earlier.end()) {
      log::Info("PCTRL changed policy ID=%s", p->PolicyID);
    } else {
      log::Info("PCTRL new policy ID=%s", p->PolicyID);
    }
    processSecurityPolicy(p);
  }
  for (const auto& [id, p] : earlier) {
    if (policies_.Get(id).second) continue;
    log::Info("PCTRL end transaction policy map deleting obsolete policy ID=%s", id);
    if (env_.proxy) proxy::sendProxyServerDeletePolicy(*env_.proxy, id);
  }
}

void SecurityIntake::EndTransactionAttachPolicyMap(
    const std::vector<Rec<SecurityAttachPolicyInfo>>& staged) {
  std::set<std::pair<std::string, std::string>> kept;
  for (const auto& a : staged) {
    if (!a) continue;
    auto enforcing = toBool(a->Enabled);
    if (enforcing.err) log::Error("PCTRL %+v %s", *a, enforcing.err.What());
    kept.emplace(a->PolicyID, a->ServiceID);
  }
  for (const auto& old : attachments_.AllAttachments()) {
    if (kept.count({old.PolicyID, old.ServiceID})) continue;
    auto ids =
        env_.dir ? env_.dir->ContainerIDsByServiceID(old.ServiceID) : std::vector<std::string>{};
    for (const auto& id : ids) {
      if (auto c = env_.dir->ContainerByID(id))
        EventPolicyDetach(env_.secEvents, old.PolicyID, old.ServiceID, c);
    }
    log::Info("PCTRL old attachment of policy ID=%s to service ID=%s no longer exists, deleted",
              old.PolicyID, old.ServiceID);
  }
  attachments_.Init();
  for (const auto& a : staged) processSecurityAttachPolicy(a);
}

void SecurityIntake::SetAllPoliciesToPermissive() {
  // The link's set-up calls this while a receiver may still be applying a transaction.
  std::lock_guard lk(mu_);
  for (const auto& a : attachments_.AllAttachments()) {
    if (!a.Enabled) continue;
    auto rec = std::make_shared<SecurityAttachPolicyInfo>();
    rec->PolicyID = a.PolicyID;
    rec->ServiceID = a.ServiceID;
    rec->Enabled = "FALSE";
    processSecurityAttachPolicy(rec);
  }
}

void SecurityIntake::handleContainerMDs(const std::vector<ContainerMDPtr>& mds, bool events) {
  if (!env_.bindContainerMDs) return;
  for (const auto& [id, sid] : env_.bindContainerMDs(mds)) {
    auto c = env_.dir ? env_.dir->ContainerByID(id) : nullptr;
    if (!c) {
      log::Warn("PCTRL no match for container ID=%s", id);
      continue;
    }
    auto attached = attachments_.Policies(sid);
    for (size_t i = 0; i < attached.ids.size(); i++) {
      log::Info("PCTRL container ID=%s is service ID=%s attached to policy ID=%s enforcing mode=%v",
                id, sid, attached.ids[i], bool(attached.enforcing[i]));
      if (events)
        EventPolicyAttach(env_.secEvents, attached.ids[i], attached.versions[i], sid,
                          attached.enforcing[i], c);
    }
    if (env_.assignRoles) env_.assignRoles(c);
  }
}

}  // namespace nk::nodekeep::security
