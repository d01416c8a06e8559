// The whole agent, started as the agent starts itself, on three outside peers: the fake kernel on
// its datagram pair, a real Docker daemon (testing/docker) and the Go fake controller on loopback,
// trusted through the installation directory's cacert.crt, sending its CA and signing requests.
// A started container and a kernel link of its process reach the controller as a container event,
// a link with the container's ID and a certificate request; the signed certificate reaches the
// proxy; the control-state dump shows both connections up.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keypair/keypair.h"
#include "nodekeep/agent.h"
#include "nodekeep/containers/pseudo.h"
#include "nodekeep/ctrldump.h"
#include "testing/docker/harness.h"
#include "testing/fake_kernel/fake_kernel.h"
#include "tests/nodekeep/agent_rig.h"
#include "tests/nodekeep/controller_watch.h"
#include "tests/nodekeep/ctrl_log.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/parapet/link_fixture.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;
using nk::testing::FakeKernel;
using parapet::testing::FakeController;
using parapet::testing::Json;
using testdocker::DockerHost;
using testing::AwaitLog;
using testing::kPatience;
using testing::Received;

// The agent's control-state dump into its own file in the test's log folder, on a clock of its own
// that moves a whole period every 2 s.
class DumpEveryTwoSeconds : public ControlDump {
 public:
  DumpEveryTwoSeconds(const Agent& a, const Assembly& parts, ctrllog::CtrlLogFolder& log)
      : a_(a), parts_(parts), log_(log) {}
  void ctrlDumper(const ProxyQueues& proxy, parapet::ParapetClient& client) override {
    DumpSources s = AgentDumpSources(a_, parts_.controller, parts_.security);
    // The dump runs on after the test, and so does its clock.
    auto* clock = new util::VirtualClock(std::chrono::system_clock::now());
    std::thread([clock] {
      for (;;) {
        std::this_thread::sleep_for(2s);
        clock->Advance(kDumpPeriod);
      }
    }).detach();
    s.clock = clock;
    const auto err = log_.Run([&] { CtrlDump(std::move(s)).ctrlDumper(proxy, client); });
    if (err) log::Error("no control log for the test: %s", err.What());
  }

 private:
  const Agent& a_;
  const Assembly parts_;
  ctrllog::CtrlLogFolder& log_;
};

TEST(AgentEndToEnd, ContainerAndItsLinkReachTheControllerAndItsCertificateTheProxy) {
  if (auto why = DockerHost::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  nk::testing::LogCapture logs;
  auto docker = DockerHost::Start();
  FakeController fc(parapet::testing::Certs(), "good", "normal", "allow", /*sign=*/true);
  ASSERT_NE(fc.port(), 0);
  Received received(fc);

  // The seams: the fake kernel, the test's Docker daemon, a proxy stand-in that shows what it
  // is handed, the dump every 2 s. Everything else is what the agent runs.
  static auto* dumpLog = new ctrllog::CtrlLogFolder;  // the dump task runs on after the test
  auto proxyRecords = util::MakeChan<UserProxyInfoPtr>(1000);
  testing::AgentRig rig = testing::StartAgent({
      .controller = fc.addr(),
      .caFile = parapet::testing::Certs() + "/ca.crt",
      .dir = parapet::testing::TempDir(),
      .dockerSocket = docker->Socket(),
      .proxyObserver = [proxyRecords](int, const UserProxyInfoPtr& r) { proxyRecords->send(r); },
      .dump =
          [](const Agent& a, const Assembly& parts) {
            return std::make_shared<DumpEveryTwoSeconds>(a, parts, *dumpLog);
          },
  });
  ASSERT_EQ(rig.error, "");
  auto& fk = rig.kernel;

  auto hello = fk->Next(kPatience);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->cmd, kernel::CMD_HELLO);
  ASSERT_TRUE(AwaitLog(logs, "connected to docker daemon"));

  // The container starts: its START event reaches the controller.
  const std::string id = docker->Run("web", {"sleep", "1000"});
  Json start = received.Await("ContainerEventsInfo", [&](const Json& r) {
    return r.value("ContainerID", "") == id && r.value("Action", "") == "START";
  });
  ASSERT_FALSE(start.is_null()) << "no START event for " << id;
  EXPECT_EQ(start.value("ContainerName", ""), "/web");

  // A new kernel link of the container's process: reported with the container's ID.
  const int pid = std::stoi(docker->Docker({"inspect", "--format", "{{.State.Pid}}", id}));
  auto tuple = containers::TgidNamespaces(pid);
  ASSERT_FALSE(tuple.err) << tuple.err.What();
  const auto rec = nk::testing::TopoLink(0xe2e1, "10.0.0.9", 80, 1, tuple.value, pid);
  ASSERT_TRUE(fk->Send(nk::testing::FamilyFrame(FakeKernel::kFamily, 1, kernel::CMD_NEW_LINK,
                                                nk::testing::RecordBytes(rec))));
  Json link = received.Await("LinksInfo", [&](const Json& r) {
    return r.value("LinkID", "") == "000000000000e2e1" && !r.value("SrcID", "").empty();
  });
  ASSERT_FALSE(link.is_null()) << "no resolved LinksInfo for the container's link";
  EXPECT_EQ(link.value("SrcID", ""), id);
  EXPECT_EQ(link.value("DestIP", ""), "10.0.0.9");

  // A certificate request: with the controller's CA new, the host's processes outside any
  // container get their "Unidentified" container and its client certificate (a container gets
  // one of its own only once a role matches it: nodekeep_rolecert_test). The controller signs it
  // and the proxy gets the certificate, for the request's key.
  Json csr = received.Await(
      "CASignReqInfo",
      [](const Json& r) {
        return r.value("ReqPEM", "").find("CERTIFICATE REQUEST") != std::string::npos;
      },
      "CASignInfo");
  ASSERT_FALSE(csr.is_null()) << "no certificate request reached the controller";
  std::shared_ptr<UserProxyCertInfo> cert;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cert && std::chrono::steady_clock::now() < until) {
    util::Select(util::Recv(proxyRecords,
                            [&](UserProxyInfoPtr r) {
                              if (r && r->MsgType == USER_PROXY_CERT_INFO && r->UserProxyCertInfo &&
                                  r->UserProxyCertInfo->ContainerID == containers::kUnidentified &&
                                  !r->UserProxyCertInfo->Cert.empty())
                                cert = r->UserProxyCertInfo;
                            }),
                 util::Timeout(5s));
  }
  ASSERT_TRUE(cert) << "the proxy got no certificate for the Unidentified container";
  EXPECT_TRUE(cert->Client);
  EXPECT_TRUE(keypair::CertPEMMatchesKeyPEM(cert->Cert, cert->Priv));

  // The dump: both links up, the proxy's answers those of its stand-in.
  EXPECT_TRUE(dumpLog->Await("Nodekeep connection to Parapet is CONNECTED", kPatience));
  EXPECT_TRUE(dumpLog->Await("Connection to drumlin is CONNECTED", kPatience));
  EXPECT_TRUE(dumpLog->Await("Server proxy has no active connections", kPatience));
  EXPECT_EQ(logs.Count("no control log for the test"), 0);
}

}  // namespace
}  // namespace nk::nodekeep
