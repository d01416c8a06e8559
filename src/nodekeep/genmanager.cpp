#include "nodekeep/genmanager.h"

#include "common/jsonform.h"
#include "log/log.h"
#include "nodekeep/certlink.h"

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
  // The CA is handled at once, inside a transaction too, by the certificate side.
  auto* certs = dynamic_cast<CertControllerLink*>(a_.subsystems.controller.get());
  if (msg.MsgType == common::CACERT_TYPE && certs) {
    auto info = std::make_shared<common::CACertInfo>();
    if (auto err = common::UnmarshalJSON(msg.Message.data, *info)) {
      log::Error("failed to decode the CA certificate message: %s", err.What());
      return;
    }
    certs->ProcessCACert(info);
    return;
  }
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
