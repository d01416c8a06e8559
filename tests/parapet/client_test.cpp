// The controller client's producers: which records reach which outbound queue, the link
// suppression rules, and which queues make their producers wait.

#include "parapet/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "tests/nodekeep/log_capture.h"

namespace nk::parapet {
namespace {

using namespace std::chrono_literals;

class FakeLinks : public LinkManager {
 public:
  bool Exists(uint64_t) override { return false; }
  bool FilteredNodekeepLink(const common::LinksInfo& l) override { return l.Tgid == ownTgid; }
  std::vector<LinkPtr> GetAll() override { return {}; }
  bool IgnoreLinks(const std::string& name) override { return ignored.count(name) > 0; }
  std::shared_mutex& LinkMutex() override { return mu; }
  void Silence(const std::vector<std::string>& ids) override { silenced.set_value(ids); }
  std::vector<LinkPtr> UnSilence(const std::vector<std::string>&) override { return {}; }
  void UnSilenceAll() override {}

  int32_t ownTgid = 4242;
  std::set<std::string> ignored{"skipme"};
  std::shared_mutex mu;
  std::promise<std::vector<std::string>> silenced;
};

class FakeCSR : public CSRManager {
 public:
  bool Ready() override { return ready; }
  void SetReady(bool r) override { ready = r; }
  std::atomic<bool> ready = false;
};

struct Fixture : ::testing::Test {
  std::shared_ptr<FakeLinks> links = std::make_shared<FakeLinks>();
  std::shared_ptr<FakeCSR> csr = std::make_shared<FakeCSR>();
  ParapetClient client{{links, nullptr, nullptr, csr, nullptr},
                       util::MakeChan<SecEventPtr>(kProxyEventCap)};

  // The next message on `q`, or nullptr when it holds none.
  static MessagePtr Take(const util::ChanPtr<MessagePtr>& q) {
    return q->try_recv().value_or(nullptr);
  }
};

LinkPtr Link(std::string src, std::string srcName, std::string dest, std::string destName,
             std::string type = "ACCEPT", int32_t tgid = 1) {
  auto l = std::make_shared<common::LinksInfo>();
  l->LinkID = "00000000000000a1";
  l->SrcIP = std::move(src);
  l->SrcName = std::move(srcName);
  l->DestIP = std::move(dest);
  l->DestName = std::move(destName);
  l->Type = std::move(type);
  l->Tgid = tgid;
  return l;
}

TEST_F(Fixture, SuppressLink) {
  using S = ParapetClient::Suppression;
  const struct {
    const char* name;
    LinkPtr link;
    S want;
  } cases[] = {
      {"plain link", Link("10.0.0.1", "a", "10.0.0.2", "b"), {false, false}},
      {"the agent's own link",
       Link("10.0.0.1", "a", "10.0.0.2", "b", "ACCEPT", 4242),
       {true, true}},
      {"ignored destination", Link("10.0.0.1", "a", "10.0.0.2", "skipme"), {true, true}},
      {"ignored source", Link("10.0.0.1", "skipme", "10.0.0.2", "b"), {true, true}},
      {"no addresses, no names", Link("", "", "", ""), {true, false}},
      {"names only", Link("", "a", "", "b"), {false, false}},
      {"CONNECT without destination", Link("10.0.0.1", "a", "", "b", "CONNECT"), {true, false}},
      {"ACCEPT without destination", Link("10.0.0.1", "a", "", "b", "ACCEPT"), {false, false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(client.suppressLink(*tc.link), tc.want);
  }
}

TEST_F(Fixture, SendLinksInfo) {
  client.SendLinksInfo(nullptr);
  client.SendLinksInfo(Link("", "", "", ""));  // suppressed, not silenced
  EXPECT_EQ(client.queues().mainQueue->size(), 0u);

  auto own = Link("10.0.0.1", "a", "10.0.0.2", "b", "ACCEPT", 4242);
  auto silenced = links->silenced.get_future();
  client.SendLinksInfo(own);
  ASSERT_EQ(silenced.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(silenced.get(), std::vector<std::string>{own->LinkID});
  EXPECT_EQ(client.queues().mainQueue->size(), 0u);

  auto l = Link("10.0.0.1", "a", "10.0.0.2", "b");
  client.SendLinksInfo(l);
  auto m = Take(client.queues().mainQueue);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MsgType, "LinksInfo");
  EXPECT_EQ(m->LinksInfo.get(), l.get()) << "the message refers to the registry's record";
}

TEST_F(Fixture, SendContainerEventsInfo) {
  nk::testing::LogCapture logs;
  auto make = [](std::string id, std::string name) {
    auto r = std::make_shared<common::ContainerEventsInfo>();
    r->ContainerID = std::move(id);
    r->ContainerName = std::move(name);
    return safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r);
  };
  client.SendContainerEventsInfo(nullptr);
  client.SendContainerEventsInfo(make("Unidentified", "x"));
  client.SendContainerEventsInfo(make("c2", "skipme"));
  EXPECT_EQ(client.queues().mainQueue->size(), 0u);
  EXPECT_EQ(logs.Count("INFO container event is skipme, suppressing"), 1);

  auto c = make("c3", "web");
  client.SendContainerEventsInfo(c);
  auto m = Take(client.queues().mainQueue);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MsgType, "ContainerEventsInfo");
  EXPECT_EQ(m->ContainerEventsInfo.get(), c->Reported().get());
}

TEST_F(Fixture, MainQueueKinds) {
  client.SendDiscardLinks({});
  EXPECT_EQ(client.queues().mainQueue->size(), 0u);
  client.SendDiscardLinks({"00000000000000a1"});
  client.SendNodekeepServiceHandlingInfo(nullptr);
  client.SendNodekeepServiceHandlingInfo(std::make_shared<common::NodekeepServiceHandlingInfo>());
  client.SendResync();
  std::vector<std::string> kinds;
  while (auto m = Take(client.queues().mainQueue)) kinds.push_back(m->MsgType);
  EXPECT_EQ(kinds, (std::vector<std::string>{"DiscardLinks", "NodekeepServiceHandlingInfo",
                                             "ResyncRequest"}));
}

TEST_F(Fixture, CertificateRequestsWaitForTheCA) {
  nk::testing::LogCapture logs;
  client.SendCASignInfo(std::make_shared<common::CASignInfo>());
  EXPECT_EQ(client.queues().csrQueue->size(), 0u);
  EXPECT_EQ(logs.Count("INFO CCTRL not sending CASignInfo because CA cert isn't yet available"), 1);
  csr->SetReady(true);
  client.SendCASignInfo(std::make_shared<common::CASignInfo>());
  auto m = Take(client.queues().csrQueue);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MsgType, "CASignReqInfo");
}

TEST_F(Fixture, FullMainQueueMakesItsProducerWait) {
  for (size_t i = 0; i < kMainQueueCap; i++) client.SendResync();
  auto blocked = std::async(std::launch::async, [&] { client.SendResync(); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(Take(client.queues().mainQueue));
  EXPECT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(client.queues().mainQueue->size(), kMainQueueCap);
}

TEST_F(Fixture, FullTLSAndStatisticsQueuesDropSilently) {
  nk::testing::LogCapture logs;
  for (size_t i = 0; i < kTLSQueueCap; i++) client.SendTLSInfo(std::make_shared<common::TLSInfo>());
  for (size_t i = 0; i < kStatsQueueCap; i++)
    client.SendLinkStatsInfo(std::make_shared<common::LinkStatsInfo>());
  std::string before = logs.Sync();
  // Neither call may wait: the test would hang here if one did.
  auto tls = std::make_shared<common::TLSInfo>();
  tls->LinkID = "last";
  client.SendTLSInfo(tls);
  auto stats = std::make_shared<common::LinkStatsInfo>();
  stats->LinkID = "last";
  client.SendLinkStatsInfo(stats);
  EXPECT_EQ(client.queues().tlsQueue->size(), kTLSQueueCap);
  EXPECT_EQ(client.queues().statsQueue->size(), kStatsQueueCap);
  std::string added = logs.Sync().substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << "only the sync line: " << added;
  EXPECT_EQ(Take(client.queues().tlsQueue)->MsgType, "TLSInfo");
  EXPECT_EQ(Take(client.queues().statsQueue)->MsgType, "LinkStatsInfo");
}

TEST(ConnStatus, FollowsTheConnection) {
  ConnStatus s;
  auto snap = s.Get();
  EXPECT_EQ(snap.status, "DISCONNECTED");
  EXPECT_FALSE(snap.connectTime);
  auto t = util::Clock::Time(std::chrono::seconds(1700000000));
  s.SetConnected(t);
  EXPECT_EQ(s.Get().status, "CONNECTED");
  s.SetDisconnected();
  snap = s.Get();
  EXPECT_EQ(snap.status, "DISCONNECTED");
  EXPECT_EQ(snap.connectTime, t) << "the time of the last set-up outlives the close";
}

}  // namespace
}  // namespace nk::parapet
