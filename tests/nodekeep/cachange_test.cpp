// The controller's CA certificate: a new CA re-requests every identity (the "Unidentified"
// pseudo-container first, numbered from "0" again), the same CA releases what waited for it, and
// an empty one changes nothing.

#include "nodekeep/cachange.h"

#include <gtest/gtest.h>

#include <thread>

#include "nodekeep/certlink.h"
#include "testing/certs/certworld.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep {
namespace {

class CAChange : public ::testing::Test {
 protected:
  CAChange() {
    for (int side = 0; side < 2; side++) {
      takers_.emplace_back([this, side] {
        ProxyQueues::Handler alive(w_.proxyQueues, side);
        while (w_.proxyQueues.cacertChan[side]->recv().ok) cas_[side]++;
      });
    }
  }
  ~CAChange() override {
    for (auto& ch : w_.proxyQueues.cacertChan) ch->close();
    for (auto& t : takers_) t.join();
  }
  void Process(const std::string& pem, bool forward = false) {
    auto info = std::make_shared<common::CACertInfo>();
    info->CACertPEM = pem;
    info->ClusterName = "test-cluster";
    CAChangeDeps d{w_.proxyQueues, w_.fx.Map(), w_.csrs, w_.certs,
                   w_.certsCode,   assigner_,   forward};
    processCACertInfo(info, d);
  }
  std::vector<std::string> SentContainers() {
    std::vector<std::string> out;
    for (const auto& s : w_.Sent()) out.push_back(w_.csrs.ClientInfo(s.ID).containerID);
    return out;
  }

  testing::LogCapture log_;
  testing::CertWorld w_;
  testing::RecordingProxy proxy_{w_.proxyQueues};
  // No roles and no registered service: containers get client identities without roles.
  struct NoRoles : RoleAndServiceState {
    RoleMatches AddRoleMatches(const common::ContainerEventsInfo&) override { return {}; }
    util::Result<Spec> ContainerMatches(const std::string&) override {
      return {nullptr, util::Error("no match")};
    }
    void AddLabelsFromExtensions(const common::service::Info&, safe::Labels&) override {}
    void handleContainerMDs(const std::vector<ContainerMDPtr>&, EmitEventsFlag) override {}
  } state_;
  Assigner assigner_{AssignerDeps{w_.dir,
                                  w_.certsCode,
                                  w_.csrs,
                                  state_,
                                  [](const safe::ContainerPtr&) {},
                                  util::MakeChan<SecEventPtr>(10),
                                  {},
                                  false}};
  std::atomic<int> cas_[2] = {0, 0};
  std::vector<std::thread> takers_;
};

TEST_F(CAChange, ANewCADiscardsEverythingAndAsksAgain) {
  w_.dir.Add("c1", "/web", {"10.1.1.1"});
  w_.certs.AddClientContainer("c1", "old-cert", "old-key");
  ASSERT_FALSE(w_.csrs.AddClientCSR("c1", "stale-csr", "stale-key").err);  // filed as "0"
  ASSERT_FALSE(w_.csrs.AddClientCSR("c1", "stale-csr", "stale-key").err);  // "1"

  Process("CA-1", /*forward=*/true);
  EXPECT_EQ(cas_[0] + cas_[1], 2);
  EXPECT_EQ(w_.fx.Map().ClusterName(), "test-cluster");
  EXPECT_EQ(w_.fx.Map().CACertPEM(), "CA-1");
  EXPECT_TRUE(w_.csrs.Ready());
  EXPECT_TRUE(w_.certs.ClientInfo("c1").err);  // the old certificate is gone
  auto deletes = proxy_.Of(1, USER_PROXY_DELETE_CERT_INFO);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]->UserProxyCertInfo->IP, std::vector<std::string>{"*"});

  // Numbered from "0" again, the "Unidentified" pseudo-container's first, then the VPN pair.
  auto sent = w_.Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].ID, "0");
  EXPECT_EQ(w_.csrs.ClientInfo("0").containerID, "Unidentified");
  EXPECT_EQ(w_.csrs.ClientInfo("1").containerID, "vpn-client");
  EXPECT_EQ(w_.csrs.ServerInfo("2").containerID, "vpn-server");
  std::string text = log_.Sync();
  for (const char* line :
       {"INFO CCTRL received CA cert", "INFO CCTRL new CA cert is different from the old CA cert",
        "INFO CCTRL discarding all certs",
        "INFO CCTRL new CA cert: examining container ID=c1, container name=/web"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(CAChange, TheSameCAReleasesWhatWaitedOnce) {
  Process("CA-1");
  const size_t first = w_.Sent().size();
  // Disconnected: requests wait for the CA.
  w_.csrs.SetReady(false);
  auto rid = w_.csrs.AddClientCSR("c9", "waiting-csr", "waiting-key");
  ASSERT_FALSE(rid.err);

  // Every request still unanswered goes again: the waiting one and those of the first CA.
  const size_t pending = w_.csrs.AllClientInfo().rids.size() + w_.csrs.AllServerInfo().rids.size();
  Process("CA-1");
  auto sent = w_.Sent();
  ASSERT_EQ(sent.size(), first + pending);
  EXPECT_TRUE(std::any_of(sent.begin() + first, sent.end(), [&](const common::CASignInfo& s) {
    return s.ID == rid.value && s.ReqPEM == "waiting-csr";
  }));
  EXPECT_TRUE(log_.Wait("INFO CCTRL sending to Parapet all pending CSRs"));

  Process("CA-1");  // ready already: nothing again
  EXPECT_EQ(w_.Sent().size(), first + pending);
  EXPECT_EQ(log_.Count("INFO CCTRL new CA cert is the same as the old CA cert"), 2);
  EXPECT_EQ(log_.Count("sending to Parapet all pending CSRs"), 1);
}

TEST_F(CAChange, AnEmptyCAChangesNothing) {
  Process("");
  EXPECT_EQ(cas_[0] + cas_[1], 0);
  EXPECT_TRUE(w_.Sent().empty());
  EXPECT_EQ(w_.fx.Map().CACertPEM(), "");
  EXPECT_EQ(log_.Count("CCTRL received CA cert"), 1);
}

}  // namespace
}  // namespace nk::nodekeep
