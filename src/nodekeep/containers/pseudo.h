#pragma once
// Pseudo-containers: host processes standing as process containers, the one "Unidentified"
// container for connections whose client cannot be traced, and the endpoints of registered
// services served here; and the addresses a container's proxy server certificate must cover.
//
// The constructors read the host facts, /proc and the process cache before the map's lock is
// taken; the map locks only to look up and to store.

#include <string>
#include <vector>

#include "common/service.h"
#include "nodekeep/containers/map.h"

namespace nk::nodekeep::containers {

inline constexpr const char* kUnidentified = "Unidentified";
// Longest printed interception list kept in a label of the agent's own process container.
inline constexpr size_t kMaxListLabelBytes = 140;

// The name-based (SHA-1) UUID of `name` in the service-endpoint namespace, in canonical form.
std::string ServiceEndpointUUID(const std::string& name);

util::Result<ContainerPtr> NewServiceEndpointContainer(
    NamespaceContainerMap* m, const common::service::ExpandedServiceInfo* svc);
util::Result<ContainerPtr> NewUnidentifiedContainer(NamespaceContainerMap* m);
util::Result<ContainerPtr> NewProcessContainer(NamespaceContainerMap* m, int32_t pid,
                                               const Tuple& tuple);

// The container's own addresses that are not the host's, its host port bindings, and for a
// container serving a registered service without an endpoint container of its own, the service's
// frontend addresses on this host.
std::vector<std::string> IPsForProxy(NamespaceContainerMap& m, const ContainerPtr& c);

}  // namespace nk::nodekeep::containers
