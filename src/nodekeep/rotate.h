#pragma once
// Renewal of workload certificates: every checkPeriod, the client and server certificates that
// have lived ageThresh are requested again, the requests spread over the processing window. The
// old certificate serves until its successor arrives.

#include <functional>

#include "keypair/maps.h"
#include "nodekeep/certs.h"
#include "nodekeep/seams.h"
#include "util/clock.h"

namespace nk::nodekeep {

struct RotationDeps {
  util::Clock& clock;
  keypair::CertMap& certs;
  ContainerDirectory& dir;
  // Role assignment (a new client request) and service assignment (a new server request), with
  // events off.
  std::function<void(const safe::ContainerPtr&)> assignRoles;
  std::function<void(const safe::ContainerPtr&)> assignService;
  std::function<util::Error()> sendVPNClientCSR;
  std::function<util::Error()> sendVPNServerCSR;
  bool forward = false;
};

// One pass: the aged certificates are looked for and renewed.
void RotatePass(const CertRotator& r, RotationDeps& d);
// Passes for ever, each checkPeriod after the previous one's start of waiting.
[[noreturn]] void RotateCerts(const CertRotator& r, RotationDeps& d);

}  // namespace nk::nodekeep
