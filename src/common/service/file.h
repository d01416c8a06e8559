#pragma once
// The local services file (a JSON array of {"service": ..., "oidc_client": ...}, or of the older
// flat specifications) and the filter that keeps the services that apply to this host.

#include <string>
#include <vector>

#include "common/selector.h"
#include "common/service/registered.h"
#include "common/service/service.h"

namespace nk::common::service {

util::Result<std::vector<ExpandedServiceInfo>> ReadServicesFile(const std::string& path);

// The selectors that are present and not empty, in order.
SelectorList normalizeHostTagSelector(const std::vector<LabelSelector>& selectors);

// The services of the list that apply to a host with these tags in this cluster ("*": any).
std::vector<ExpandedServiceInfo> FilterServicesByHostTagsAndCluster(
    const std::vector<ExpandedServiceInfo>& services, const HostTags& hostTags,
    const std::string& cluster);

// Empty OpenID Connect paths of an enabled specification get their defaults ("/", "/api").
void SetOIDCDefaults(Info& spec);

}  // namespace nk::common::service
