// Certificate renewal on a virtual clock with a 9 s certificate lifetime: passes every 2/27 of
// it, renewal once 2/3 of it have passed, the requests spread over the processing window.

#include "nodekeep/rotate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/certs/certworld.h"
#include "tests/nodekeep/log_capture.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Never freed: the rotator runs on after the test.
struct RotateWorld {
  nk::testing::CertWorld w;
  util::VirtualClock clock;
  keypair::CertMap certs{clock};
  std::mutex mu;
  Strings roles, services, vpn;  // guarded by mu
  RotationDeps deps{
      .clock = clock,
      .certs = certs,
      .dir = w.dir,
      .assignRoles = [this](const safe::ContainerPtr& c) { Note(roles, (*c)->ContainerID); },
      .assignService = [this](const safe::ContainerPtr& c) { Note(services, (*c)->ContainerID); },
      .sendVPNClientCSR = [this] { return Note(vpn, "client"), util::Error(); },
      .sendVPNServerCSR = [this] { return Note(vpn, "server"), util::Error(); },
      .forward = true};
  void Note(Strings& s, const std::string& v) {
    std::lock_guard lk(mu);
    s.push_back(v);
  }
  Strings Sorted(const Strings& s) {
    std::lock_guard lk(mu);
    Strings out = s;
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(Rotation, AgedCertificatesAreRenewedWithThePauseSpread) {
  nk::testing::LogCapture logs;
  auto* w = new RotateWorld;
  w->w.dir.Add("c1", "/web", {"10.1.1.1"});
  // Texts that are no certificates count from when they were stored: now.
  for (const char* id : {"c1", "gone", "vpn-client"}) w->certs.AddClientContainer(id, "-", "-");
  w->certs.AddServerContainer("c1", "-", "-", "svc-1", "web");

  const CertRotator r = NewCertRotator(9s);
  util::StartTask("Rotate", [w, r] { RotateCerts(r, w->deps); });
  // Nine passes find nothing: the ninth comes at 5.999999994 s, short of 6 s.
  for (int pass = 1; pass <= 9; pass++) {
    ASSERT_TRUE(w->clock.AwaitTimers(1, 10s)) << pass;
    w->clock.Advance(r.checkPeriod);
    ASSERT_TRUE(logs.Wait("INFO no certs need rotation", pass)) << pass;
  }
  EXPECT_TRUE(logs.Wait("INFO starting cert rotation looking for certs older than 6s"));
  ASSERT_TRUE(w->clock.AwaitTimers(1, 10s));
  w->clock.Advance(r.checkPeriod);
  // Four identities share 222.222222 ms; only c1's client and server renewals pause.
  ASSERT_TRUE(logs.Wait("INFO sleeping for 55.555555ms between each CSR"));
  for (int pause = 0; pause < 2; pause++) {
    ASSERT_TRUE(w->clock.AwaitTimers(1, 10s)) << pause;
    w->clock.Advance(55555555ns);
  }
  ASSERT_TRUE(w->clock.AwaitTimers(1, 10s));  // waiting for the next pass
  EXPECT_EQ(w->Sorted(w->roles), (Strings{"c1"}));
  EXPECT_EQ(w->Sorted(w->services), (Strings{"c1"}));
  EXPECT_EQ(w->Sorted(w->vpn), (Strings{"client"}));
  std::string text = logs.Sync();
  EXPECT_NE(text.find("EROR cannot find container ID=gone"), std::string::npos);
  EXPECT_NE(text.find("INFO checking rotation for client container ID=vpn-client"),
            std::string::npos);
  EXPECT_NE(text.find("INFO checking rotation for server container ID=c1"), std::string::npos);
  EXPECT_LT(text.rfind("checking rotation for client container"),
            text.find("checking rotation for server container"));
}

}  // namespace
}  // namespace nk::nodekeep
