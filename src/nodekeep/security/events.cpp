#include "nodekeep/security/events.h"

#include <chrono>
#include <mutex>

#include "common/jsonform.h"
#include "log/log.h"

namespace nk::nodekeep::security {
namespace {

using proxy::SecEventPtr;
using proxy::sendSecEvent;

// The body of a role-binding event: the binding followed by the container's reported record, both
// flattened into one object (they share no field name).
struct RoleBindEvent {
  common::Embedded<common::SecurityRoleBindingInfo> SecurityRoleBindingInfo;
  common::Embedded<common::ContainerEventsInfo> ContainerEventsInfo;
};
NK_RECORD(RoleBindEvent, SecurityRoleBindingInfo, ContainerEventsInfo)

struct PolicyEvent {
  common::Embedded<common::SecurityAttachPolicyInfo> SecurityAttachPolicyInfo;
  common::Embedded<common::ContainerEventsInfo> ContainerEventsInfo;
};
NK_RECORD(PolicyEvent, SecurityAttachPolicyInfo, ContainerEventsInfo)

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Encodes the body under the container's read lock and offers the event to the queue.
template <class Body, class Rec>
void SendMerged(const util::ChanPtr<SecEventPtr>& eventChan, std::string type, std::string action,
                std::shared_ptr<Rec> rec, const safe::ContainerPtr& c) {
  auto ev = std::make_shared<common::SecurityEventsInfo>();
  ev->Timestamp = UnixNanos();
  ev->EventType = std::move(type);
  ev->EventAction = std::move(action);
  util::Result<std::string> json;
  {
    auto rl = c->RLocker();
    std::lock_guard lk(rl);
    Body body{std::move(rec), c->Reported()};
    json = common::MarshalJSON(body);
  }
  if (json.err) {
    log::Error("%s", json.err.What());
    return;
  }
  ev->EventJSON = std::move(json.value);
  sendSecEvent(eventChan, ev);
}

}  // namespace

void EventRoleBind(const util::ChanPtr<SecEventPtr>& eventChan, const std::string& roleID,
                   const std::string& roleName, int64_t roleVersion, const std::string& containerID,
                   const safe::ContainerPtr& c) {
  if (!eventChan) {
    log::Error("Invalid nil arg: eventChan");
    return;
  }
  if (!c) {
    log::Error("Invalid nil arg: container");
    return;
  }
  auto binding = std::make_shared<common::SecurityRoleBindingInfo>();
  binding->RoleID = roleID;
  binding->RoleName = roleName;
  binding->RoleVersion = roleVersion;
  binding->ClientID = containerID;
  binding->BoundAt = UnixNanos();
  binding->Enabled = "TRUE";
  SendMerged<RoleBindEvent>(eventChan, "role", "affix", std::move(binding), c);
}

void EventRoleUnbind(const util::ChanPtr<SecEventPtr>& eventChan, const std::string& roleID,
                     const std::string& containerID, const safe::ContainerPtr& c) {
  if (!eventChan) {
    log::Error("Invalid nil arg: eventChan");
    return;
  }
  if (!c) {
    log::Error("Invalid nil arg: container");
    return;
  }
  auto binding = std::make_shared<common::SecurityRoleBindingInfo>();
  binding->RoleID = roleID;
  binding->ClientID = containerID;
  binding->BoundAt = UnixNanos();
  binding->Enabled = "TRUE";
  SendMerged<RoleBindEvent>(eventChan, "role", "unfix", std::move(binding), c);
}

void EventPolicyAttach(const util::ChanPtr<SecEventPtr>& eventChan, const std::string& policyID,
                       int64_t policyVersion, const std::string& serviceID, bool enforcing,
                       const safe::ContainerPtr& c) {
  if (!eventChan || !c || policyID.empty() || serviceID.empty()) {
    log::Error("Invalid arg");
    return;
  }
  auto a = std::make_shared<common::SecurityAttachPolicyInfo>();
  a->PolicyID = policyID;
  a->PolicyVersion = policyVersion;
  a->ServiceID = serviceID;
  a->AttachedAt = UnixNanos();
  a->Enabled = enforcing ? "TRUE" : "FALSE";
  SendMerged<PolicyEvent>(eventChan, "policy", "affix", std::move(a), c);
}

void EventPolicyDetach(const util::ChanPtr<SecEventPtr>& eventChan, const std::string& policyID,
                       const std::string& serviceID, const safe::ContainerPtr& c) {
  if (!eventChan || !c || policyID.empty() || serviceID.empty()) {
    log::Error("Invalid arg");
    return;
  }
  auto a = std::make_shared<common::SecurityAttachPolicyInfo>();
  a->PolicyID = policyID;
  a->ServiceID = serviceID;
  a->AttachedAt = UnixNanos();
  a->Enabled = "TRUE";
  SendMerged<PolicyEvent>(eventChan, "policy", "unfix", std::move(a), c);
}

}  // namespace nk::nodekeep::security
