#pragma once
// Policy and role events for the controller: a policy attached to or detached from the service of
// a container, a role bound to or unbound from a container. Each carries the attach or binding
// record merged with the container's reported record, and is offered to the security-event queue
// without waiting.

#include <cstdint>
#include <string>

#include "proxy/bridge.h"
#include "safe/container.h"
#include "util/chan.h"

namespace nk::nodekeep::security {

using EventChan = util::ChanPtr<proxy::SecEventPtr>;

void EventPolicyAttach(const EventChan& eventChan, const std::string& policyID,
                       int64_t policyVersion, const std::string& serviceID, bool enforcing,
                       const safe::ContainerPtr& c);
void EventPolicyDetach(const EventChan& eventChan, const std::string& policyID,
                       const std::string& serviceID, const safe::ContainerPtr& c);
void EventRoleBind(const EventChan& eventChan, const std::string& roleID,
                   const std::string& roleName, int64_t roleVersion, const std::string& containerID,
                   const safe::ContainerPtr& c);
void EventRoleUnbind(const EventChan& eventChan, const std::string& roleID,
                     const std::string& containerID, const safe::ContainerPtr& c);

}  // namespace nk::nodekeep::security
