#pragma once
// The intake's container services on the agent's container map alone: process containers, their
// namespaces and implicit port maps. Assignment, address association, registered services and
// proxy servers are the topology's (AgentTopology adds them).

#include <memory>

#include "nodekeep/containers/map.h"
#include "nodekeep/kernel/intake.h"

namespace nk::nodekeep::kernel {

class MapContainerServices final : public NoContainerServices {
 public:
  explicit MapContainerServices(std::shared_ptr<containers::NamespaceContainerMap> map)
      : map_(std::move(map)) {}
  util::Result<safe::ContainerPtr> ProcessContainer(int32_t pid) override;
  std::optional<NamespaceTuple> NSTuple(const std::string& id) override;
  util::Result<NamespaceTuple> TgidNamespaces(int32_t pid) override;
  util::Result<safe::ContainerPtr> NewProcessContainer(int32_t pid,
                                                       const NamespaceTuple& tuple) override;
  safe::ContainerPtr ContainerByID(const std::string& id) override;
  safe::ContainerPtr AddImplicitPortMap(const std::string& ip, uint32_t port,
                                        const std::string& id) override;

 private:
  const std::shared_ptr<containers::NamespaceContainerMap> map_;
};

}  // namespace nk::nodekeep::kernel
