#include "nodekeep/genmanager.h"

#include "log/log.h"

namespace nk::nodekeep {

util::Error gmForParapet::AddException(const std::string& rule) {
  return a_.subsystems.interception->AddException(rule);
}

util::Error gmForParapet::DeleteAllExceptions() {
  return a_.subsystems.interception->DeleteAllExceptions();
}

void gmForParapet::HandleContainerMDs(
    const std::vector<common::Ref<common::ContainerMDInfo>>& mds) {
  a_.subsystems.security->HandleContainerMDs(mds, /*events=*/true);
}

void gmForParapet::HandleSecurityMessageInfo(const common::SecurityMessageInfo& msg,
                                             const parapet::StatusChan& status) {
  a_.subsystems.security->HandleSecurityMessageInfo(msg, status);
}

void gmForParapet::ReceiveCert(const common::CASignInfo& info) {
  a_.subsystems.controller->ReceiveCert(info);
}

void gmForParapet::SetAllPoliciesToPermissive() {
  a_.subsystems.security->SetAllPoliciesToPermissive();
}

void gmForParapet::SetParapetIP(std::vector<std::string> ips) {
  a_.parapetInfo.SetResolvedIP(std::move(ips));
}

}  // namespace nk::nodekeep
