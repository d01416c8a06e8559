#include "promgen/promgen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/httpclient.h"
#include "testing/docker/fakehttp.h"
#include "tests/nodekeep/log_capture.h"
#include "util/select.h"

namespace nk::promgen {
namespace {

using namespace std::chrono_literals;
using testdocker::FakeConn;
using testdocker::FakeHTTPServer;

TEST(ServiceNames, FollowServiceVersionAndCluster) {
  struct Row {
    std::string s, v, want;
  } rows[] = {
      {"reviews", "v2", "v2:reviews.c1.qvn"},
      {"reviews", "", "reviews.c1.qvn"},
      {"reviews", "unknown", "reviews.c1.qvn"},
      {"reviews", "UnKnown", "reviews.c1.qvn"},
      {"reviews", "unknowns", "unknowns:reviews.c1.qvn"},
      {"", "v2", "UnknownSvc.c1.qvn"},
      {"a:b", "v2", "a:b.c1.qvn"},               // a service with ":" gets no version
      {"reviews.c1.qvn", "", "reviews.c1.qvn"},  // no second suffix
      {"v2:reviews.c1.qvn", "v3", "v2:reviews.c1.qvn"},
      {"reviews.c2.qvn", "", "reviews.c2.qvn.c1.qvn"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(getServiceFQDN(r.s, r.v, "c1"), r.want) << r.s << " " << r.v;
  }
}

TEST(SmallUID, IsTheMD5DigestInLowerCaseHex) {
  EXPECT_EQ(getSmallUID(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(getSmallUID("v2:reviews.c1.qvn"), "af9ae4b84827edfa62a630eb23480574");
  EXPECT_EQ(LinkID("v1:productpage.c1.qvn", "v2:reviews.c1.qvn"),
            "9dc1292be1c389c6e7dee5ea8e263563");
}

TEST(Graphs, MergeKeepsQueryOrderAndStaticGrows) {
  Dynamic a, b;
  a.AddEdge("x", "y", {{"reqs/sec", "1.000000"}});
  b.AddEdge("x", "y", {{"bytes/sec", "2.000000"}});
  b.AddEdge("y", "z", {{"bytes/sec", "3.000000"}});
  Dynamic m = merge(a, b);
  ASSERT_EQ(m.Edges.size(), 3u);  // the pair in both queries stays two edges
  EXPECT_EQ(m.Edges[0].Labels.at("reqs/sec"), "1.000000");
  EXPECT_EQ(m.Edges[1].Labels.at("bytes/sec"), "2.000000");
  EXPECT_EQ(m.Nodes, (std::set<std::string>{"x", "y", "z"}));
  Static s;
  EXPECT_FALSE(LinkExists(s, "x", "y"));
  MergeIntoStatic(s, a);
  EXPECT_TRUE(LinkExists(s, "x", "y"));
  EXPECT_FALSE(LinkExists(s, "y", "x"));
  Dynamic c;
  c.Merge(s);
  EXPECT_EQ(c.Nodes, (std::set<std::string>{"x", "y"}));
}

TEST(Horizon, IsDigitsAndOneUnit) {
  for (std::string ok : {"10m", "5s", "250ms", "2y", "3w", "4d", "1h", "0s"}) {
    EXPECT_FALSE(ParseHorizon(ok)) << ok;
  }
  for (std::string bad : {"10 minutes", "m", "10", "1.5h", "1h30m", "-1m", "10M", "", " 10m"}) {
    EXPECT_TRUE(ParseHorizon(bad)) << bad;
  }
  EXPECT_EQ(ParseHorizon("10 minutes").What(), "not a valid duration string: \"10 minutes\"");
}

TEST(SampleValues, ReadAsGoWritesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::string text;
    double want;
  } rows[] = {{"0.5", 0.5},   {"2", 2},         {"1e3", 1000}, {"+Inf", inf},
              {"-Inf", -inf}, {"-0.25", -0.25}, {"abc", 0},    {"", 0},
              {"+-1", 0},     {" 1", 0},        {"1 ", 0},     {"0x10", 0}};
  for (const auto& r : rows) EXPECT_EQ(ParseSampleValue(r.text), r.want) << r.text;
  EXPECT_TRUE(std::isnan(ParseSampleValue("NaN")));
}

// An instant-vector answer holding the given samples (each a metric object and a value text).
std::string Vector(const std::vector<std::pair<std::string, std::string>>& samples) {
  std::string out = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (size_t i = 0; i < samples.size(); i++) {
    if (i > 0) out += ",";
    out.append(R"({"metric":)").append(samples[i].first);
    out.append(R"(,"value":[1704067200.123,")").append(samples[i].second).append(R"("]})");
  }
  return out + "]}}";
}

TEST(QueryAnswers, DecodeSamplesAndRefuseOthers) {
  auto ok = DecodeQueryAnswer(
      200, Vector({{R"({"source_service":"a","destination_service":"b","source_version":"v1",)"
                    R"("destination_version":"v2","reporter":"x"})",
                    "0.3333333333333333"},
                   {"{}", "NaN"},
                   {R"({"source_service":"c","source_service":"d"})", "junk"}}));
  ASSERT_FALSE(ok.err) << ok.err.What();
  ASSERT_EQ(ok.value.size(), 3u);
  EXPECT_EQ(ok.value[0].source_service, "a");
  EXPECT_EQ(ok.value[0].destination_service, "b");
  EXPECT_EQ(ok.value[0].source_version, "v1");
  EXPECT_EQ(ok.value[0].destination_version, "v2");
  EXPECT_DOUBLE_EQ(ok.value[0].value, 1.0 / 3);
  EXPECT_TRUE(std::isnan(ok.value[1].value));
  EXPECT_EQ(ok.value[2].source_service, "d");  // the last of a repeated key
  EXPECT_EQ(ok.value[2].value, 0);

  // Members in another order, unknown members and nesting around the parts that are read.
  auto reordered = DecodeQueryAnswer(
      200, R"({"warnings":["w"],"data":{"extra":{"result":[1]},"result":[{"value":[1,"4"],)"
           R"("metric":{"source_service":{"nested":"x"},"destination_service":"e"}}],)"
           R"("resultType":"vector"},"status":"success"})");
  ASSERT_FALSE(reordered.err) << reordered.err.What();
  ASSERT_EQ(reordered.value.size(), 1u);
  EXPECT_EQ(reordered.value[0].source_service, "");
  EXPECT_EQ(reordered.value[0].destination_service, "e");
  EXPECT_EQ(reordered.value[0].value, 4);

  // A repeated member replaces the first, as in a JSON document.
  auto repeated = DecodeQueryAnswer(
      200, R"({"status":"success","data":{"resultType":"vector","result":[{"metric":)"
           R"({"source_service":"a"},"metric":{"destination_service":"b"},"value":[1,"1"],)"
           R"("value":[1,"2"]}]},"data":{"resultType":"vector","result":[{"metric":)"
           R"({"source_service":"c"},"value":[1,"3"]}]}})");
  ASSERT_FALSE(repeated.err) << repeated.err.What();
  ASSERT_EQ(repeated.value.size(), 1u);
  EXPECT_EQ(repeated.value[0].source_service, "c");
  EXPECT_EQ(repeated.value[0].value, 3);
  auto replaced = DecodeQueryAnswer(
      200, R"({"status":"success","data":{"resultType":"vector","result":[{"metric":)"
           R"({"source_service":"a"},"metric":{"destination_service":"b"},"value":[1,"1"],)"
           R"("value":[1,"2"]}]}})");
  ASSERT_FALSE(replaced.err) << replaced.err.What();
  ASSERT_EQ(replaced.value.size(), 1u);
  EXPECT_EQ(replaced.value[0].source_service, "");
  EXPECT_EQ(replaced.value[0].destination_service, "b");
  EXPECT_EQ(replaced.value[0].value, 2);

  auto empty = DecodeQueryAnswer(200, Vector({}));
  ASSERT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.empty());

  struct Row {
    int status;
    std::string body, want;
  } rows[] = {
      {200, R"({"status":"success","data":{"resultType":"vector","result":[)",
       "malformed answer (HTTP status 200): not JSON at byte"},
      {200, "", "malformed answer (HTTP status 200): not JSON at byte 1"},
      {400, R"({"status":"error","errorType":"bad_data","error":"1:5: parse error\n"})",
       R"(query failed (HTTP status 400): "bad_data": "1:5: parse error\n")"},
      {200, R"({"status":"error","errorType":"timeout","error":"query timed out"})",
       R"(query failed (HTTP status 200): "timeout": "query timed out")"},
      {503, "Service Unavailable", "malformed answer (HTTP status 503): not JSON"},
      {500, Vector({}), "server returned HTTP status 500"},
      {200, R"({"status":"fine","data":{"resultType":"vector","result":[]}})",
       R"(malformed answer: status "fine")"},
      {200, "[]", R"(malformed answer: status "")"},
      {200, R"({"status":"success","data":{"resultType":"scalar","result":[1704067200,"1"]}})",
       R"(unknown value type returned from query: "scalar" [1704067200 "1"])"},
      {200,
       R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},)"
       R"("values":[[1,"1"]]},{},{},{},{}]}})",
       R"(unknown value type returned from query: "matrix" [{...} {...} {...} {...} ... (5 elements)])"},
      {200, R"({"status":"success","data":{"result":[]}})",
       R"(unknown value type returned from query: "" [])"},
      {200, R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{}}]}})",
       "malformed answer: sample 0 without a metric or a value"},
      {200,
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},)"
       R"("value":[1,"1"]},{"value":[1]}]}})",
       "malformed answer: sample 1 without a metric or a value"},
      {200,
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},)"
       R"("value":[1,"1"],"value":5}]}})",
       "malformed answer: sample 0 without a metric or a value"},
      {200,
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},)"
       R"("value":[1,"1"]},7]}})",
       "malformed answer: sample 1 without a metric or a value"},
      {200, R"({"status":"success","status":"error","data":{"resultType":"vector","result":[]}})",
       "query failed (HTTP status 200)"},
  };
  for (const auto& r : rows) {
    auto got = DecodeQueryAnswer(r.status, r.body);
    ASSERT_TRUE(got.err) << r.body;
    EXPECT_EQ(got.err.What().substr(0, r.want.size()), r.want) << r.body;
    EXPECT_TRUE(got.value.empty());
  }
}

using NodeList = std::vector<std::shared_ptr<common::ContainerEventsInfo>>;
using LinkList = std::vector<std::shared_ptr<common::LinksInfo>>;
using StatList = std::vector<std::shared_ptr<common::LinkStatsInfo>>;

// A canned Prometheus server, a generator on a virtual clock and its three queues.
class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_->Handle("/api/v1/query", [this](FakeConn& c) {
      Script s;
      {
        std::lock_guard lk(mu_);
        targets_.push_back(c.Target());
        s = c.Target().find("istio_request_count") != std::string::npos ? requests_ : bytes_;
      }
      s(c);
    });
  }
  void TearDown() override { server_->Stop(); }

  using Script = std::function<void(FakeConn&)>;
  // The answers to the request-rate and byte-rate queries.
  void Answer(Script requests, Script bytes) {
    std::lock_guard lk(mu_);
    requests_ = std::move(requests);
    bytes_ = std::move(bytes);
  }
  static Script Body(std::string body, int status = 200) {
    return [body, status](FakeConn& c) { c.Respond(status, body); };
  }
  std::vector<std::string> Targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }

  void Start(std::string horizon = "", util::Duration period = 0s) {
    result_ = std::async(std::launch::async,
                         [this, horizon, period] { return handler_->Generate(horizon, period); });
    ASSERT_TRUE(clock_.AwaitTimers(1, 10s));  // the ticker is made
  }
  // Waits for Generate to return (10 s at most).
  util::Error Finish() {
    if (result_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Generate did not return";
      handler_->DeletePromHandler();
    }
    return result_.get();
  }
  template <class T>
  T Take(const util::ChanPtr<T>& ch) {
    T out{};
    bool got = false;
    util::Select(util::Recv(ch, [&](T v) { out = std::move(v), got = true; }), util::Timeout(10s));
    EXPECT_TRUE(got) << "nothing sent within 10 s";
    return out;
  }

  std::unique_ptr<FakeHTTPServer> server_ = FakeHTTPServer::ListenLoopback();
  util::VirtualClock clock_;
  util::ChanPtr<NodeList> nodes_ = util::MakeChan<NodeList>(8);
  util::ChanPtr<LinkList> links_ = util::MakeChan<LinkList>(8);
  util::ChanPtr<StatList> stats_ = util::MakeChan<StatList>(8);
  util::ChanPtr<bool> quit_ = util::MakeChan<bool>(0);
  std::unique_ptr<promHandler> MakeHandler(util::Duration timeout) {
    return std::make_unique<promHandler>(server_->Address(), "c1", nodes_, links_, stats_, quit_,
                                         clock_, QueryLimits{timeout, 64 << 10});
  }

  std::unique_ptr<promHandler> handler_ = MakeHandler(10s);
  std::future<util::Error> result_;
  std::mutex mu_;
  Script requests_, bytes_;           // guarded by mu_
  std::vector<std::string> targets_;  // guarded by mu_
  testing::LogCapture log_;
};

constexpr const char* kPage = R"({"source_service":"productpage.default.svc.cluster.local",)"
                              R"("source_version":"v1","destination_service":"reviews",)"
                              R"("destination_version":"v2"})";
constexpr const char* kIngress =
    R"({"source_service":"ingress.istio-system.svc.cluster.local",)"
    R"("destination_service":"productpage","destination_version":"v1"})";
constexpr const char* kRatings = R"({"source_service":"reviews","source_version":"v2",)"
                                 R"("destination_service":"ratings","destination_version":"v1"})";

TEST_F(GeneratorTest, NewNodesAndLinksOnceAndStatisticsEveryPeriod) {
  Answer(Body(Vector({{kPage, "0.3333333333333333"}, {kIngress, "2"}})),
         Body(Vector({{kPage, "1024.5"}})));
  Start();

  clock_.Advance(20s);
  const auto now = clock_.Now();
  NodeList nodes = Take(nodes_);
  LinkList links = Take(links_);
  StatList stats = Take(stats_);

  std::map<std::string, std::string> names;  // name -> ID
  for (const auto& n : nodes) {
    names[n->ContainerName] = n->ContainerID;
    EXPECT_EQ(n->Action, "START");
    EXPECT_EQ(n->Labels, (std::map<std::string, std::string>{
                             {"com.sorvelops.nodetype", "IstioServiceContainer"},
                             {"com.sorvelops.servicename", n->ContainerName}}));
    EXPECT_EQ(n->Timestamp.UnixSeconds(), 1704067220);
    EXPECT_TRUE(n->Image.empty() && n->Hostname.empty() && n->ContainerIPs.empty());
  }
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"istio-ingress.c1.qvn", getSmallUID("istio-ingress.c1.qvn")},
                       {"v1:productpage.c1.qvn", "6fc4471a2377b8f3104d87ecbe9ab584"},
                       {"v2:reviews.c1.qvn", "af9ae4b84827edfa62a630eb23480574"}}));

  // The pair in both queries makes two links with one ID the first time.
  const std::string page = "9dc1292be1c389c6e7dee5ea8e263563";
  const std::string ingress = LinkID("istio-ingress.c1.qvn", "v1:productpage.c1.qvn");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0]->LinkID, page);
  EXPECT_EQ(links[0]->SrcID, "6fc4471a2377b8f3104d87ecbe9ab584");
  EXPECT_EQ(links[0]->SrcName, "v1:productpage.c1.qvn");
  EXPECT_EQ(links[0]->DestID, "af9ae4b84827edfa62a630eb23480574");
  EXPECT_EQ(links[0]->DestName, "v2:reviews.c1.qvn");
  EXPECT_EQ(links[0]->Hostname, "IstioHost");
  EXPECT_TRUE(links[0]->SrcIP.empty() && links[0]->DestPort == 0 && links[0]->Type.empty());
  EXPECT_EQ(links[1]->LinkID, ingress);
  EXPECT_EQ(links[2]->LinkID, page);
  EXPECT_EQ(*links[2], *links[0]);

  struct Want {
    std::string id;
    double tput, rx;
  } want[] = {{page, 0.333333, 0}, {ingress, 2, 0}, {page, 0, 1024.5}};
  ASSERT_EQ(stats.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(stats[i]->LinkID, want[i].id) << i;
    EXPECT_EQ(stats[i]->Tput, want[i].tput) << i;
    EXPECT_EQ(stats[i]->RxRate, want[i].rx) << i;
    EXPECT_EQ(stats[i]->QueryType, "CUMUL");
    EXPECT_EQ(stats[i]->QueryResource, "CUMUL");
    EXPECT_EQ(stats[i]->DeltaTime, 20s);
    EXPECT_EQ(stats[i]->StatsEndTime,
              std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    EXPECT_EQ(stats[i]->RTimeMean + stats[i]->ErrorRate + stats[i]->TxRate, 0);
  }

  // The next period: only what is new goes out as nodes and links.
  Answer(Body(Vector({{kPage, "1"}, {kRatings, "0.5"}})), Body(Vector({{kPage, "7"}})));
  clock_.Advance(20s);
  nodes = Take(nodes_);
  links = Take(links_);
  stats = Take(stats_);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->ContainerName, "v1:ratings.c1.qvn");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->SrcName, "v2:reviews.c1.qvn");
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0]->Tput, 1);
  EXPECT_EQ(stats[2]->RxRate, 7);

  // A period with nothing new: statistics only (sent after nodes and links would have been).
  clock_.Advance(20s);
  EXPECT_EQ(Take(stats_).size(), 3u);
  EXPECT_FALSE(nodes_->try_recv());
  EXPECT_FALSE(links_->try_recv());

  handler_->DeletePromHandler();
  EXPECT_FALSE(Finish());
  const std::string text = log_.Sync();
  EXPECT_NE(text.find("INFO Generating nodes/links forever..."), std::string::npos);
  EXPECT_NE(text.find("INFO Intializing ticker to: 20s"), std::string::npos);
  EXPECT_NE(text.find("INFO Sending nodes: 3"), std::string::npos);
  EXPECT_NE(text.find("INFO Sending links: 3"), std::string::npos);
  EXPECT_NE(text.find("INFO Sending stats: 3"), std::string::npos);
  EXPECT_NE(text.find("INFO Quit received...returning"), std::string::npos);
  EXPECT_NE(text.find(R"(XXXXXXX: Prom metric: {destination_service="productpage", )"
                      R"(destination_version="v1", )"
                      R"(source_service="ingress.istio-system.svc.cluster.local"})"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(INFO Generating nodeinfo at: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n)")));
  for (const auto& t : Targets()) EXPECT_NE(t.find("%5B10m%5D"), std::string::npos) << t;
}

TEST_F(GeneratorTest, SampleLabelsBecomeNodeNames) {
  struct Row {
    std::string metric, source, target;
  } rows[] = {
      {kPage, "v1:productpage.c1.qvn", "v2:reviews.c1.qvn"},
      {kIngress, "istio-ingress.c1.qvn", "v1:productpage.c1.qvn"},
      {R"({"source_service":"ingress","source_version":"v3","destination_service":"ingress"})",
       "v3:istio-ingress.c1.qvn", "ingress.c1.qvn"},
      {R"({"source_service":"ingresses.x","destination_service":"a.b.c"})", "ingresses.c1.qvn",
       "a.c1.qvn"},
      {R"({"source_version":"v1","destination_version":"Unknown","destination_service":"r"})",
       "UnknownSvc.c1.qvn", "r.c1.qvn"},
      {"{}", "UnknownSvc.c1.qvn", "UnknownSvc.c1.qvn"},
  };
  std::vector<std::pair<std::string, std::string>> samples;
  for (const auto& r : rows) samples.push_back({r.metric, "1"});
  Answer(Body(Vector(samples)), Body(Vector({})));
  auto g = handler_->generate("1m");
  ASSERT_FALSE(g.err) << g.err.What();
  ASSERT_EQ(g.value.Edges.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    EXPECT_EQ(g.value.Edges[i].Source, rows[i].source) << rows[i].metric;
    EXPECT_EQ(g.value.Edges[i].Target, rows[i].target) << rows[i].metric;
    EXPECT_EQ(g.value.Edges[i].Labels, (Attributes{{"reqs/sec", "1.000000"}}));
  }
  for (const auto& t : Targets()) EXPECT_NE(t.find("%5B1m%5D"), std::string::npos) << t;
  ASSERT_EQ(Targets().size(), 2u);
  EXPECT_EQ(Targets()[0],
            "/api/v1/query?query=" +
                httpclient::EscapeURLComponent(
                    "sum(rate(istio_request_count[1m])) by (source_service, destination_service, "
                    "source_version, destination_version)"));
}

TEST_F(GeneratorTest, FailedQueryEndsGenerateAndSendsNothing) {
  const Script ok = Body(Vector({{kPage, "1"}}));
  const Script stall = [](FakeConn& c) { c.Sleep(30s); };
  const Script huge = Body(Vector({{kPage, std::string(100 << 10, '1')}}));
  struct Row {
    std::string name;
    Script requests, bytes;
    std::string want;
    util::Duration timeout = 10s;
  } rows[] = {
      {"time-out", stall, ok, "request timed out after 1.5s", 1500ms},
      {"time-out of the second query", ok, stall, "request timed out after 1.5s", 1500ms},
      {"oversized answer", huge, ok, "answer body larger than 65536 bytes"},
      {"malformed JSON", Body(R"({"status":"success","data":{)"), ok,
       "malformed answer (HTTP status 200): not JSON at byte"},
      {"error status", ok, Body(R"({"status":"error","errorType":"bad_data","error":"no"})", 400),
       R"(query failed (HTTP status 400): "bad_data": "no")"},
      {"not an instant vector", ok,
       Body(R"({"status":"success","data":{"resultType":"string","result":[1,"x"]}})"),
       R"(unknown value type returned from query: "string" [1 "x"])"},
      {"connection cut",
       [](FakeConn& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{"); }, ok,
       "read: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    handler_ = MakeHandler(r.timeout);
    Answer(r.requests, r.bytes);
    Start("5m", 1s);
    clock_.Advance(1s);
    util::Error err = Finish();
    ASSERT_TRUE(err);
    EXPECT_NE(err.What().find(r.want), std::string::npos) << err.What();
    EXPECT_TRUE(log_.Wait(err.What() + " : Write error"));
    EXPECT_FALSE(nodes_->try_recv());
    EXPECT_FALSE(links_->try_recv());
    EXPECT_FALSE(stats_->try_recv());
  }
}

TEST(Generator, UnreachableOrUnparsableAddressFails) {
  util::VirtualClock clock;
  auto listener = FakeHTTPServer::ListenLoopback();
  const std::string closed = listener->Address();
  listener->Stop();
  listener.reset();
  for (const std::string& addr : {closed, std::string("ftp://127.0.0.1:1")}) {
    promHandler h(addr, "c1", util::MakeChan<NodeList>(1), util::MakeChan<LinkList>(1),
                  util::MakeChan<StatList>(1), util::MakeChan<bool>(), clock, {2s, 1024});
    auto g = h.generate("10m");
    EXPECT_TRUE(g.err) << addr;
    EXPECT_TRUE(g.value.Edges.empty());
  }
}

TEST_F(GeneratorTest, HorizonAndPeriodDefaults) {
  // An invalid horizon fails at once, before any tick.
  EXPECT_EQ(handler_->Generate("10 minutes", 0s).What(),
            "not a valid duration string: \"10 minutes\"");
  EXPECT_TRUE(
      log_.Wait("EROR could not parse time_horizon: not a valid duration string: \"10 minutes\" : "
                "Write error"));
  EXPECT_EQ(clock_.ArmedTimers(), 0u);

  // Period 0 is 20 s and the empty horizon 10m; the first period comes one period after the start.
  Answer(Body(Vector({{kPage, "1"}})), Body(Vector({})));
  Start("", 0s);
  clock_.Advance(19s);
  clock_.Advance(1s);
  StatList stats = Take(stats_);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]->DeltaTime, 20s);
  EXPECT_EQ(stats[0]->StatsEndTime, 1704067220LL * 1000000000);
  handler_->DeletePromHandler();
  EXPECT_FALSE(Finish());
  for (const auto& t : Targets()) EXPECT_NE(t.find("%5B10m%5D"), std::string::npos) << t;
}

TEST_F(GeneratorTest, QuitDuringAQueryIsTakenAfterThePeriodsRecords) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Answer(
      [&entered, released](FakeConn& c) {
        entered.set_value();
        released.wait_for(10s);
        c.Respond(200, Vector({{kPage, "1"}}));
      },
      Body(Vector({})));
  Start("10m", 20s);
  clock_.Advance(20s);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto quitting = std::async(std::launch::async, [this] { handler_->DeletePromHandler(); });
  ASSERT_TRUE(log_.Wait("INFO Deleting prom handler"));
  EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(Finish());
  EXPECT_EQ(quitting.wait_for(10s), std::future_status::ready);
  // The period's records went out before the quit was taken.
  EXPECT_EQ(Take(nodes_).size(), 2u);
  EXPECT_EQ(Take(links_).size(), 1u);
  EXPECT_EQ(Take(stats_).size(), 1u);
  const std::string text = log_.Sync();
  EXPECT_LT(text.find("INFO Sending stats: 1"), text.find("INFO Quit received...returning"));
}

}  // namespace
}  // namespace nk::promgen
