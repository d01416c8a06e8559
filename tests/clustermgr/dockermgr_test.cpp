// The Docker manager against a fake Engine API that misbehaves on demand
// (testing/docker/fakedocker.h), and the pure pieces it is made of.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <thread>

#include "clustermgr/dockermgr/client.h"
#include "clustermgr/dockermgr/dockercm.h"
#include "clustermgr/dockermgr/jsonseq.h"
#include "clustermgr/jsonread.h"
#include "common/constants.h"
#include "testing/docker/fakedocker.h"
#include "testing/heapcount/heapcount.h"
#include "testing/netns/mountns.h"
#include "util/select.h"

namespace nk::clustermgr::dockermgr {
namespace {

using namespace std::chrono_literals;
using testdocker::EventJSON;
using testdocker::FakeConn;
using testdocker::FakeContainer;
using testdocker::FakeDocker;

TEST(ImageReference, RepoAndTag) {
  struct Case {
    std::string ref, repo, tag;
  } cases[] = {
      {"redis:5", "redis", "5"},
      {"ubuntu", "ubuntu", "latest"},
      {"reg:5000/app:1", "reg:5000/app", "1"},  // a registry port is not a tag
      {"reg:5000/app", "reg:5000/app", "latest"},
      {"app@sha256:abcd", "app", "latest"},
      {"lib/app:2@sha256:abcd", "lib/app", "2"},
      {"", "", "latest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitImageReference(c.ref), std::make_pair(c.repo, c.tag)) << c.ref;
  }
}

TEST(StartTime, SecondsWithZone) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2024-05-01T12:30:45.123456789Z", "2024-05-01T12:30:45Z"},
      {"2024-05-01T12:30:45Z", "2024-05-01T12:30:45Z"},
      {"2024-05-01T12:30:45.5+02:00", "2024-05-01T12:30:45+02:00"},
      {"2024-05-01T12:30:45-07:30", "2024-05-01T12:30:45-07:30"},
      // A zero offset is UTC, written "Z" whichever way the daemon wrote it.
      {"2024-05-01T12:30:45.5+00:00", "2024-05-01T12:30:45Z"},
      {"2024-05-01T12:30:45-00:00", "2024-05-01T12:30:45Z"},
      {"", "0001-01-01T00:00:00Z"},
      {"yesterday", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(StartTimeLabel(c.in), c.out) << c.in;
}

TEST(ValidIPv4, DottedQuadsOnly) {
  for (const char* ok : {"10.0.0.1", " 172.17.0.2 ", "0.0.0.0", "255.255.255.255"}) {
    EXPECT_TRUE(ValidIPv4(ok)) << ok;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1..2.3", "a.b.c.d",
                          "1.2.3.4/8", "::1"}) {
    EXPECT_FALSE(ValidIPv4(bad)) << bad;
  }
}

// Answers under the body cap that would expand many times over in a document tree are refused;
// members the agent does not read are dropped as they are parsed and cost nothing.
TEST(EngineAnswers, MemoryBoundedByTheirSize) {
  auto repeat = [](const std::string& s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; i++) r += s;
    return r;
  };
  std::string labels;
  for (int i = 0; i < 100000; i++) {
    if (i) labels += ',';
    labels += fmt::format(R"("l{}":"v")", i);
  }
  struct Case {
    std::string name;
    std::function<util::Error()> parse;
    std::string err;  // empty: parsed
  } cases[] = {
      {"nested arrays in an unread member",
       [&] {
         return ParseContainerInspect(R"({"Id":"a","X":)" + repeat("[", 1 << 20) +
                                      repeat("]", 1 << 20) + "}")
             .err;
       },
       "nested too deeply"},
      {"nested objects in a read member",
       [&] {
         return ParseContainerInspect(R"({"Config":{"Labels":)" + repeat(R"({"a":)", 100) + "1" +
                                      repeat("}", 102))
             .err;
       },
       "nested too deeply"},
      {"empty objects in a list",
       [&] { return ParseContainerList("[" + repeat("{},", 1 << 20) + "{}]").err; }, "more memory"},
      {"short rows of a process list",
       [&] { return ParseContainerTop(R"({"Processes":[)" + repeat("[],", 1 << 20) + "[]]}").err; },
       "more memory"},
      {"100,000 image labels",
       [&] {
         auto r = ParseContainerInspect(R"({"Id":"a","Config":{"Labels":{)" + labels + "}}}");
         EXPECT_EQ(r.value.Labels ? r.value.Labels->size() : 0, 100000u);
         return r.err;
       },
       ""},
      {"empty objects in an unread member",
       [&] {
         auto r = ParseContainerInspect(R"({"Mounts":[)" + repeat("{},", 1 << 20) +
                                        R"({}],"Id":"a","State":{"Pid":7,"X":[{},{}]}})");
         EXPECT_EQ(r.value.ID, "a");
         EXPECT_EQ(r.value.Pid, 7);
         return r.err;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err = c.parse();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.What();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.What().find(c.err), std::string::npos) << err.What();
    }
  }
}

// Whatever an answer's shape, its document holds no more than kJSONBytesPerByte for each byte of
// it (and the slack), as the heap counts it, and gives it all back.
TEST(EngineAnswers, PeakHeapWithinTheStatedBound) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  auto list = [](const std::string& item, size_t bytes) {
    std::string t = "[";
    while (t.size() < bytes) {
      if (t.size() > 1) t += ',';
      t += item;
    }
    return t + "]";
  };
  constexpr size_t kBytes = 4 << 20;
  const std::pair<const char*, std::string> cases[] = {
      {"empty objects", list("{}", kBytes)},
      {"empty lists", list("[]", kBytes)},
      {"numbers", list("1", kBytes)},
      {"empty texts", list(R"("")", kBytes)},
      {"objects of one member", list(R"({"a":1})", kBytes)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const int64_t before = testheap::held;
    testheap::peak = before;
    {
      JSONReader rd;
      Json j = rd.Parse(text);
      (void)j;
    }
    EXPECT_LE(testheap::peak - before, int64_t(kJSONBytesPerByte * text.size() + kJSONBudgetSlack));
    EXPECT_LE(testheap::held - before, 4096);
  }
  // A sound answer after them is read.
  auto ok = ParseContainerInspect(R"({"Id":"a","State":{"Pid":7}})");
  ASSERT_FALSE(ok.err) << ok.err.What();
  EXPECT_EQ(ok.value.Pid, 7);
}

TEST(JSONSeq, ValuesSplitWhateverTheReadSizes) {
  const std::string stream = R"({"a":"}{\"","b":[1,{"c":2}]} 42 true "x\"y" null[1,2]{})"
                             "\n";
  const std::vector<std::string> want = {
      R"({"a":"}{\"","b":[1,{"c":2}]})", "42", "true", R"("x\"y")", "null", "[1,2]", "{}"};
  for (size_t piece : {size_t{1}, size_t{3}, stream.size()}) {
    JSONSeqSplitter s(1024);
    std::vector<std::string> got;
    for (size_t i = 0; i < stream.size(); i += piece) {
      s.Feed(std::string_view(stream).substr(i, piece));
      std::string v;
      while (s.Next(v, false) == JSONSeqSplitter::Status::kValue) got.push_back(v);
    }
    EXPECT_EQ(got, want) << "piece " << piece;
    EXPECT_FALSE(s.Pending());
  }
}

TEST(JSONSeq, JunkAndOversizedValuesStopTheSequence) {
  std::string v;
  JSONSeqSplitter junk(1024);
  junk.Feed(" }{");
  EXPECT_EQ(junk.Next(v, false), JSONSeqSplitter::Status::kSyntax);

  JSONSeqSplitter big(64);
  big.Feed("{\"k\":\"" + std::string(100, 'x'));
  EXPECT_EQ(big.Next(v, false), JSONSeqSplitter::Status::kTooLarge);

  JSONSeqSplitter number(1024);  // a number at the very end completes only at the end
  number.Feed("12");
  EXPECT_EQ(number.Next(v, false), JSONSeqSplitter::Status::kNeedMore);
  EXPECT_EQ(number.Next(v, true), JSONSeqSplitter::Status::kValue);
  EXPECT_EQ(v, "12");
}

TEST(JSONSeq, CapIsTheLongestValueTaken) {
  using Status = JSONSeqSplitter::Status;
  for (std::string v : {R"({"k":"v"})", R"("text")", "[1,[2]]", "123456"}) {
    std::string got;
    JSONSeqSplitter at(v.size());
    at.Feed(v + "\n");
    EXPECT_EQ(at.Next(got, false), Status::kValue) << v;
    EXPECT_EQ(got, v);
    JSONSeqSplitter under(v.size() - 1);
    under.Feed(v + "\n");
    EXPECT_EQ(under.Next(got, false), Status::kTooLarge) << v;
  }
}

// A fake daemon with containers "a" and "b" running, and a manager for it.
class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("nkfd." + std::to_string(::getpid()) + "." + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    fake_ = std::make_unique<FakeDocker>((dir_ / "d.sock").string());
    for (const char* id : {"a", "b"}) {
      FakeContainer c;
      c.ID = id;
      c.Name = std::string("/") + id;
      fake_->AddContainer(c);
    }
    fake_->AddImage("sha256:feed", "sha256:feed");
    auto cm = NewDockerCM(fake_->Endpoint(), false);
    ASSERT_FALSE(cm.err) << cm.err.What();
    cm_ = cm.value;
  }
  void TearDown() override {
    fake_.reset();
    std::filesystem::remove_all(dir_);
  }

  struct Run {
    std::vector<std::pair<std::string, std::string>> records;  // action, ID
    std::vector<ContainerEventsInfo> full;
    bool quit = false;
    util::Error err;
  };

  // Runs the handler until it stops; the script must end the stream.
  Run RunHandler() {
    auto out = util::MakeChan<ContainerEventsInfo>(100);
    auto quit = util::MakeChan<bool>(0);
    Run r;
    std::thread t([&] { r.err = cm_->GetContainerEvents("", quit, out); });
    util::Select(util::Recv(*quit, [&](bool v, bool ok) { r.quit = ok && v; }), util::Timeout(30s));
    t.join();
    out->close();
    for (auto got = out->recv(); got.ok; got = out->recv()) {
      r.records.emplace_back(got.value.Action, got.value.ContainerID);
      r.full.push_back(got.value);
    }
    return r;
  }

  // An event stream that writes the pieces (a piece "<sleep>" pauses 200 ms) and then ends as
  // `end` says: "chunked" with the terminating chunk, "cut" by closing the connection.
  void Script(std::vector<std::string> pieces, std::string end = "chunked") {
    fake_->SetEvents([pieces, end](FakeConn& c) {
      c.StartChunked();
      for (const auto& p : pieces) {
        if (p == "<sleep>") {
          c.Sleep(200ms);
        } else if (!c.Chunk(p)) {
          return;
        }
      }
      if (end == "chunked") c.EndChunked();
    });
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<FakeDocker> fake_;
  std::shared_ptr<DockerCMInfo> cm_;
};

using Records = std::vector<std::pair<std::string, std::string>>;

TEST_F(FakeEngine, EventStreamScripts) {
  const std::string half = R"({"status":"die","id":"a")";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string end;
    Records want;  // after the initial STARTs of a and b
    std::string err;
  } cases[] = {
      {"lifecycle",
       {EventJSON("start", "a"), EventJSON("kill", "a"), EventJSON("die", "a"),
        EventJSON("destroy", "a"), EventJSON("pause", "b"), EventJSON("unpause", "b"),
        EventJSON("exec_start: sh", "b")},
       "chunked",
       {{"STOP", "a"}, {"STOP", "b"}, {"START", "b"}},
       "EOF"},
      {"wrong types are skipped",
       {R"({"status":5,"id":"a"})", R"({"status":"die","id":"a","time":"noon"})",
        R"({"status":"die","id":["a"]})", "null 42 \"text\" [1]", EventJSON("die", "a")},
       "chunked",
       {{"STOP", "a"}},
       "EOF"},
      {"junk ends the stream",
       {EventJSON("die", "a"), "xyz ", EventJSON("die", "b")},
       "chunked",
       {{"STOP", "a"}},
       "invalid"},
      {"half an object then the end",
       {EventJSON("die", "a"), half},
       "chunked",
       {{"STOP", "a"}},
       "unexpected EOF"},
      {"half an object then a cut", {half}, "cut", {}, "partial message"},
      {"stall in the middle of an object",
       {half, "<sleep>", "}\n"},
       "chunked",
       {{"STOP", "a"}},
       "EOF"},
      {"objects back to back",
       {EventJSON("die", "a") + EventJSON("die", "b")},
       "chunked",
       {{"STOP", "a"}, {"STOP", "b"}},
       "EOF"},
      {"oversized object",
       {R"({"status":"die","id":")" + std::string(common::kDockerMaxEventBytes + 10, 'x')},
       "chunked",
       {},
       "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.pieces, c.end);
    Run r = RunHandler();
    Records want = {{"START", "a"}, {"START", "b"}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(r.records, want);
    EXPECT_TRUE(r.quit);
    EXPECT_NE(r.err.What().find(c.err), std::string::npos) << r.err.What();
  }
}

TEST_F(FakeEngine, EventStreamOfNewerEnginesIsAskedForInThePinnedVersion) {
  // Engines of API 1.52 and later drop the top-level "status" and "id" from unversioned event
  // streams; pinned to the version of the other requests they still send them.
  std::string target;
  fake_->SetEvents([&target](FakeConn& c) {
    target = c.Target();
    bool pinned = c.Target().starts_with("/" + std::string(common::kDockerAPIVersion) + "/");
    auto event = pinned ? testdocker::EventJSON : testdocker::NewerEventJSON;
    c.StartChunked();
    c.Chunk(event("die", "a") + event("stop", "b") + event("start", "b"));
    c.EndChunked();
  });
  Run r = RunHandler();
  EXPECT_EQ(target, "/" + std::string(common::kDockerAPIVersion) + "/events");
  EXPECT_EQ(
      r.records,
      (Records{{"START", "a"}, {"START", "b"}, {"STOP", "a"}, {"STOP", "b"}, {"START", "b"}}));
}

TEST_F(FakeEngine, StartRecordFromInspection) {
  FakeContainer c;
  c.ID = "c";
  c.Name = "/web";
  c.Image = "sha256:gone";  // no such image: the record keeps the container's image field
  c.ConfigImage = "reg:5000/shop/web:2";
  c.LabelsJSON = R"({"team":"blue","ENV:MESOS_TASK_ID":"from-label"})";
  c.Env = {"MESOS_TASK_ID=t1", "HOME=/root", "MARATHON_X"};
  c.NetworksJSON = R"({"n1":{"IPAddress":"10.1.0.2"},"n2":{"IPAddress":"10.2.0.2"}})";
  c.PortsJSON = R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}],"443/tcp":null})";
  fake_->RemoveContainer("a");
  fake_->RemoveContainer("b");
  fake_->AddContainer(c);
  auto rec = BuildStartRecord(*cm_->DockerClient, "c");
  ASSERT_FALSE(rec.err) << rec.err.What();
  const ContainerEventsInfo& r = rec.value;
  EXPECT_EQ(r.ContainerName, "/web");
  EXPECT_EQ(r.Action, "START");
  EXPECT_EQ(r.Image, "sha256:gone");
  EXPECT_EQ(r.Repo, "reg:5000/shop/web");
  EXPECT_EQ(r.Tag, "2");
  EXPECT_EQ(r.Hostname, "");
  EXPECT_EQ(r.ContainerIPs, (std::vector<std::string>{"10.1.0.2", "10.2.0.2"}));
  ASSERT_TRUE(r.PortMap);
  EXPECT_EQ(r.PortMap->at("80/tcp"), (std::vector<common::PortBindingInfo>{{"0.0.0.0", "8080"}}));
  EXPECT_TRUE(r.PortMap->at("443/tcp").empty());
  ASSERT_TRUE(r.Labels);
  EXPECT_EQ(*r.Labels, (std::map<std::string, std::string>{
                           {"team", "blue"},
                           {"ENV:MESOS_TASK_ID", "from-label"},
                           {"ENV:MARATHON_X", ""},
                           {"com.sorvelops.starttime", "2024-05-01T12:30:45Z"}}));
}

// The Marathon service address of a container's environment comes from the host's resolver: here
// a hosts file of the test's own, the only source of names its threads consult.
TEST_F(FakeEngine, MarathonServiceAddressFromTheHostsResolver) {
  fake_->RemoveContainer("a");
  fake_->RemoveContainer("b");
  for (const char* app : {"/shop/web", "/nowhere"}) {
    FakeContainer c;
    c.ID = app + 1;
    c.Name = app;
    c.Env = {std::string("MARATHON_APP_ID=") + app};
    fake_->AddContainer(c);
  }
  auto serviceIP = [&](const std::string& id) {
    auto rec = BuildStartRecord(*cm_->DockerClient, id);
    EXPECT_FALSE(rec.err) << rec.err.What();
    EXPECT_EQ(rec.value.Labels->at("com.sorvelops.servicename"), "/" + id);
    auto it = rec.value.Labels->find("com.sorvelops.serviceip");
    return it == rec.value.Labels->end() ? std::string() : it->second;
  };
  const auto err =
      testnet::WithHosts({{"shop/web.marathon.l4lb.thisdcos.directory", "10.7.7.7"}}, [&] {
        // A record waits 50 ms for the answer; a loaded machine may start the lookup later, so a
        // few records are built until one holds it.
        std::string got;
        for (int i = 0; i < 50 && got.empty(); i++) got = serviceIP("shop/web");
        EXPECT_EQ(got, "10.7.7.7");
        EXPECT_EQ(serviceIP("nowhere"), "");
      });
  if (err) GTEST_SKIP() << err.What();
}

size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// An answer whose document took tens of MiB (here refused once read: its labels are numbers)
// leaves nothing resident: the allocator keeps freed pages unless told to give them back.
TEST_F(FakeEngine, LargeAnswerHandsItsMemoryBack) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages";
#endif
  FakeContainer c;
  c.ID = "big";
  c.Name = "/big";
  c.LabelsJSON = "{";
  for (int i = 0; i < 300000; i++) c.LabelsJSON += fmt::format(R"({}"l{}":0)", i ? "," : "", i);
  c.LabelsJSON += "}";
  fake_->AddContainer(c);
  ASSERT_FALSE(cm_->DockerClient->ContainerInspect("a").err);
  const size_t before = ResidentBytes();
  auto r = cm_->DockerClient->ContainerInspect("big");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.What().find("cannot unmarshal number"), std::string::npos) << r.err.What();
  EXPECT_LT(ResidentBytes(), before + (8 << 20))
      << (ResidentBytes() - before) / 1024 << " KiB more than before";
}

TEST_F(FakeEngine, InitialPassSurvivesBadContainersAndFailsWithoutList) {
  FakeContainer bad;
  bad.ID = "bad";
  fake_->AddContainer(bad);
  fake_->Server().Handle("/containers/bad/", [](FakeConn& c) { c.Respond(200, "{\"Id\": tru"); });
  Script({});
  Run r = RunHandler();
  EXPECT_EQ(r.records, (Records{{"START", "a"}, {"START", "b"}}));

  fake_->Server().Handle("/containers/json",
                         [](FakeConn& c) { c.Respond(500, R"({"message":"daemon sick"})"); });
  int streams = fake_->Server().Hits("/events");
  r = RunHandler();
  EXPECT_TRUE(r.quit);
  EXPECT_NE(r.err.What().find("daemon sick"), std::string::npos) << r.err.What();
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(fake_->Server().Hits("/events"), streams) << "no stream without the initial pass";
}

TEST_F(FakeEngine, EventStreamRefused) {
  fake_->SetEvents([](FakeConn& c) { c.Respond(404, R"({"message":"page not found"})"); });
  Run r = RunHandler();
  EXPECT_TRUE(r.quit);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.records.size(), 2u);
}

TEST_F(FakeEngine, ClientFaultsAreErrorsWithinTheTimeOut) {
  auto client = EngineClient::New(fake_->Endpoint(), 300ms);
  ASSERT_FALSE(client.err);
  struct Case {
    std::string name;
    std::function<void(FakeConn&)> answer;
    std::string err;
  } cases[] = {
      {"slow", [](FakeConn& c) { c.Sleep(5s); }, "timed out"},
      {"headers then silence",
       [](FakeConn& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
         c.Sleep(5s);
       },
       "timed out"},
      {"huge",
       [](FakeConn& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
         std::string mib(1 << 20, ' ');
         for (int i = 0; i < 100 && c.Write(mib); ++i) {
         }
       },
       "larger than"},
      {"malformed", [](FakeConn& c) { c.Respond(200, "{\"Id\":"); }, "invalid JSON"},
      {"wrong type", [](FakeConn& c) { c.Respond(200, R"({"Id":"x","State":{"Pid":"7"}})"); },
       "cannot unmarshal string"},
      {"not HTTP", [](FakeConn& c) { c.Write("hello\r\n\r\n"); }, ""},
      {"refused", [](FakeConn& c) { c.Respond(404, R"({"message":"No such container: x"})"); },
       "No such container: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Server().Handle("/containers/x/", c.answer);
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.value->ContainerInspect("x");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.What().find(c.err), std::string::npos) << r.err.What();
  }
  // An ID that is not a plain name cannot change the request path.
  int before = fake_->Server().Hits("/containers/json");
  EXPECT_TRUE(client.value->ContainerInspect("../json?all=1").err);
  EXPECT_EQ(fake_->Server().Hits("/containers/json"), before);
}

TEST_F(FakeEngine, ContainerByAddress) {
  FakeContainer c;
  c.ID = "c";
  c.Name = "/db";
  c.NetworksJSON = R"({"n":{"IPAddress":"10.9.0.5"}})";
  fake_->AddContainer(c);
  auto r = cm_->GetContainerIDNameGivenIP(" 10.9.0.5 ");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value.ID, "c");
  EXPECT_EQ(r.value.Name, "/db");
  r = cm_->GetContainerIDNameGivenIP("10.9.0.6");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value.ID, "");
  r = cm_->GetContainerIDNameGivenIP("10.9.0");
  EXPECT_EQ(r.err.What(), "Error in specifying ip addr 10.9.0");
}

TEST(EngineClient, TCPEndpoint) {
  for (const char* bad :
       {"tcp://", "tcp://h", "tcp://h:", "tcp://:2375", "tcp://[::1]", "unix://", "ftp://h:1"}) {
    EXPECT_TRUE(EngineClient::New(bad, 1s).err) << bad;
  }
  auto server = testdocker::FakeHTTPServer::ListenLoopback();
  server->Handle("/_ping", [](FakeConn& c) { c.Respond(200, "OK"); });
  auto client = EngineClient::New("tcp://" + server->Address().substr(7) + "/", 2s);
  ASSERT_FALSE(client.err) << client.err.What();
  EXPECT_FALSE(client.value->Ping(2s));
  EXPECT_EQ(server->Hits("/_ping"), 1);
}

TEST(DockerManager, SettingsEndpointsAndAuth) {
  auto k8s = CreateCM({"kubernetes", "", false});
  EXPECT_EQ(k8s.err.What(), "Unexpected clustermanager kubernetes: expected DOCKER");
  auto docker = CreateCM({"Docker", "", false});
  ASSERT_FALSE(docker.err);
  EXPECT_EQ(docker.value->GetCMType(), "DOCKER");

  struct Case {
    std::string endpoint, manager_ip, url;
  } cases[] = {
      {"", "unix", "http://docker/v1.40/events"},
      {"unix:///run/test/d.sock", "unix", "http://docker/v1.40/events"},
      {"tcp://10.0.0.1:2375", "10.0.0.1", "http://10.0.0.1:2375/v1.40/events"},
  };
  for (const auto& c : cases) {
    auto cm = NewDockerCM(c.endpoint, false);
    ASSERT_FALSE(cm.err) << c.endpoint;
    EXPECT_EQ(cm.value->GetAuthConfig().ManagerIP, c.manager_ip) << c.endpoint;
    EXPECT_EQ(cm.value->EventURL(), c.url) << c.endpoint;
    EXPECT_EQ(cm.value->GetCMMDChannel()->capacity(), 100u);
  }
  EXPECT_TRUE(NewDockerCM("ftp://x", false).err);

  httpclient::Headers h;
  setAuthHeader({.BearerToken = "t"}, h);
  setAuthHeader({.Username = "u", .Password = "p"}, h);
  setAuthHeader({.Username = "u"}, h);
  EXPECT_EQ(h,
            (httpclient::Headers{{"Authorization", "Bearer t"}, {"Authorization", "Basic dTpw"}}));
}

}  // namespace
}  // namespace nk::clustermgr::dockermgr
