#include "nodekeep/kernel/services.h"

#include "nodekeep/containers/pseudo.h"

namespace nk::nodekeep::kernel {

util::Result<safe::ContainerPtr> MapContainerServices::ProcessContainer(int32_t pid) {
  return map_->ProcessContainer(pid);
}

std::optional<NamespaceTuple> MapContainerServices::NSTuple(const std::string& id) {
  auto [tuple, ok] = map_->NSTuple(id);
  if (!ok) return std::nullopt;
  return tuple;
}

util::Result<NamespaceTuple> MapContainerServices::TgidNamespaces(int32_t pid) {
  return containers::TgidNamespaces(pid);
}

util::Result<safe::ContainerPtr> MapContainerServices::NewProcessContainer(
    int32_t pid, const NamespaceTuple& tuple) {
  return containers::NewProcessContainer(map_.get(), pid, tuple);
}

safe::ContainerPtr MapContainerServices::ContainerByID(const std::string& id) {
  return map_->ContainerByID(id);
}

safe::ContainerPtr MapContainerServices::AddImplicitPortMap(const std::string& ip, uint32_t port,
                                                            const std::string& id) {
  return map_->AddImplicitPortMap(ip, port, id);
}

}  // namespace nk::nodekeep::kernel
