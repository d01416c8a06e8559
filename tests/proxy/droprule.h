#pragma once
// A destination that never answers the proxy: while one lives, a namespace drops the proxy's own
// (marked) packets to an address's port 80 before they leave, so its SYNs go unanswered.

#include <string>

#include "testing/certs/testca.h"

namespace nk::proxy::testing {

class DroppedProxySyns {
 public:
  DroppedProxySyns(std::string ns, std::string address)
      : ns_(std::move(ns)), address_(std::move(address)) {
    Run("-I");
  }
  ~DroppedProxySyns() { Run("-D"); }
  DroppedProxySyns(const DroppedProxySyns&) = delete;
  DroppedProxySyns& operator=(const DroppedProxySyns&) = delete;

 private:
  void Run(const char* op) {
    nk::testing::RunCommand({"ip", "netns", "exec", ns_, "iptables", "-t", "raw", op, "OUTPUT",
                             "-p", "tcp", "-d", address_, "--dport", "80", "-m", "mark", "--mark",
                             "0x40000000/0x40000000", "-j", "DROP"});
  }
  std::string ns_, address_;
};

}  // namespace nk::proxy::testing
