// One role message naming N service accounts (4,000,000 by default: a 51 MB message), decoded and
// applied as the intake does it: the payload, then the role definition inside it, then the role
// table. Prints the process's resident size at its peak and 25 s after, and whether the role was
// taken.
//
//   role_accounts [N] [seconds to wait]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/jsonform.h"
#include "common/role/role.h"
#include "log/log.h"
#include "nodekeep/security/intake.h"
#include "rusage/monitor.h"

namespace {

long StatusKiB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 4000000;
  const int wait = argc > 2 ? std::atoi(argv[2]) : 25;
  nk::common::RawJSON payload;
  {
    std::string spec = R"({"metadata":{"name":"r"},"spec":{"service_account":[)";
    for (long i = 0; i < n; i++) {
      if (i) spec += ',';
      spec += "\"a" + std::to_string(i) + '"';
    }
    spec += "]}}";
    nk::common::SecurityRoleInfo r;
    r.RoleID = "r-many";
    r.RoleName = "r";
    r.RoleVersion = 1;
    r.RoleSpec = std::move(spec);
    payload.data = nk::common::MarshalJSON(r).value;
  }
  std::printf("message %zu bytes, %ld accounts; RSS before %ld KiB\n", payload.data.size(), n,
              StatusKiB("VmRSS"));
  nk::common::role::Records table;
  {
    auto r = nk::nodekeep::security::DecodePayload<nk::common::SecurityRoleInfo>(payload);
    payload = {};
    if (r.err) {
      std::printf("payload refused: %s\n", r.err.What().c_str());
    } else {
      auto info = nk::common::role::Decode(r.value->RoleSpec);
      if (info.err) {
        std::printf("role refused: %s\n", info.err.What().c_str());
      } else {
        auto err = table.AddInfo(info.value, r.value->RoleID, r.value->RoleVersion);
        std::printf("role taken%s\n", err ? (": " + err.What()).c_str() : "");
      }
    }
  }
  nk::rusage::ReleaseFreeMemory();
  std::printf("peak RSS %ld KiB; RSS after %ld KiB\n", StatusKiB("VmHWM"), StatusKiB("VmRSS"));
  std::this_thread::sleep_for(std::chrono::seconds(wait));
  std::printf("RSS %d s later %ld KiB\n", wait, StatusKiB("VmRSS"));
  auto after = nk::common::role::Decode(
      R"({"metadata":{"name":"after"},"spec":{"service_account":["sa-after"]}})");
  std::printf("a small role after it: %s\n", after.err ? after.err.What().c_str() : "decoded");
  return 0;
}
