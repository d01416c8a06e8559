#pragma once
// The agent core's general manager for the controller link: each operation forwards to one
// process-wide object.

#include "nodekeep/agent.h"
#include "parapet/client.h"

namespace nk::nodekeep {

class gmForParapet : public parapet::GenManager {
 public:
  explicit gmForParapet(Agent& a) : a_(a) {}
  util::Error AddException(const std::string& rule) override;
  std::string ConfigDir() override { return a_.dir; }
  util::Error DeleteAllExceptions() override;
  void HandleContainerMDs(const std::vector<common::Ref<common::ContainerMDInfo>>& mds) override;
  void HandleSecurityMessageInfo(const common::SecurityMessageInfo& msg,
                                 const parapet::StatusChan& status) override;
  void ReceiveCert(const common::CASignInfo& info) override;
  void SetAllPoliciesToPermissive() override;
  void SetParapetIP(std::vector<std::string> ips) override;
  std::string ParapetAddr() override { return a_.parapetInfo.Addr(); }
  std::vector<std::string> ParapetIP() override { return a_.parapetInfo.ResolvedIP(); }
  uint64_t ParapetPort() override { return a_.parapetInfo.Port(); }

 private:
  Agent& a_;
};

}  // namespace nk::nodekeep
