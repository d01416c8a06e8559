#pragma once
// An ipset tool that records its calls and succeeds.

#include <mutex>
#include <string>
#include <vector>

#include "ct/ipset.h"

namespace nk::ct {

class RecordingIPSet : public IPSetTool {
 public:
  util::Result<std::string> Run(const std::vector<std::string>& args, util::Duration) override {
    std::lock_guard lk(mu_);
    calls_.push_back(args);
    return {};
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;  // guarded by mu_
};

}  // namespace nk::ct
