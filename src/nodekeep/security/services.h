#pragma once
// Registered services from the controller (and the services file): decoding, conversion and
// validation of each record, the client and server sides on this host, the handling report, the
// assignment of a registered service to a local container found at its backend, the endpoint
// pseudo-containers of an access-tier host, and deletes.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/service/file.h"
#include "common/service/registered.h"
#include "nodekeep/containers/map.h"
#include "secpolicy/tables.h"

namespace nk::nodekeep::security {

struct ServicesEnv {
  common::service::ExpandedServiceMapInfo* services = nullptr;
  common::service::ServiceHandlingMap* handling = nullptr;
  containers::NamespaceContainerMap* dir = nullptr;
  std::map<std::string, std::string> hostTags;
  std::vector<std::string> siteDomainNames;  // site_domain_names split at ","
  bool visibilityOnly = false;
  bool accessTier = false;
  bool hostOnly = true;
  // Asks the live interception rule set to rebuild (never waits).
  std::function<void()> scheduleUpdate;
  std::function<void(const safe::ContainerPtr& c, bool emit)> assignService;
  std::function<void(const safe::ContainerPtr& c, bool emit)> assignRoles;
  // Container metadata for this service name, with events.
  std::function<void(const safe::ContainerPtr& c, const std::string& serviceName)> generateMD;
  // Reports the container record to the controller.
  std::function<void(const safe::ContainerPtr& c)> sendContainer;
  std::function<void(const safe::ContainerPtr& c)> deleteProxyServer;
};

class ServiceProcessor {
 public:
  explicit ServiceProcessor(ServicesEnv env) : env_(std::move(env)) {}

  util::Error processSecurityRegisteredService(const common::RegisteredServiceInfo* r, bool last);
  void EndTransactionRegisteredServicesMap(
      const std::vector<secpolicy::Rec<common::RegisteredServiceInfo>>& staged);
  void DeleteRegisteredService(const std::string& serviceID);
  // A link's server end resolved to this local container at ip:port.
  void CheckRegisteredService(const safe::ContainerPtr& c, const std::string& ip, uint32_t port);
  // The service whose backend one of the container's host port bindings reaches.
  util::Result<common::service::ExpandedPtr> ContainerMatches(const std::string& containerID);
  void CreateAndUpdateServiceEndpointContainers();
  // Files the services of the file that apply to this host (any cluster), by name.
  util::Error LoadServicesFile(const std::string& file);

 private:
  void ScheduleUpdate() {
    if (env_.scheduleUpdate) env_.scheduleUpdate();
  }
  ServicesEnv env_;
};

// Whether every server name is one of the site's domain names, or one label under a "*." name.
bool isSubsetDomainNames(const std::vector<std::string>& names,
                         const std::vector<std::string>& siteDomainNames);

}  // namespace nk::nodekeep::security
