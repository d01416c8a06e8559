// The L7 statistics in the agent: request and response reports of captured curl and
// MariaDB-client traffic, sent by the fake kernel through the real kernel link and intake, are
// classified and accounted, and the reporter's records reach the Go fake controller through the
// controller link's statistics queue.

#include "nodekeep/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "nodekeep/assembly.h"
#include "nodekeep/kerneltopology.h"
#include "nodekeep/meshstats.h"
#include "parapet/link.h"
#include "testing/agent/standins.h"
#include "testing/fake_kernel/fake_kernel.h"
#include "tests/nodekeep/l7stats/captures.h"
#include "tests/parapet/link_fixture.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;
using nk::testing::FakeKernel;
using parapet::testing::Certs;
using parapet::testing::FakeController;
namespace kernel = nodekeep::kernel;

// Objects of endless tasks: kept reachable and never destroyed.
template <class T, class... A>
T& KeepForever(A&&... args) {
  static auto& kept = *new std::vector<std::shared_ptr<void>>;
  auto p = std::make_shared<T>(std::forward<A>(args)...);
  kept.push_back(p);
  return *p;
}

constexpr uint64_t kHTTPLink = 0xa1, kSQLLink = 0xa2;

// One activity report of socket `socket` on an accepted link: direction 1 ("in") is the request.
kernel::link_details Report(uint64_t link, bool request, uint64_t socket, uint32_t rid, int64_t ts,
                            const std::vector<uint8_t>& window, uint32_t proto) {
  auto r = nk::testing::LinkDetails(link, request ? 1 : 0, "10.0.0.9", 40000 + uint32_t(socket), 80,
                                    proto, socket);
  r.rid = rid;
  r.timestamp = ts;
  r.cum_bytes_rx = 100 * rid;
  r.cum_bytes_tx = 1000 * rid;
  std::copy(window.begin(), window.end(), r.payload);
  return r;
}

TEST(L7StatsAgent, KernelReportsReachTheControllerAsLinkStatistics) {
  FakeController fc(Certs());
  ASSERT_NE(fc.port(), 0);
  cfg::Config c;
  c.ParapetAddress = fc.addr();
  c.UseKernel = true;
  auto& clock = KeepForever<util::VirtualClock>();
  auto& a = KeepForever<Agent>(c, "/inst", Subsystems{}, clock);
  const Assembly parts = AssembleAgent(a, AgentPlacement(c));
  auto fk = std::shared_ptr<FakeKernel>(&KeepForever<FakeKernel>(), [](FakeKernel*) {});
  auto topo = std::make_shared<KernelOnlyTopology>(a, fk);
  a.subsystems.topology = topo;
  auto gen = std::make_shared<parapet::testing::FakeGen>();
  gen->addr = fc.addr();
  gen->dir = parapet::testing::TempDir();
  std::filesystem::copy_file(Certs() + "/ca.crt", gen->dir + "/cacert.crt");
  a.parapetClient = std::make_shared<parapet::ParapetClient>(
      parapet::ParapetClient::Managers{topo->Links(), topo->Containers(), topo->SniffedCerts(),
                                       std::make_shared<parapet::testing::FakeCSR>(), gen},
      a.secEvents);
  parapet::LinkEnv env;
  env.clock = &util::Clock::Real();  // the sender batches on it
  env.hostFacts = [] {
    parapet::HostFacts f;
    f.Host.Hostname = "node-test";
    return f;
  };
  auto& link = KeepForever<parapet::ParapetLink>(*a.parapetClient, env);
  util::StartTask("ParapetClient", [&link, &a] { link.Run(a.status); });
  util::StartTask("status", [&a] {
    while (a.status->recv().ok) {
    }
  });
  util::StartTask("topology", [topo, &a] {
    topo->topology({a.topologyResync, a.gcBatches, true, nullptr, nullptr});
  });
  util::StartTask("doQvnet", [topo] { topo->doQvnet(); });
  util::StartTask("kernelLinkRemoval", [topo, &a, &clock] {
    topo->kernelLinkRemoval(a.gcBatches, a.linkRemoval, clock.NewTicker(3000s));
  });
  util::StartTask("stats", [mesh = parts.mesh] { mesh->stats(); });
  ASSERT_TRUE(fk->Next());  // the hello
  // Records queued while the link is down are not kept: the statistics start once it is up.
  ASSERT_FALSE(fc.NextValue("ResyncDone").is_null());

  std::vector<nk::testing::Bytes> frames;
  uint32_t seq = 1;
  auto frame = [&](uint8_t cmd, const auto& rec) {
    frames.push_back(
        nk::testing::FamilyFrame(FakeKernel::kFamily, seq++, cmd, nk::testing::RecordBytes(rec)));
  };
  for (uint64_t id : {kHTTPLink, kSQLLink}) {
    frame(kernel::CMD_NEW_LINK,
          nk::testing::TopoLink(id, "10.0.0.2", 80, common::ACCEPT, {1, 2, 3, 4}, 77));
  }
  // Each captured request, answered 3 ms later; the first HTTP answer carries an error byte.
  const auto caps = l7stats::testing::LoadCaptures();
  ASSERT_EQ(caps.size(), 14u);
  std::map<uint64_t, uint32_t> rids;
  int64_t ts = 1'000'000'000;
  std::vector<uint8_t> answer(128, 0);
  for (const auto& cap : caps) {
    const uint64_t id = cap.proto == common::HTTP ? kHTTPLink : kSQLLink;
    const uint32_t rid = ++rids[id];
    frame(kernel::CMD_LINK_ACTIVITY, Report(id, true, id, rid, ts, cap.window, cap.proto));
    answer[0] = id == kHTTPLink && rid == 1;
    frame(kernel::CMD_LINK_ACTIVITY, Report(id, false, id, rid, ts + 3'000'000, answer, cap.proto));
    ts += 10'000'000;
  }
  // A report on a link the agent does not know: its removal shows that all before it were taken.
  frame(kernel::CMD_LINK_ACTIVITY, nk::testing::LinkDetails(0xdead, 1, "10.0.0.1", 5000, 80));
  ASSERT_TRUE(fk->SendAll(frames));
  auto drop = fk->Next(10s, true);
  ASSERT_TRUE(drop);
  ASSERT_EQ(drop->U64(kernel::ATTR_LINK_ID), 0xdeadu);

  EXPECT_TRUE(a.l7->links.QueryDescriptionExists(kHTTPLink, {"POST", "/api/v1/items"}));
  EXPECT_TRUE(a.l7->links.QueryDescriptionExists(kSQLLink, {"CREATE TABLE", "x"}));
  EXPECT_TRUE(a.l7->sockets.QueuedForTest(kHTTPLink).empty());
  EXPECT_TRUE(a.l7->sockets.QueuedForTest(kSQLLink).empty());

  // One request the proxy's HTTP layer counted goes out with them.
  a.httpStats->Record({"dev-1", "ann@example.com", {"web", "web.c1.qvn", "GET", "/orders"}},
                      {.authorised = 1, .responses = 1, .response_bytes = 120});

  // Epochs pass until the records arrive (the reporter may start after the first advance).
  std::map<std::string, nlohmann::json> got;  // "link type resource" -> record
  for (int i = 0; i < 20 && got.size() < 17; i++) {
    clock.Advance(20s);
    for (nlohmann::json v; !(v = fc.NextValue("LinkStatsInfo", 1s)).is_null();) {
      for (const auto& m : v) {
        if (m["MsgType"] != "LinkStatsInfo") continue;
        const auto& r = m["LinkStatsInfo"];
        got[r["LinkID"].get<std::string>() + " " + r["QueryType"].get<std::string>() + " " +
            r["QueryResource"].get<std::string>()] = r;
      }
    }
  }
  ASSERT_EQ(got.size(), 17u) << nlohmann::json(got).dump();
  const nlohmann::json* http = nullptr;
  for (const auto& [k, r] : got)
    if (r["QueryResource"] == "/orders") http = &r;
  ASSERT_TRUE(http) << nlohmann::json(got).dump();
  EXPECT_EQ((*http)["UserEmail"], "ann@example.com");
  EXPECT_EQ((*http)["DeviceID"], "dev-1");
  EXPECT_EQ((*http)["QueryType"], "GET");
  const double httpSecs = (*http)["DeltaTime"].get<double>() / 1e9;
  EXPECT_GT(httpSecs, 0);
  EXPECT_NEAR((*http)["Tput"].get<double>() * httpSecs, 1, 1e-9);
  EXPECT_NEAR((*http)["AuthRequestRate"].get<double>() * httpSecs, 1, 1e-9);
  EXPECT_NEAR((*http)["RxRate"].get<double>() * httpSecs, 120, 1e-9);
  for (const char* key : {"00000000000000a1 CUMUL CUMUL", "00000000000000a1 GET /index.html",
                          "00000000000000a1 HEAD /", "00000000000000a2 SELECT users",
                          "00000000000000a2 BEGIN -", "00000000000000a2 OTHER MISC"}) {
    ASSERT_TRUE(got.count(key)) << key;
  }
  const auto& cumul = got["00000000000000a1 CUMUL CUMUL"];
  const double secs = cumul["DeltaTime"].get<double>() / 1e9;
  EXPECT_NEAR(cumul["Tput"].get<double>() * secs, 4, 1e-9);
  EXPECT_NEAR(cumul["ErrorRate"].get<double>() * secs, 1, 1e-9);
  EXPECT_NEAR(cumul["ConnRate"].get<double>() * secs, 1, 1e-9);
  EXPECT_NEAR(cumul["TxRate"].get<double>() * secs, 400, 1e-9);
  EXPECT_NEAR(cumul["RxRate"].get<double>() * secs, 4000, 1e-9);
  EXPECT_DOUBLE_EQ(cumul["RTimeMean"].get<double>(), 3);
  EXPECT_DOUBLE_EQ(cumul["RTime95"].get<double>(), 3);
  const auto& sel = got["00000000000000a2 SELECT users"];
  EXPECT_NEAR(sel["Tput"].get<double>() * sel["DeltaTime"].get<double>() / 1e9, 1, 1e-9);
  EXPECT_DOUBLE_EQ(sel["RTimeMean"].get<double>(), 3);
  EXPECT_GT(sel["StatsEndTime"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace nk::nodekeep
