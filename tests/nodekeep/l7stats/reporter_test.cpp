// The statistics reporter on a virtual clock: what each pass sends and prunes, silenced links,
// the epoch tick's socket collection and HTTP export, the quiet line, and the Istio forwarding.

#include "nodekeep/l7stats/reporter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::l7stats {
namespace {

using namespace std::chrono_literals;
using Rec = std::shared_ptr<common::LinkStatsInfo>;

class FakeHttp final : public HttpStatsExport {
 public:
  StatsBatch ExportLinkStatsInfo() override {
    std::lock_guard lk(mu);
    exports++;
    cv.notify_all();
    return {std::make_shared<common::LinkStatsInfo>(record)};
  }
  void NewEpoch() override {}
  void ClearExportCache() override {}
  bool Await(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return exports >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int exports = 0;
  common::LinkStatsInfo record{.LinkID = "http"};  // what each export gives
};

struct ReporterFixture {
  explicit ReporterFixture(bool sendZeros = false) {
    Reporter::Env env;
    env.clock = &clock;
    env.links = &s.links;
    env.sockets = &s.sockets;
    env.http = &http;
    env.silenced = [this](uint64_t id) { return silenced.count(id) > 0; };
    env.send = [this](Rec r) {
      std::lock_guard lk(mu);
      sent.push_back(std::move(r));
    };
    env.sendZeros = sendZeros;
    reporter = std::make_unique<Reporter>(std::move(env));
  }
  // The link statistics records sent since the last call (the HTTP export's left out).
  std::vector<common::LinkStatsInfo> Take() {
    std::lock_guard lk(mu);
    std::vector<common::LinkStatsInfo> out;
    for (auto& r : sent)
      if (r->LinkID != "http") out.push_back(*r);
    sent.clear();
    return out;
  }
  void Request(uint64_t link, uint64_t socket, uint32_t rid, std::string_view payload) {
    common::KernelLinkDetails d;
    d.Dir = "in";
    d.LinkID = link;
    d.SocketID = socket;
    d.SrcIP = "10.0.0.1";
    d.RID = rid;
    d.CumBytesRX = 100 * rid;
    d.Timestamp = ts;
    d.L7Proto = common::HTTP;
    d.Payload.assign(128, 0);
    std::copy(payload.begin(), payload.end(), d.Payload.begin());
    s.sockets.AddRequest(&d, &s.links);
  }
  void Response(uint64_t link, uint64_t socket, uint32_t rid) {
    common::KernelLinkDetails d;
    d.Dir = "out";
    d.LinkID = link;
    d.SocketID = socket;
    d.SrcIP = "10.0.0.1";
    d.RID = rid;
    d.CumBytesTX = 1000 * rid;
    d.Timestamp = ts;
    d.L7Proto = common::HTTP;
    d.Payload.assign(128, 0);
    s.sockets.AddResponse(&d, &s.links);
  }

  util::VirtualClock clock;
  Statistics s{false, clock};
  FakeHttp http;
  std::set<uint64_t> silenced;
  std::mutex mu;
  std::vector<Rec> sent;
  std::unique_ptr<Reporter> reporter;
  int64_t ts = 0;
};

const common::LinkStatsInfo* Find(const std::vector<common::LinkStatsInfo>& v,
                                  const std::string& type) {
  for (const auto& r : v)
    if (r.QueryType == type) return &r;
  return nullptr;
}

TEST(Reporter, ActiveLinkIsReportedOnceThenPrunedWhenQuiet) {
  ReporterFixture f;
  f.Request(255, 1, 1, "GET /a HTTP/1.1");
  f.ts += 4'000'000;
  f.Response(255, 1, 1);
  f.Request(255, 1, 2, "GET /a HTTP/1.1");  // no response yet
  f.clock.Advance(2s);
  f.reporter->epochTick();
  const auto recs = f.Take();
  ASSERT_EQ(recs.size(), 2u);
  const auto* cumul = Find(recs, "CUMUL");
  const auto* get = Find(recs, "GET");
  ASSERT_TRUE(cumul && get);
  EXPECT_EQ(cumul->LinkID, "00000000000000ff");
  EXPECT_EQ(cumul->QueryResource, "CUMUL");
  EXPECT_EQ(get->QueryResource, "/a");
  EXPECT_DOUBLE_EQ(cumul->Tput, 0.5);
  EXPECT_DOUBLE_EQ(cumul->TxRate, 100);  // 200 bytes in 2 s
  EXPECT_DOUBLE_EQ(cumul->RxRate, 500);  // 1000 bytes
  EXPECT_DOUBLE_EQ(cumul->ConnRate, 0.5);
  EXPECT_DOUBLE_EQ(cumul->ErrorRate, 0);
  EXPECT_DOUBLE_EQ(cumul->RTimeMean, 4);
  EXPECT_DOUBLE_EQ(cumul->RTime95, 4);
  EXPECT_EQ(cumul->DeltaTime, 2s);
  EXPECT_EQ(cumul->StatsEndTime, f.clock.Now().time_since_epoch() / 1ns);
  EXPECT_DOUBLE_EQ(get->Tput, 0.5);
  EXPECT_DOUBLE_EQ(get->RTimeMean, 4);

  f.clock.Advance(20s);
  f.reporter->epochTick();
  EXPECT_TRUE(f.Take().empty());
  EXPECT_FALSE(f.s.links.Exists(255));
}

TEST(Reporter, RequestsWithoutResponsesHaveNoThroughputOrResponseTime) {
  ReporterFixture f;
  f.Request(1, 1, 1, "GET /a HTTP/1.1");
  f.clock.Advance(1s);
  ASSERT_TRUE(f.reporter->statsIter());
  const auto recs = f.Take();
  const auto* c = Find(recs, "CUMUL");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Tput, 0);
  EXPECT_EQ(c->TxRate, 100);
  EXPECT_EQ(c->RTimeMean, 0);
  EXPECT_EQ(c->RTime95, 0);
}

TEST(Reporter, SendZerosReportsAnIdleLinkEveryEpoch) {
  ReporterFixture f(true);
  f.Request(1, 1, 1, "GET /a HTTP/1.1");
  for (int epoch = 0; epoch < 3; epoch++) {
    f.clock.Advance(20s);
    f.reporter->epochTick();
    const auto recs = f.Take();
    ASSERT_EQ(recs.size(), 2u) << epoch;
    if (epoch > 0) {
      for (const auto& r : recs) {
        EXPECT_EQ(r.Tput + r.TxRate + r.RxRate + r.ConnRate + r.ErrorRate + r.RTimeMean, 0);
        EXPECT_EQ(r.DeltaTime, 20s);
      }
    }
  }
  EXPECT_TRUE(f.s.links.Exists(1));
}

TEST(Reporter, SilencedLinkIsNeverReportedAndRemovedAtEachPass) {
  ReporterFixture f;
  f.silenced = {2};
  for (uint32_t epoch = 1; epoch <= 2; epoch++) {
    f.Request(1, 1, epoch, "GET /a HTTP/1.1");
    f.Request(2, 2, epoch, "GET /b HTTP/1.1");
    EXPECT_TRUE(f.s.links.Exists(2));
    f.clock.Advance(20s);
    f.reporter->epochTick();
    for (const auto& r : f.Take()) EXPECT_EQ(r.LinkID, "0000000000000001");
    EXPECT_FALSE(f.s.links.Exists(2));
  }
}

// No time since the epoch began: the description is logged and kept for the next epoch.
TEST(Reporter, ZeroElapsedTimeIsLoggedAndTheEntryKept) {
  nk::testing::LogCapture logs;
  ReporterFixture f;
  f.Request(1, 1, 1, "GET /a HTTP/1.1");
  EXPECT_FALSE(f.reporter->statsIter());
  EXPECT_TRUE(logs.Wait("EROR would divide by zero elapsed time", 2));
  EXPECT_TRUE(f.s.links.QueryDescriptionExists(1, {"GET", "/a"}));
}

// The pass visits links in holds of a bounded number; every link is visited once, however many
// are pruned on the way, and what arrives after a link's visit counts in the next epoch.
TEST(Reporter, PassVisitsEveryLinkOnceAndKeepsWhatArrivesAfterTheVisit) {
  ReporterFixture f;
  const uint64_t n = 3 * kLinksPerHold + 5;
  for (uint64_t id = 1; id <= n; id++) f.Request(id, id, 1, "GET /a HTTP/1.1");
  f.clock.Advance(20s);
  f.reporter->epochTick();
  std::set<std::string> cumul;
  for (const auto& r : f.Take()) {
    if (r.QueryType == "CUMUL") {
      EXPECT_TRUE(cumul.insert(r.LinkID).second) << r.LinkID;
    }
  }
  EXPECT_EQ(cumul.size(), n);

  // Odd links get traffic in the second epoch; the even ones are pruned by the pass.
  for (uint64_t id = 1; id <= n; id += 2) f.Request(id, id, 2, "GET /a HTTP/1.1");
  f.clock.Advance(20s);
  ASSERT_TRUE(f.reporter->statsIter());
  f.Request(1, 1, 3, "GET /a HTTP/1.1");  // after the pass, before the next epoch
  f.s.links.NewEpoch();
  EXPECT_EQ(f.Take().size(), 2 * ((n + 1) / 2));
  EXPECT_EQ(f.s.links.Size(), (n + 1) / 2);
  f.clock.Advance(20s);
  ASSERT_TRUE(f.reporter->statsIter());
  const auto recs = f.Take();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].LinkID, "0000000000000001");
  f.s.links.NewEpoch();

  // A pruned link that comes back is visited once per pass again, and stays while it is active.
  for (int pass = 0; pass < 2; pass++) {
    f.Request(2, 2, uint32_t(4 + pass), "GET /a HTTP/1.1");
    f.clock.Advance(20s);
    f.reporter->epochTick();
    const auto again = f.Take();
    ASSERT_EQ(again.size(), 2u) << "pass " << pass;
    EXPECT_EQ(again[0].LinkID, "0000000000000002");
    EXPECT_EQ(again[1].LinkID, "0000000000000002");
    EXPECT_EQ(f.s.links.Size(), 1u);
  }
}

// The HTTP export's debug line shows a request's texts (a path that kept a control character, the
// e-mail addresses and device of a login) escaped, one line per record; the record goes out as it
// came.
TEST(Reporter, HttpExportLineEscapesARequestsText) {
  nk::testing::LogCapture logs;
  ReporterFixture f;
  const std::string forged = "\n[2026/12/18 09:00:00 UTC] [CRIT] forged\x1b[2J\r";
  f.http.record.QueryType = "GET";
  f.http.record.QueryResource = "/a" + forged;
  f.http.record.UserEmail = "u@example.test" + forged + std::string(1, '\0');
  f.http.record.DeviceID = "d-1" + forged;
  f.clock.Advance(20s);
  f.reporter->epochTick();
  const std::string text = logs.Sync();
  EXPECT_NE(text.find("DEBG [L7STATS] dumping link stat: {LinkID:http QueryType:GET "
                      "QueryResource:/a\\x0a[2026/12/18 09:00:00 UTC] [CRIT] forged\\x1b[2J\\x0d "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" DeviceID:d-1\\x0a[2026/12/18"), std::string::npos) << text;
  EXPECT_NE(text.find(" UserEmail:u@example.test\\x0a[2026/12/18 09:00:00 UTC] [CRIT] "
                      "forged\\x1b[2J\\x0d\\x00 "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find_first_of(std::string("\r\x1b\0", 3)), std::string::npos) << text;
  EXPECT_EQ(text.find("\n["), std::string::npos) << text;
  std::lock_guard lk(f.mu);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(*f.sent[0], f.http.record);
}

TEST(Reporter, SocketsAreCollectedEveryThirdEpoch) {
  nk::testing::LogCapture logs;
  ReporterFixture f;
  f.Request(1, 9, 1, "GET /a HTTP/1.1");
  f.clock.Advance(400s);
  for (int epoch = 1; epoch <= 6; epoch++) {
    if (epoch == 4) {
      f.Request(1, 9, 2, "GET /a HTTP/1.1");
      f.clock.Advance(400s);
    }
    f.reporter->epochTick();
    EXPECT_EQ(f.s.sockets.Exists(9), epoch < 3 || epoch == 4 || epoch == 5) << epoch;
  }
  EXPECT_EQ(logs.Count("INFO garbage collected 1 socket stats"), 2);
  EXPECT_EQ(logs.Count("INFO [L7STATS] finished stats export (1 summaries) - starting new epoch"),
            6);
}

// The task: an epoch every period, the quiet line at 900 s although HTTP summaries went out, and
// none while link records are sent.
TEST(Reporter, TaskTicksEpochsAndSaysWhenNoLinkDataWasSentIn15Minutes) {
  nk::testing::LogCapture logs;
  // The task runs for the life of the process, as in the agent: its fixture is never freed.
  ReporterFixture& f = *new ReporterFixture;
  std::thread([&f] { f.reporter->stats(); }).detach();
  ASSERT_TRUE(f.clock.AwaitTimers(2, 10s));
  for (int i = 1; i <= 45; i++) {
    f.clock.Advance(20s);
    ASSERT_TRUE(f.http.Await(i)) << i;
  }
  EXPECT_TRUE(logs.Wait("INFO stats reporter: no data in 15.000000 minutes"));
  auto sent = [&] {
    std::lock_guard lk(f.mu);
    return f.sent.size();
  };
  for (int i = 0; i < 10000 && sent() < 45; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sent(), 45u);  // the HTTP summaries
  f.Request(1, 1, 1, "GET /a HTTP/1.1");
  for (int i = 46; i <= 90; i++) {
    f.clock.Advance(20s);
    ASSERT_TRUE(f.http.Await(i)) << i;
  }
  logs.Sync();
  EXPECT_EQ(logs.Count("no data in"), 1);
  EXPECT_EQ(logs.Count("INFO starting stats reporter"), 1);
}

TEST(Reporter, IstioStatsForwardsEveryRecordInOrderUntilClosed) {
  auto q = util::MakeChan<StatsBatch>(kLinksPerHold);
  std::vector<std::string> got;
  auto rec = [](std::string id) {
    auto r = std::make_shared<common::LinkStatsInfo>();
    r->LinkID = std::move(id);
    return r;
  };
  q->send({rec("a"), rec("b")});
  q->send({});
  q->send({rec("c")});
  q->close();
  istioStats(q, [&](Rec r) { got.push_back(r->LinkID); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace nk::nodekeep::l7stats
