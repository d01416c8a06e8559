// Socket and link statistics: RID counts and their wrap, bytes, new sockets, the request queue of
// a socket and its matching of responses, the reservoir and its percentile rule, epochs and the
// collection of idle sockets.

#include "nodekeep/l7stats/stats.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::l7stats {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kLink = 0xab;
constexpr uint64_t kSock = 7;

struct SocketFixture {
  util::VirtualClock clock;
  Statistics s{false, clock};
  int64_t now = 1'000'000'000;

  common::KernelLinkDetails Details(uint32_t rid, std::string_view payload = "",
                                    common::L7ProtoType proto = common::HTTP) {
    common::KernelLinkDetails d;
    d.Dir = "in";
    d.LinkID = kLink;
    d.SrcIP = "10.0.0.1";
    d.SrcPort = 5000;
    d.SocketID = kSock;
    d.SocketTS = 1;
    d.RID = rid;
    d.Timestamp = now;
    d.L7Proto = proto;
    d.Payload.assign(128, 0);
    std::copy(payload.begin(), payload.end(), d.Payload.begin());
    return d;
  }
  void Request(uint32_t rid, std::string_view payload = "GET /a HTTP/1.1") {
    auto d = Details(rid, payload);
    s.sockets.AddRequest(&d, &s.links);
  }
  void Response(uint32_t rid, std::string_view payload = "") {
    auto d = Details(rid, payload);
    d.Dir = "out";
    s.sockets.AddResponse(&d, &s.links);
  }
  // The CUMUL (or description) counts of the epoch so far.
  Rates Counts(const queryDescription& d = kCumul) {
    clock.Advance(1s);
    auto r = s.links.Throughput(kLink, d);
    EXPECT_FALSE(r.err) << r.err.What();
    const double x = std::chrono::duration<double>(clock.Mono() - s.links.EpochStart()).count();
    Rates& c = r.value;
    for (double* v :
         {&c.Requests, &c.Responses, &c.ResponseBytes, &c.RequestBytes, &c.Connections, &c.Errors})
      *v *= x;
    return c;
  }
};

TEST(SocketStats, RequestCountsFollowTheRidModulo1024) {
  struct Case {
    std::vector<uint32_t> rids;
    double requests, connections;
  };
  const Case cases[] = {
      {{5}, 5, 1},           // first report of a socket: the RID counts from 0
      {{5, 7}, 7, 1},        // then the distance
      {{1023, 2}, 1026, 1},  // wrapped: 1023 + 3
      {{4, 4}, 1028, 1},     // the same RID twice: a whole turn
      {{0}, 1, 1},           // RID 0 counts one
      {{9, 0}, 10, 1},
  };
  for (const auto& tc : cases) {
    SocketFixture f;
    for (uint32_t r : tc.rids) f.Request(r);
    const Rates r = f.Counts();
    EXPECT_EQ(r.Requests, tc.requests) << ::testing::PrintToString(tc.rids);
    EXPECT_EQ(r.Connections, tc.connections);
  }
}

TEST(SocketStats, BytesAreDeltasOfTheCumulativeCountersOfTheirDirection) {
  SocketFixture f;
  auto req = f.Details(1, "GET /a HTTP/1.1");
  req.CumBytesRX = 100;
  req.CumBytesTX = 9999;  // the other direction's counter is not the request's
  f.s.sockets.AddRequest(&req, &f.s.links);
  req.RID = 2;
  req.CumBytesRX = 250;
  f.s.sockets.AddRequest(&req, &f.s.links);
  auto resp = f.Details(1);
  resp.Dir = "out";
  resp.CumBytesTX = 40;
  f.s.sockets.AddResponse(&resp, &f.s.links);
  const Rates r = f.Counts();
  EXPECT_EQ(r.RequestBytes, 250);
  EXPECT_EQ(r.ResponseBytes, 40);
  // The description counts one request per report, bytes only for single requests.
  const Rates a = f.s.links.Throughput(kLink, {"GET", "/a"}).value;
  EXPECT_EQ(a.Requests, 2);
  EXPECT_EQ(a.RequestBytes, 250);
}

TEST(SocketStats, ResponseOnAnUnknownSocketIsANewSocketWithoutMatch) {
  nk::testing::LogCapture logs;
  SocketFixture f;
  f.clock.Advance(1s);  // warnings would be due
  f.Response(3, "\x01");
  const Rates r = f.Counts();
  EXPECT_EQ(r.Responses, 3);
  EXPECT_EQ(r.Connections, 1);
  EXPECT_EQ(r.Errors, 1);
  EXPECT_TRUE(f.s.sockets.Exists(kSock));
  EXPECT_EQ(f.s.sockets.SockIPPort(kSock), "10.0.0.1:5000");
  EXPECT_EQ(f.s.sockets.LinkID("10.0.0.1:5000"), kLink);
  const std::string text = logs.Sync();
  EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
}

// What a response does to the queue: which requests are given up or kept, the response time
// taken, and the warnings.
TEST(SocketStats, ResponsesMatchTheQueue) {
  struct Case {
    const char* name;
    std::vector<uint32_t> queued;
    uint32_t response;
    std::vector<uint32_t> left;
    bool timed;           // a response time was taken
    const char* warning;  // the first warning; "" for none
  };
  const Case cases[] = {
      {"match at the head", {1}, 1, {}, true, ""},
      {"older requests given up",
       {1, 2, 3},
       3,
       {},
       true,
       "dequeueing request 1 for socket 7 link 00000000000000ab"},
      {"wrap inside the queue", {1022, 1023, 0, 1}, 0, {1}, true, ""},
      {"no wrap seen: earlier",
       {1022, 1023},
       0,
       {1022, 1023},
       false,
       "response ID 0 is earlier than request ID 1022 for socket 7 link ab"},
      {"gap: no matching request",
       {1, 5},
       3,
       {5},
       false,
       "dequeueing request 1 for socket 7 link 00000000000000ab"},
      {"past every request", {1, 2}, 9, {}, false, "dequeueing request 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    nk::testing::LogCapture logs;
    SocketFixture f;
    f.clock.Advance(1s);
    for (uint32_t r : tc.queued) {
      f.Request(r);
      f.now += 1000;
    }
    f.now += 2'500'000;
    f.Response(tc.response);
    EXPECT_EQ(f.s.sockets.QueuedForTest(kSock), tc.left);
    const auto rt = f.s.links.ResponseTime(kLink, kCumul, 95);
    ASSERT_FALSE(rt.err);
    EXPECT_EQ(rt.value.Mean > 0, tc.timed);
    const std::string text = logs.Sync();
    if (*tc.warning) {
      EXPECT_NE(text.find(tc.warning), std::string::npos) << text;
      EXPECT_EQ(logs.Count("WARN"), 1) << "the warnings share 750 ms";
    } else {
      EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
    }
  }
}

TEST(SocketStats, ResponseTimeIsInMillisecondsOnTotalsAndTheDescription) {
  SocketFixture f;
  f.Request(1, "POST /api HTTP/1.1");
  f.now += 2'500'000;
  f.Response(1, "\x02");
  for (const auto& d : {kCumul, queryDescription{"POST", "/api"}}) {
    const auto rt = f.s.links.ResponseTime(kLink, d, 95);
    ASSERT_FALSE(rt.err);
    EXPECT_DOUBLE_EQ(rt.value.Mean, 2.5);
    EXPECT_DOUBLE_EQ(rt.value.Value, 2.5);
  }
  EXPECT_EQ(f.Counts({"POST", "/api"}).Errors, 1);
}

// The kernel's stamps are not trusted to be ordered or small: their difference wraps (1 ns here)
// instead of overflowing.
TEST(SocketStats, ResponseTimeOfStampsFarApartWraps) {
  SocketFixture f;
  f.now = std::numeric_limits<int64_t>::max();
  f.Request(1);
  f.now = std::numeric_limits<int64_t>::min();
  f.Response(1);
  const auto rt = f.s.links.ResponseTime(kLink, kCumul, 95);
  ASSERT_FALSE(rt.err);
  EXPECT_DOUBLE_EQ(rt.value.Mean, 1e-6);
}

TEST(SocketStats, QueueKeepsTheNewest30AndUnclassifiedProtocolsQueueNothing) {
  SocketFixture f;
  for (uint32_t r = 1; r <= 31; r++) f.Request(r);
  auto q = f.s.sockets.QueuedForTest(kSock);
  ASSERT_EQ(q.size(), 30u);
  EXPECT_EQ(q.front(), 2u);
  EXPECT_EQ(q.back(), 31u);
  for (auto p : {common::UNKNOWN_L7_PROTO, common::TLS}) {
    auto d = f.Details(40, "", p);
    f.s.sockets.AddRequest(&d, &f.s.links);
  }
  EXPECT_EQ(f.s.sockets.QueuedForTest(kSock).back(), 31u);
  // A new creation stamp makes a new socket with an empty queue.
  auto d = f.Details(50);
  d.SocketTS = 2;
  d.L7Proto = common::TLS;
  f.s.sockets.AddRequest(&d, &f.s.links);
  EXPECT_TRUE(f.s.sockets.QueuedForTest(kSock).empty());
  EXPECT_EQ(f.Counts().Connections, 2);
}

TEST(SocketStats, NullArgumentsAreIgnored) {
  SocketFixture f;
  auto d = f.Details(1);
  f.s.sockets.AddRequest(nullptr, &f.s.links);
  f.s.sockets.AddRequest(&d, nullptr);
  f.s.sockets.AddResponse(nullptr, &f.s.links);
  f.s.sockets.AddResponse(&d, nullptr);
  EXPECT_FALSE(f.s.sockets.Exists(kSock));
  EXPECT_FALSE(f.s.links.Exists(kLink));
}

// All 300 slots filled: the 285th smallest; fewer: the largest whatever the percentile.
TEST(LinkStats, ReservoirPercentileRule) {
  struct Case {
    int samples, p;
    double want;  // ms
  };
  const Case cases[] = {{300, 95, 285}, {300, 50, 150}, {10, 95, 10}, {10, 5, 10}, {1, 95, 1}};
  for (const auto& tc : cases) {
    util::VirtualClock clock;
    LinkStatsMap m(clock);
    std::vector<int64_t> v(size_t(tc.samples));
    std::iota(v.begin(), v.end(), 1);
    std::shuffle(v.begin(), v.end(), std::mt19937(7));
    for (int64_t x : v) m.UpdateResponseTime(kLink, x * 1'000'000, {});
    const auto rt = m.ResponseTime(kLink, kCumul, tc.p);
    ASSERT_FALSE(rt.err);
    EXPECT_DOUBLE_EQ(rt.value.Value, tc.want) << tc.samples << " p" << tc.p;
    EXPECT_DOUBLE_EQ(rt.value.Mean, (tc.samples + 1) / 2.0);
  }
  // Beyond 300 the reservoir keeps 300 of them and the mean covers all.
  util::VirtualClock clock;
  LinkStatsMap m(clock);
  for (int64_t x = 1; x <= 3000; x++) m.UpdateResponseTime(kLink, x * 1'000'000, {});
  const auto rt = m.ResponseTime(kLink, kCumul, 95);
  EXPECT_DOUBLE_EQ(rt.value.Mean, 1500.5);
  EXPECT_GT(rt.value.Value, 1500);
  EXPECT_LE(rt.value.Value, 3000);
}

TEST(LinkStats, ErrorsForMissingEntriesAndZeroElapsedTime) {
  util::VirtualClock clock;
  LinkStatsMap m(clock);
  EXPECT_EQ(m.Throughput(255, kCumul).err.What(), "No link 255 in link stats map");
  EXPECT_EQ(m.ResponseTime(255, kCumul, 95).err.What(), "Link 255 is not in the link stats map");
  m.UpdateRequestThroughput(255, 1, 10, {"GET", "/"}, true);
  EXPECT_EQ(m.Throughput(255, {"GET", "/x"}).err.What(),
            "Link 255 description GET /x is not in the link stats map");
  EXPECT_EQ(m.ResponseTime(255, {"GET", "/x"}, 95).err.What(),
            "Link 255 description GET /x is not in the link stats map");
  EXPECT_EQ(m.Throughput(255, kCumul).err.What(), "would divide by zero elapsed time");
  clock.Advance(500ms);
  EXPECT_EQ(m.Throughput(255, {"GET", "/"}).value.Requests, 2);
  EXPECT_TRUE(m.QueryDescriptionExists(255, kCumul));
  EXPECT_TRUE(m.QueryDescriptionExists(255, {"GET", "/"}));
  // A description without a resource counts on the totals only.
  m.UpdateRequestThroughput(255, 1, 10, {"GET", ""}, false);
  EXPECT_FALSE(m.QueryDescriptionExists(255, {"GET", ""}));
}

TEST(LinkStats, NewEpochZeroesEveryEntryButKeepsThem) {
  util::VirtualClock clock;
  LinkStatsMap m(clock);
  m.UpdateRequestThroughput(1, 3, 10, {"GET", "/"}, true);
  m.UpdateResponseTime(1, 5'000'000, {"GET", "/"});
  clock.Advance(10s);
  m.NewEpoch();
  EXPECT_EQ(m.EpochStart(), clock.Mono());
  clock.Advance(1s);
  for (const auto& d : {kCumul, queryDescription{"GET", "/"}}) {
    EXPECT_FALSE(m.Throughput(1, d).value.AnyNonZero());
    EXPECT_EQ(m.ResponseTime(1, d, 95).value.Mean, 0);
  }
  m.UpdateRequestThroughput(1, 2, 0, {"GET", "/"}, false);
  EXPECT_EQ(m.Throughput(1, kCumul).value.Requests, 2);
}

queryDescription Path(size_t i) {
  queryDescription d{"GET", "/"};
  d.queryResource += std::to_string(i);
  return d;
}

TEST(LinkStats, DescriptionsPerLinkAreBounded) {
  util::VirtualClock clock;
  LinkStatsMap m(clock);
  for (size_t i = 0; i < kMaxDescriptionsPerLink + 5; i++)
    m.UpdateRequestThroughput(1, 1, 0, Path(i), false);
  clock.Advance(1s);
  EXPECT_EQ(m.Throughput(1, kCumul).value.Requests, double(kMaxDescriptionsPerLink + 5));
  EXPECT_TRUE(m.QueryDescriptionExists(1, Path(0)));
  EXPECT_FALSE(m.QueryDescriptionExists(1, Path(kMaxDescriptionsPerLink)));
}

TEST(SocketStats, GarbageCollectDropsSocketsIdleForMoreThan300s) {
  nk::testing::LogCapture logs;
  SocketFixture f;
  f.Request(1);  // active in the first epoch (start 0 s)
  f.clock.Advance(1s);
  f.s.links.NewEpoch();  // epoch at 1 s
  auto other = f.Details(1);
  other.SocketID = 8;
  other.SrcPort = 5001;
  f.s.sockets.AddRequest(&other, &f.s.links);
  f.clock.Advance(300s);  // 301 s after the first epoch, 300 s after the second
  f.s.sockets.GarbageCollect();
  EXPECT_FALSE(f.s.sockets.Exists(kSock));
  EXPECT_FALSE(f.s.sockets.SockIPPort(kSock));
  EXPECT_FALSE(f.s.sockets.LinkID("10.0.0.1:5000"));
  EXPECT_TRUE(f.s.sockets.Exists(8));
  EXPECT_TRUE(logs.Wait("INFO garbage collected 1 socket stats"));
  f.clock.Advance(1ms);
  f.s.sockets.GarbageCollect();
  EXPECT_FALSE(f.s.sockets.Exists(8));
  EXPECT_EQ(f.s.sockets.LinkID("10.0.0.1:5001"), std::nullopt);
}

// A table of several holds' worth of buckets, every other socket idle: the collection takes out
// exactly the idle ones, each with its address, and leaves the others' lookups whole.
TEST(SocketStats, GarbageCollectAcrossManyHoldsTakesTheIdleSocketsOnly) {
  nk::testing::LogCapture logs;
  SocketFixture f;
  constexpr uint32_t kSockets = 8 * SocketStatsMap::kBucketsPerHold;
  auto add = [&](uint32_t i) {
    auto d = f.Details(1);
    d.SocketID = i;
    d.SrcPort = 10000 + i;
    d.LinkID = i;
    f.s.sockets.AddRequest(&d, &f.s.links);
  };
  for (uint32_t i = 0; i < kSockets; i += 2) add(i);
  f.clock.Advance(1s);
  f.s.links.NewEpoch();
  for (uint32_t i = 1; i < kSockets; i += 2) add(i);
  f.clock.Advance(300s);
  f.s.sockets.GarbageCollect();
  EXPECT_TRUE(
      logs.Wait("INFO garbage collected " + std::to_string(kSockets / 2) + " socket stats"));
  for (uint32_t i = 0; i < kSockets; i++) {
    const std::string ipPort = "10.0.0.1:" + std::to_string(10000 + i);
    const bool kept = i % 2 == 1;
    ASSERT_EQ(f.s.sockets.Exists(i), kept) << i;
    ASSERT_EQ(f.s.sockets.SockIPPort(i), kept ? std::optional(ipPort) : std::nullopt) << i;
    ASSERT_EQ(f.s.sockets.LinkID(ipPort), kept ? std::optional<uint64_t>(i) : std::nullopt) << i;
  }
}

}  // namespace
}  // namespace nk::nodekeep::l7stats
