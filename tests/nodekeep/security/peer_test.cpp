// The security intake behind the real controller link, with the Go fake controller sending
// scripted security messages whose payloads Go's encoding/json wrote from the controller's structs.

#include <gtest/gtest.h>

#include "parapet/link.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/nodekeep/security/world.h"
#include "tests/parapet/link_fixture.h"
#include "util/tasks.h"

namespace nk::nodekeep::security {
namespace {

using parapet::testing::Certs;
using parapet::testing::FakeController;
using Strings = std::vector<std::string>;

// The controller link's general manager hands security messages to the intake.
class IntakeGen : public parapet::testing::FakeGen {
 public:
  explicit IntakeGen(SecurityIntake& intake) : intake_(intake) {}
  void HandleSecurityMessageInfo(const common::SecurityMessageInfo& m,
                                 const parapet::StatusChan& status) override {
    intake_.handleSecurityMessageInfo(&m, status);
  }

 private:
  SecurityIntake& intake_;
};

// One link to the fake controller, never freed: its tasks run on after the test.
struct Linked {
  testing::World* w = new testing::World;
  std::shared_ptr<IntakeGen> gen = std::make_shared<IntakeGen>(w->intake);
  parapet::ParapetClient* client;
  explicit Linked(const FakeController& fc) {
    gen->addr = fc.addr();
    gen->dir = parapet::testing::TempDir();
    std::filesystem::copy_file(Certs() + "/ca.crt", gen->dir + "/cacert.crt");
    client = new parapet::ParapetClient({std::make_shared<parapet::testing::FakeLinks>(),
                                         std::make_shared<parapet::testing::FakeContainers>(),
                                         std::make_shared<parapet::testing::FakeCerts>(),
                                         std::make_shared<parapet::testing::FakeCSR>(), gen},
                                        util::MakeChan<parapet::SecEventPtr>(100));
    parapet::LinkEnv env;
    env.clock = new util::VirtualClock();
    env.hostFacts = [] {
      parapet::HostFacts f;
      f.Host.Hostname = "node-test";
      return f;
    };
    auto* link = new parapet::ParapetLink(*client, env);
    util::StartTask("ParapetClient", [link, status = w->status] { link->Run(status); });
  }
  // Waits for the status word `word` to have come `n` times.
  bool WaitWord(const std::string& word, size_t n = 1) {
    for (int i = 0; i < 200; i++) {
      auto words = w->Words(0);
      if (size_t(std::count(words.begin(), words.end(), word)) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST(SecurityPeer, ScriptedTransactionsThroughTheControllerLink) {
  nk::testing::LogCapture logs;
  FakeController fc(Certs());
  ASSERT_NE(fc.port(), 0);
  Linked l(fc);
  l.w->dir.Add("c1", "s1");
  ASSERT_TRUE(l.WaitWord("ResyncDone"));

  fc.Command("security full");
  ASSERT_TRUE(l.WaitWord("SecurityEndTransaction"));
  SecurityIntake& in = l.w->intake;
  auto policies = in.Policies().GetAll();
  Strings ids;
  for (const auto& p : policies) ids.push_back(p->PolicyID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Strings{"p0", "p1"}));  // p2 deleted after the staged policies
  auto p0 = in.Policies().Get(std::string("p0")).first;
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->PolicyVersion, 1);
  EXPECT_EQ(p0->CreatedAt, 1700000000);
  auto s1 = in.Attachments().Policies("s1");
  EXPECT_EQ(s1.ids, (Strings{"p0", "p1"}));
  EXPECT_EQ(s1.versions, (std::vector<int64_t>{1, 2}));  // from the policies, not the attachments
  EXPECT_EQ(s1.enforcing, (std::vector<bool>{true, false}));
  EXPECT_EQ(in.Attachments().Policies("s2").enforcing, std::vector<bool>{true});
  auto u1 = in.TrustScores().Get("u1");
  ASSERT_FALSE(u1.err);
  EXPECT_EQ(u1.value[0]->Score, 90);
  EXPECT_TRUE(in.TrustScores().Get("gone").err);
  EXPECT_EQ(l.w->rest.calls, (Strings{"end roles 1", "end services 1"}));
  auto events = l.w->Events();
  ASSERT_EQ(events.size(), 2u);  // affix for c1, on s1, for p0 and p1
  EXPECT_EQ(events[0].action, "affix");
  std::string text = logs.Sync();
  EXPECT_NE(text.find("received role binding"), std::string::npos);
  EXPECT_EQ(text.find("do-not-log-me"), std::string::npos);

  fc.Command("security pq");
  ASSERT_TRUE(l.WaitWord("SecurityEndTransaction", 2));
  EXPECT_EQ(in.Policies().GetAll().size(), 1u);
  EXPECT_TRUE(in.Policies().Get(std::string("Q")).second);
  EXPECT_TRUE(in.Attachments().AllAttachments().empty());

  fc.Command("security endonly");
  ASSERT_TRUE(l.WaitWord("SecurityEndTransaction", 3));
  EXPECT_TRUE(in.Policies().Get(std::string("Q")).second);

  fc.Command("security lowerbegin");
  EXPECT_TRUE(logs.Wait("unknown security message type 6"));
  // Forwarded at once: no transaction was opened.
  EXPECT_TRUE(logs.Wait("PCTRL forwarding policy ID=L to proxy"));
}

}  // namespace
}  // namespace nk::nodekeep::security
