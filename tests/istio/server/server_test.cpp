#include "istio/server/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "parapet/recordstream.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::istio::server {
namespace {

using namespace std::chrono_literals;

// Decides by the service name: "allow", "allow-err", "deny", "deny-err".
class TableAuthorizeder final : public Authorizeder {
 public:
  std::pair<bool, util::Error> Authorized(const Query& q) override {
    calls++;
    const bool allow = q.ServiceName.starts_with("allow");
    const bool err = q.ServiceName.ends_with("-err");
    return {allow, err ? util::Error("decision failed") : util::Error()};
  }
  std::atomic<int> calls{0};
};

Query Q(std::string service) {
  Query q;
  q.ClientSrcIP = "10.0.0.1";
  q.ClientName = "productpage";
  q.ClientIdentity = {"spiffe://c1/ns/default/sa/bookinfo"};
  q.ServiceName = std::move(service);
  q.QueryProtocol = "http";
  q.QueryType = "GET";
  q.QueryResources = {"/api"};
  return q;
}

// An adapter of the test's own on the record stream.
struct Client {
  explicit Client(const std::string& addr) {
    auto r = parapet::Conn::Dial(addr, 5s);
    EXPECT_FALSE(r.err) << r.err.What();
    conn = r.value;
    conn->SetReadDeadline(parapet::Conn::In(20s));
    enc = std::make_unique<parapet::RecordEncoder>(*conn);
    dec = std::make_unique<parapet::RecordDecoder>(*conn);
  }
  util::Error Send(const Query& q) { return enc->Encode(q); }
  util::Result<Response> Recv() {
    Response r;
    auto err = dec->Decode(r);
    return {r, err};
  }
  Response Ask(const Query& q) {
    EXPECT_FALSE(Send(q));
    auto r = Recv();
    EXPECT_FALSE(r.err) << r.err.What();
    return r.value;
  }
  // Waits (up to 20 s) for the server to close the connection: true when it did.
  bool ClosedByServer() {
    char b[64];
    for (;;) {
      auto r = conn->Read(b, sizeof(b));
      if (r.err) return r.err.What() != parapet::kTimeoutError;
      if (r.value == 0) return true;
    }
  }
  std::shared_ptr<parapet::Conn> conn;
  std::unique_ptr<parapet::RecordEncoder> enc;
  std::unique_ptr<parapet::RecordDecoder> dec;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(Limits limits = {}, std::string address = "127.0.0.1:0") {
    server = std::make_shared<Server>("tcp", std::move(address), decide, limits);
    runner = std::thread([this] { result = server->ListenAndServe(); });
    addr = server->Bound().get();
    ASSERT_FALSE(addr.empty());
  }
  void TearDown() override {
    if (runner.joinable()) {
      server->Quit();
      runner.join();
      // The connection tasks end (and log) after the listener: none may log into the next test.
      EXPECT_TRUE(Holds(0));
    }
  }
  // Waits (up to 20 s) until the server holds n connections.
  bool Holds(size_t n) {
    for (int i = 0; i < 2000; i++) {
      if (server->Connections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<TableAuthorizeder> decide = std::make_shared<TableAuthorizeder>();
  std::shared_ptr<Server> server;
  std::thread runner;
  util::Error result;
  std::string addr;
};

TEST_F(ServerTest, AnswersQueriesInOrderWithTheirErrorCodes) {
  Start();
  Client c(addr);
  const std::vector<std::pair<std::string, Response>> cases = {
      {"allow", {true, 0}}, {"allow-err", {true, 2}}, {"deny", {false, 0}}, {"deny-err", {false, 2}},
      {"allow", {true, 0}},
  };
  // Every query is sent before any answer is read.
  for (const auto& [service, want] : cases) ASSERT_FALSE(c.Send(Q(service)));
  for (const auto& [service, want] : cases) {
    auto r = c.Recv();
    ASSERT_FALSE(r.err) << r.err.What();
    EXPECT_EQ(r.value, want) << service;
  }
  EXPECT_EQ(decide->calls, 5);
}

TEST_F(ServerTest, PeerClosingBetweenQueriesEndsItsConnectionQuietly) {
  testing::LogCapture logs;
  Start();
  {
    Client c(addr);
    EXPECT_EQ(c.Ask(Q("allow")), (Response{true, 0}));
  }
  ASSERT_TRUE(Holds(0));
  const std::string text = logs.Sync();
  EXPECT_EQ(text.find("decode error"), std::string::npos) << text;
  EXPECT_NE(text.find("istio-server Wrote response {Authorized:true ErrorCode:0}"),
            std::string::npos);
}

TEST_F(ServerTest, HostileAndSlowPeersAreClosedAndOthersServed) {
  testing::LogCapture logs;
  Limits limits;
  limits.maxConns = 4;
  limits.maxMessage = 4096;
  limits.idle = 300ms;
  Start(limits);
  Client good(addr);
  EXPECT_EQ(good.Ask(Q("allow")), (Response{true, 0}));

  struct Case {
    const char* name;
    std::string bytes;  // what the peer sends, then it waits
    const char* line;   // the error line its connection ends with
  };
  const std::vector<Case> cases = {
      {"bytes that are no record", std::string("\x05hello", 6), "istio-server query decode error"},
      {"a message over the cap", std::string("\xfd\x10\x00\x00", 4),
       "exceeds the limit of 4096"},
      {"a query that never completes", std::string("\x40\x01\x02", 3), "i/o timeout"},
      {"a peer that sends nothing", "", "i/o timeout"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client bad(addr);
    if (!k.bytes.empty()) {
      ASSERT_FALSE(bad.conn->Write(k.bytes));
    }
    EXPECT_TRUE(bad.ClosedByServer());
    EXPECT_TRUE(logs.Wait(k.line));
  }
  // Idle for longer than the limit between queries: closed too, the others keep going.
  EXPECT_TRUE(good.ClosedByServer());
  Client again(addr);
  EXPECT_EQ(again.Ask(Q("deny-err")), (Response{false, 2}));
}

// Connections that send while their answers come back, on a server of two threads: every
// answer in order, on every connection.
TEST_F(ServerTest, StreamsOfQueriesOnSeveralConnectionsAreAnsweredInOrder) {
  Limits limits;
  limits.threads = 2;
  Start(limits);
  constexpr int kConns = 4, kQueries = 3000;
  const std::vector<std::pair<std::string, Response>> cycle = {
      {"allow", {true, 0}}, {"deny-err", {false, 2}}, {"deny", {false, 0}}, {"allow-err", {true, 2}}};
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConns; i++) clients.push_back(std::make_unique<Client>(addr));
  std::vector<std::thread> senders;
  for (auto& c : clients) {
    senders.emplace_back([&, c = c.get()] {
      for (int i = 0; i < kQueries; i++) {
        if (c->Send(Q(cycle[size_t(i) % cycle.size()].first))) return;
      }
    });
  }
  for (int k = 0; k < kConns; k++) {
    clients[size_t(k)]->conn->SetReadDeadline(parapet::Conn::In(60s));
    for (int i = 0; i < kQueries; i++) {
      auto r = clients[size_t(k)]->Recv();
      if (r.err || r.value != cycle[size_t(i) % cycle.size()].second) {
        ADD_FAILURE() << k << "/" << i << ": " << r.err.What();
        clients[size_t(k)]->conn->Close();  // its sender stops
        break;
      }
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(decide->calls, kConns * kQueries);
}

TEST_F(ServerTest, TheOldestConnectionMakesRoomAtTheCap) {
  Limits limits;
  limits.maxConns = 3;
  Start(limits);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(std::make_unique<Client>(addr));
    EXPECT_EQ(clients.back()->Ask(Q("allow")), (Response{true, 0}));
  }
  Client fourth(addr);
  EXPECT_EQ(fourth.Ask(Q("deny")), (Response{false, 0}));
  EXPECT_TRUE(clients[0]->ClosedByServer());
  EXPECT_EQ(clients[1]->Ask(Q("allow")), (Response{true, 0}));
  EXPECT_TRUE(Holds(3));
}

TEST_F(ServerTest, QuitClosesTheListenerAndEveryConnection) {
  testing::LogCapture logs;
  Start();
  Client c(addr);
  EXPECT_EQ(c.Ask(Q("allow")), (Response{true, 0}));
  server->Quit();
  runner.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(logs.Wait("istio-server Received quit command"));
  EXPECT_TRUE(logs.Wait("istio-server Closed all 1 connections"));
  auto r = parapet::Conn::Dial(addr, 2s);
  EXPECT_TRUE(r.err);
}

TEST(IstioAuthTask, ListenFailuresAndAddresses) {
  testing::LogCapture logs;
  istioAuth("", std::make_shared<TableAuthorizeder>());
  EXPECT_TRUE(logs.Wait("istio Failed to create authorization server"));

  // An address in use.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  istioAuth(busy, std::make_shared<TableAuthorizeder>());
  EXPECT_TRUE(logs.Wait("istio Authorization server failed with listen tcp " + busy));
  ::close(fd);

  // Listening on every address says that the listener has no authentication.
  std::promise<std::shared_ptr<Server>> started;
  std::thread t([&] {
    istioAuth("0.0.0.0:0", std::make_shared<TableAuthorizeder>(), {},
              [&](const std::shared_ptr<Server>& s) { started.set_value(s); });
  });
  std::shared_ptr<Server> s = started.get_future().get();
  s->Bound().wait();
  EXPECT_TRUE(logs.Wait("is not a loopback address"));
  s->Quit();
  t.join();
  EXPECT_TRUE(logs.Wait("istio Authorization server exiting gracefully"));
}

TEST(ListenAddress, Loopback) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost:9990", true},  {"127.0.0.1:9990", true}, {"127.3.2.1:1", true},
      {"[::1]:9990", true},      {":9990", false},         {"0.0.0.0:9990", false},
      {"10.1.2.3:9990", false},  {"9990", false},
  };
  for (const auto& [addr, loopback] : cases) EXPECT_EQ(IsLoopbackListenAddress(addr), loopback) << addr;
}

TEST(AcceptBackOff, DoublesFromFiveMillisecondsToOneSecond) {
  util::Duration d{0};
  std::vector<int64_t> ms;
  for (int i = 0; i < 10; i++) {
    d = NextAcceptDelay(d);
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  EXPECT_EQ(ms, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

// Go's encoding/gob as the adapter: its stream of queries and our answers, one set of type
// definitions from each side (Go refuses a type defined twice).
TEST_F(ServerTest, GoAdapterThroughEncodingGob) {
  const std::string peer = std::string(std::getenv("NK_BINARY_DIR")) + "/testing/bin/istio_adapter";
  if (::access(peer.c_str(), X_OK) != 0) GTEST_SKIP() << "istio_adapter not built (needs Go)";
  Start();
  const std::string queries =
      R"({"ClientSrcIP":"[10 0 0 1]","ClientName":"productpage","ClientIdentity":["sa"],"ServiceName":"allow","QueryProtocol":"http","QueryType":"GET","QueryResources":["/a","/b"]}
{"ServiceName":"deny-err"}
{"ServiceName":"allow-err","ClientIdentity":[]}
{"ServiceName":"deny"}
)";
  char path[] = "/tmp/istio_queriesXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, queries.data(), queries.size()), static_cast<ssize_t>(queries.size()));
  ::close(fd);
  FILE* f = ::popen((peer + " " + addr + " < " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof(buf), f)) out.append(buf, n);
  const int status = ::pclose(f);
  ::unlink(path);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "{\"Authorized\":true,\"ErrorCode\":0}\n{\"Authorized\":false,\"ErrorCode\":2}\n"
            "{\"Authorized\":true,\"ErrorCode\":2}\n{\"Authorized\":false,\"ErrorCode\":0}\n");
  EXPECT_EQ(decide->calls, 4);
}

}  // namespace
}  // namespace nk::istio::server
