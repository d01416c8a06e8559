#pragma once
// The security state's process-wide tables of roles and registered services: made empty at load,
// they live as long as the agent.

#include <memory>

#include "common/role/role.h"
#include "common/service/registered.h"

namespace nk::nodekeep::security {

struct Tables {
  Tables(common::service::Resolver resolve, common::service::LocalAddressTest local)
      : services(std::move(resolve), std::move(local)) {}
  common::role::Records roles;
  common::service::ExpandedServiceMapInfo services;
  common::service::ServiceHandlingMap handling;
};

}  // namespace nk::nodekeep::security
