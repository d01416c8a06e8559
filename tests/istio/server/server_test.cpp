#include "istio/server/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "parapet/recordstream.h"
#include "testing/process/resident.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::istio::server {
namespace {

using namespace std::chrono_literals;

// Decides by the service name: "allow", "allow-err", "deny", "deny-err".
class TableAuthorizeder final : public Authorizeder {
 public:
  std::pair<bool, util::Error> Authorized(const Query& q, const DecisionLines& lines) override {
    calls++;
    if (lines.query) withLines++;
    const bool allow = q.ServiceName.starts_with("allow");
    const bool err = q.ServiceName.ends_with("-err");
    return {allow, err ? util::Error("decision failed") : util::Error()};
  }
  std::atomic<int> calls{0};
  std::atomic<int> withLines{0};  // the calls whose decision was to write its lines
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

// A stream of queries as bytes: the first carries the type definitions, `one` any later query.
struct Encoded {
  explicit Encoded(const Query& q) {
    struct Sink : parapet::ByteWriter {
      util::Error Write(std::string_view b) override {
        data.append(b);
        return {};
      }
      std::string data;
    } sink;
    parapet::RecordEncoder enc(sink);
    EXPECT_FALSE(enc.Encode(q));
    first = std::move(sink.data);
    sink.data.clear();
    EXPECT_FALSE(enc.Encode(q));
    one = std::move(sink.data);
  }
  std::string first, one;
};

// A record definition of the stream's own encoding, numbered `id`, with the fields given (texts,
// or with no type at all).
std::string StructDef(int64_t id, const std::string& name, const std::vector<std::string>& fields,
                      bool typed = true) {
  std::string b;
  parapet::wire::PutInt(b, -id);
  b += std::string("\x03\x01\x01", 3);
  parapet::wire::PutString(b, name);
  b.push_back(1);
  parapet::wire::PutInt(b, id);
  b += std::string("\x00\x01", 2);
  parapet::wire::PutUint(b, fields.size());
  for (const auto& f : fields) {
    b.push_back(1);
    parapet::wire::PutString(b, f);
    if (typed) {
      b.push_back(1);
      parapet::wire::PutInt(b, 6);  // text
    }
    b.push_back(0);
  }
  b += std::string("\x00\x00", 2);
  std::string m;
  parapet::wire::PutUint(m, b.size());
  return m + b;
}

// `defs` record definitions of `fields` fields each, the names `nameBytes` long, numbered from
// 10,000 on (clear of the numbers this process gives its own types).
std::string Definitions(int defs, int fields, size_t nameBytes) {
  std::string out;
  for (int d = 0; d < defs; d++) {
    std::vector<std::string> names;
    for (int f = 0; f < fields; f++) {
      std::string n(1, 'f');
      n.append(std::to_string(d)).append(1, '_').append(std::to_string(f));
      n.resize(std::max(nameBytes, n.size()), 'x');
      names.push_back(std::move(n));
    }
    std::string name(1, 'R');
    name.append(std::to_string(d));
    out += StructDef(10'000 + d, name, names);
  }
  return out;
}

std::shared_ptr<parapet::Conn> Dial(const std::string& addr) {
  auto r = parapet::Conn::Dial(addr, 5s);
  EXPECT_FALSE(r.err) << r.err.What();
  if (r.value) r.value->SetReadDeadline(parapet::Conn::In(20s));
  return r.value;
}

// Reads what the server sends until it closes the connection (true) or 20 s pass.
bool ClosedByServer(parapet::Conn& c) {
  char b[256];
  for (;;) {
    auto r = c.Read(b, sizeof(b));
    if (r.err) return r.err.What() != parapet::kTimeoutError;
    if (r.value == 0) return true;
  }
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
      {"allow", {true, 0}},     {"allow-err", {true, 2}}, {"deny", {false, 0}},
      {"deny-err", {false, 2}}, {"allow", {true, 0}},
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
      {"a message over the cap", std::string("\xfd\x10\x00\x00", 4), "exceeds the limit of 4096"},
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
  // Idle for longer than the limit between queries: an adapter's normal state, kept open. A query
  // begun after an answer and never finished: closed.
  std::this_thread::sleep_for(3 * limits.idle);
  EXPECT_EQ(good.Ask(Q("deny-err")), (Response{false, 2}));
  const Encoded q(Q("allow"));
  ASSERT_FALSE(good.conn->Write(q.one.substr(0, q.one.size() / 2)));
  EXPECT_TRUE(good.ClosedByServer());
  EXPECT_TRUE(logs.Wait("i/o timeout"));
  Client again(addr);
  EXPECT_EQ(again.Ask(Q("deny-err")), (Response{false, 2}));
}

// Queries of some 30 KiB each, more than a turn's bytes together, sent at once: each answered, in
// order.
TEST_F(ServerTest, LargeQueriesBeyondOneTurnAreAnsweredInOrder) {
  Start();
  Client c(addr);
  const std::vector<std::pair<std::string, Response>> cycle = {
      {"allow", {true, 0}}, {"deny-err", {false, 2}}, {"deny", {false, 0}}};
  constexpr int kQueries = 12;
  for (int i = 0; i < kQueries; i++) {
    Query q = Q(cycle[size_t(i) % cycle.size()].first);
    q.QueryResources.assign(1000, std::string(28, 'r'));
    ASSERT_FALSE(c.Send(q));
  }
  for (int i = 0; i < kQueries; i++) {
    auto r = c.Recv();
    ASSERT_FALSE(r.err) << i << ": " << r.err.What();
    EXPECT_EQ(r.value, cycle[size_t(i) % cycle.size()].second) << i;
  }
}

// Connections that send while their answers come back, on a server of two threads: every
// answer in order, on every connection.
TEST_F(ServerTest, StreamsOfQueriesOnSeveralConnectionsAreAnsweredInOrder) {
  Limits limits;
  limits.threads = 2;
  Start(limits);
  constexpr int kConns = 4, kQueries = 3000;
  const std::vector<std::pair<std::string, Response>> cycle = {{"allow", {true, 0}},
                                                               {"deny-err", {false, 2}},
                                                               {"deny", {false, 0}},
                                                               {"allow-err", {true, 2}}};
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

// Sends one query on a raw connection (the first with the type definitions) and reads its answer.
bool Asks(parapet::Conn& c, const std::string& query) {
  if (c.Write(query)) return false;
  char b[64];
  auto r = c.Read(b, sizeof(b));
  return !r.err && r.value > 0;
}

// At the cap the connection that has waited longest of those that have asked nothing makes room;
// when every open connection has asked, the new one is closed. An adapter that has asked is never
// closed for a newcomer, however many connections a local process opens, asks on once or leaves
// silent, and silent connections cannot keep a new adapter out.
TEST_F(ServerTest, AtTheCapSilentConnectionsMakeRoomAndThoseThatAskedStay) {
  testing::LogCapture logs;
  Start();  // the agent's own limits: 256 connections
  const Limits l;
  const Encoded q(Q("allow"));
  Client adapter(addr);
  EXPECT_EQ(adapter.Ask(Q("allow")), (Response{true, 0}));

  // Silent connections beyond the cap: the oldest silent ones make room, the adapter stays.
  std::vector<std::shared_ptr<parapet::Conn>> silent;
  for (size_t i = 0; i < l.maxConns + 20; i++) silent.push_back(Dial(addr));
  EXPECT_EQ(adapter.Ask(Q("deny")), (Response{false, 0}));
  ASSERT_TRUE(Holds(l.maxConns));
  for (size_t i = 0; i < 21; i++) EXPECT_TRUE(ClosedByServer(*silent[i])) << i;
  silent.clear();
  ASSERT_TRUE(Holds(1));

  // A process holds every other slot with connections that asked once. New connections, silent
  // or asking, are closed; every one that asked stays.
  std::vector<std::shared_ptr<parapet::Conn>> held;
  for (size_t i = 0; i + 1 < l.maxConns; i++) {
    held.push_back(Dial(addr));
    ASSERT_TRUE(Asks(*held.back(), q.first)) << i;
  }
  std::this_thread::sleep_for(1100ms);  // the cap's line of the second before written
  for (int i = 0; i < 40; i++) {
    auto c = Dial(addr);
    if (i % 2) (void)c->Write(q.first);
    EXPECT_TRUE(ClosedByServer(*c)) << i;
  }
  EXPECT_TRUE(Asks(*held.front(), q.one));
  EXPECT_TRUE(Asks(*held.back(), q.one));
  EXPECT_EQ(adapter.Ask(Q("deny-err")), (Response{false, 2}));
  EXPECT_TRUE(logs.Wait("each of which has asked: closing the new one"));

  // Once some leave, silent connections take their places; a new adapter then still gets in, the
  // oldest silent one making room, and keeps its connection while more silent ones come.
  held.resize(held.size() - 100);
  ASSERT_TRUE(Holds(l.maxConns - 100));
  for (int i = 0; i < 150; i++) silent.push_back(Dial(addr));
  ASSERT_TRUE(Holds(l.maxConns));
  Client fresh(addr);
  EXPECT_EQ(fresh.Ask(Q("allow")), (Response{true, 0}));
  for (int i = 0; i < 60; i++) silent.push_back(Dial(addr));
  EXPECT_EQ(fresh.Ask(Q("allow")), (Response{true, 0}));
  EXPECT_EQ(adapter.Ask(Q("allow")), (Response{true, 0}));
  EXPECT_TRUE(Asks(*held.front(), q.one));
  EXPECT_TRUE(ClosedByServer(*silent.front()));
  // Some 740 connections came and some 340 were closed at the cap: the cap's line is written at
  // most once a second and the accept line 20 times, the others counted; the connections closed
  // at the cap have no line of their own.
  EXPECT_TRUE(logs.Wait("connections closed at the cap of 256"));
  EXPECT_TRUE(logs.Wait("client connections left out"));
  const std::string text = logs.Sync();
  const auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  };
  EXPECT_LE(count("connections open"), 10u) << text;
  EXPECT_LE(count("istio-server handling client connection"), 10 * l.connLinesPerSecond);
  EXPECT_EQ(count("use of closed network connection"), 0u);
  held.clear();
  silent.clear();
  EXPECT_TRUE(Holds(2));
}

// Each connection's decoder takes only the few type definitions an adapter makes: 256 connections
// defining types up to the record stream's own limits are each closed early, memory stays bounded
// while they are open and is handed back once they closed; connections that define up to the
// listener's limits are answered.
TEST_F(ServerTest, CraftedTypeDefinitionsAreBoundedPerConnectionAndMemoryComesBack) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  testing::LogCapture logs;
  Start();  // the agent's own limits
  Client honest(addr);
  EXPECT_EQ(honest.Ask(Q("allow")), (Response{true, 0}));
  const size_t before = testproc::ResidentBytes();
  const Limits l;

  struct Case {
    const char* name;
    std::string defs;
    const char* line;
  };
  const std::vector<Case> over = {
      {"more definitions", Definitions(int(l.definitions.definitions) + 1, 1, 1),
       "too many type definitions"},
      {"more fields", Definitions(2, int(l.definitions.fields) / 2 + 1, 1), "limit of fields"},
      {"longer names", Definitions(1, 4, l.definitions.nameBytes / 4 + 1), "limit of name bytes"},
  };
  for (const Case& k : over) {
    SCOPED_TRACE(k.name);
    auto c = Dial(addr);
    (void)c->Write(k.defs);
    EXPECT_TRUE(ClosedByServer(*c));
    EXPECT_TRUE(logs.Wait(k.line));
  }

  // 256 connections each sending what the controller's stream may define (60,000 fields of
  // 12-byte names took some 3 MB a connection): each closed, the whole well under 64 MiB.
  const std::string flood = Definitions(60, 1000, 12);
  std::vector<std::shared_ptr<parapet::Conn>> conns;
  size_t peak = 0;
  for (int i = 0; i < 256; i++) {
    conns.push_back(Dial(addr));
    (void)conns.back()->Write(flood);  // refused part way
    peak = std::max(peak, testproc::ResidentBytes());
  }
  for (auto& c : conns) {
    if (!ClosedByServer(*c)) {
      ADD_FAILURE() << "a connection over the definition limits stayed open";
      break;
    }
  }
  conns.clear();
  EXPECT_LT(peak, before + (64 << 20)) << before << " -> " << peak;

  // 256 connections at the listener's limits, each then asking: answered while all are open.
  const std::string full =
      Definitions(int(l.definitions.definitions) - 2, int(l.definitions.fields - 10) / 14, 24);
  const Encoded q(Q("allow"));
  for (int i = 0; i < 255; i++) {
    conns.push_back(Dial(addr));
    ASSERT_FALSE(conns.back()->Write(full + q.first));
    char b[64];
    auto r = conns.back()->Read(b, sizeof(b));
    ASSERT_TRUE(!r.err && r.value > 0) << i << ": " << r.err.What();
  }
  const size_t held = testproc::ResidentBytes();
  EXPECT_LT(held, before + (64 << 20)) << before << " -> " << held;
  EXPECT_EQ(honest.Ask(Q("deny")), (Response{false, 0}));
  conns.clear();
  ASSERT_TRUE(Holds(1));
  // Handed back at the loops' next look at their connections (each second).
  size_t after = testproc::ResidentBytes();
  for (int i = 0; i < 50 && after > before + (16 << 20); i++) {
    std::this_thread::sleep_for(100ms);
    after = testproc::ResidentBytes();
  }
  EXPECT_LT(after, before + (16 << 20)) << before << " -> " << held << " -> " << after;
}

// Two connections that keep sending queries (and read their answers) on the server's two threads:
// a third client is answered while they go on, each connection served in turns.
TEST_F(ServerTest, ConnectionsThatKeepSendingLeaveTheOthersServed) {
  Start();  // the agent's own limits: two threads
  const Encoded q(Q("allow"));
  std::string burst;
  for (int i = 0; i < 2000; i++) burst += q.one;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> floodAnswered{0};
  std::vector<std::shared_ptr<parapet::Conn>> flooders;
  std::vector<std::thread> threads;
  struct Stop {
    ~Stop() { f(); }
    std::function<void()> f;
  } stopAll{[&] {
    stop = true;
    for (auto& c : flooders) c->Close();
    for (auto& t : threads) t.join();
    threads.clear();
  }};
  for (int i = 0; i < 2; i++) {
    auto c = Dial(addr);
    ASSERT_TRUE(c);
    c->SetReadDeadline(parapet::Conn::In(60s));
    flooders.push_back(c);
    threads.emplace_back([&, c] {
      if (c->Write(q.first)) return;
      while (!stop && !c->Write(burst)) {
      }
    });
    threads.emplace_back([&, c] {
      char b[64 * 1024];
      for (;;) {
        auto r = c->Read(b, sizeof(b));
        if (r.err || r.value == 0) return;
        floodAnswered += r.value;
      }
    });
  }
  // Both flooders are being answered before the honest client comes.
  for (int i = 0; i < 500 && floodAnswered < 100'000; i++) std::this_thread::sleep_for(10ms);
  Client honest(addr);  // the third connection: on a thread that serves a flooder
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(honest.Ask(Q(i % 2 ? "allow" : "deny-err")), (Response{i % 2 == 1, i % 2 ? 0 : 2}))
        << i;
  }
  // Answered while the flood went on: its answers did not wait for the flooders to stop.
  const uint64_t during = floodAnswered;
  std::this_thread::sleep_for(50ms);
  EXPECT_GT(floodAnswered.load(), during);
}

// Decides as the table does, but a query for "wait" or "wait-never" waits as a decision that
// needs a name look-up does: parked with its callback kept, decided once "wait" is released.
// Decided without the callback (the server gave up waiting), it is the decision's error.
class WaitingAuthorizeder final : public Authorizeder {
 public:
  std::pair<bool, util::Error> Authorized(const Query& q, const DecisionLines& lines) override {
    // "start": whether the connection may start one more look-up.
    if (q.ServiceName == "start") {
      const bool may = lines.names && lines.names->mayStart && lines.names->mayStart();
      return {may, may ? util::Error() : util::Error("no look-up")};
    }
    if (!q.ServiceName.starts_with("wait")) return table.Authorized(q, lines);
    std::lock_guard lk(mu);
    if (released && q.ServiceName == "wait") return {true, {}};
    if (!lines.names || !lines.names->done) return {false, util::Error("no address")};
    lines.names->pending = true;
    waiting.push_back(lines.names->done);
    return {false, {}};
  }
  // Releases "wait" from a thread of its own, as a look-up's thread would.
  void Release() {
    std::vector<std::function<void()>> done;
    {
      std::lock_guard lk(mu);
      released = true;
      done.swap(waiting);
    }
    std::thread([done] {
      for (const auto& f : done) f();
    }).join();
  }
  TableAuthorizeder table;
  std::mutex mu;
  bool released = false;                       // guarded by mu
  std::vector<std::function<void()>> waiting;  // guarded by mu
};

// A query that waits for a look-up suspends only its own connection: the others are answered
// meanwhile; its later queries wait with it and are answered in order once the look-up ended; a
// look-up that does not end within lookupWait is answered with the decision's error. A
// connection may start a few look-ups a second.
TEST(ServerLookups, AWaitingQuerySuspendsOnlyItsConnection) {
  auto decide = std::make_shared<WaitingAuthorizeder>();
  Limits limits;
  limits.lookupWait = 500ms;
  auto server = std::make_shared<Server>("tcp", "127.0.0.1:0", decide, limits);
  util::Error result;
  std::thread runner([&] { result = server->ListenAndServe(); });
  const std::string addr = server->Bound().get();
  {
    Client waiting(addr), other(addr);
    ASSERT_FALSE(waiting.Send(Q("wait")));
    ASSERT_FALSE(waiting.Send(Q("deny-err")));
    for (int i = 0; i < 20; i++) EXPECT_EQ(other.Ask(Q("allow")), (Response{true, 0})) << i;
    // The query behind the waiting one has not been decided.
    EXPECT_EQ(decide->table.calls, 20);
    decide->Release();
    for (const Response want : {Response{true, 0}, Response{false, 2}}) {
      auto r = waiting.Recv();
      ASSERT_FALSE(r.err) << r.err.What();
      EXPECT_EQ(r.value, want);
    }

    Client never(addr);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(never.Send(Q("wait-never")));
    ASSERT_FALSE(never.Send(Q("allow")));
    auto r = never.Recv();
    ASSERT_FALSE(r.err) << r.err.What();
    EXPECT_EQ(r.value, (Response{false, 2}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, limits.lookupWait);
    r = never.Recv();
    ASSERT_FALSE(r.err) << r.err.What();
    EXPECT_EQ(r.value, (Response{true, 0}));
    EXPECT_EQ(other.Ask(Q("deny")), (Response{false, 0}));

    // A connection starts a few look-ups a second, the others refused; another connection has
    // look-ups of its own.
    Client starting(addr);
    int started = 0;
    for (int i = 0; i < 20; i++) started += starting.Ask(Q("start")).Authorized;
    EXPECT_GE(started, int(limits.lookupsPerSecond));
    EXPECT_LE(started, 2 * int(limits.lookupsPerSecond));
    EXPECT_EQ(other.Ask(Q("start")), (Response{true, 0}));
  }
  server->Quit();
  runner.join();
  EXPECT_FALSE(result);
}

// Query texts reach the log escaped, so that a name holding a line break forges no line; the lines
// of each query are written for at most a number of queries a second, the others counted.
TEST_F(ServerTest, QueryLinesAreEscapedAndRateLimited) {
  testing::LogCapture logs;
  Start();  // the agent's own limits
  Client c(addr);
  Query forged = Q("allow");
  forged.ClientName = "web\n2026/01/01 00:00:00 INFO [istio] forged";
  forged.QueryResources = {"/a\rb"};
  EXPECT_EQ(c.Ask(forged), (Response{true, 0}));
  std::string text = logs.Sync();
  EXPECT_NE(text.find(R"(ClientName:"web\n2026/01/01 00:00:00 INFO [istio] forged")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(QueryResources:["/a\rb"])"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n2026/01/01"), std::string::npos) << text;

  // A name in a type definition reaches the decode error's line escaped too.
  auto bad = Dial(addr);
  ASSERT_FALSE(
      bad->Write(StructDef(10'000, "Q", {"f\n2026/01/01 00:00:00 INFO [istio] forged"}, false)));
  EXPECT_TRUE(ClosedByServer(*bad));
  EXPECT_TRUE(logs.Wait(R"(field "f\n2026/01/01 00:00:00 INFO [istio] forged" without a type)"));
  EXPECT_EQ(logs.Sync().find("\n2026/01/01"), std::string::npos);

  // A burst of queries: few of them logged, and a line saying how many were not.
  const size_t perSecond = Limits{}.queryLinesPerSecond;
  constexpr int kBurst = 1000;
  for (int i = 0; i < kBurst; i++) ASSERT_FALSE(c.Send(Q("deny")));
  for (int i = 0; i < kBurst; i++) ASSERT_FALSE(c.Recv().err) << i;
  EXPECT_TRUE(logs.Wait("queries left out"));
  text = logs.Sync();
  const auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  };
  // The burst may straddle the start of a second.
  EXPECT_LE(count("istio-server Received query"), 2 * perSecond + 1) << text;
  EXPECT_LE(count("istio-server Wrote response"), 2 * perSecond + 1) << text;
  // The decision's own lines go with those of the query.
  EXPECT_LE(size_t(decide->withLines), 2 * perSecond + 2);

  // A burst of connections sending bytes that are no record: each closed, a few error lines a
  // second and one counting the others.
  const size_t errorsPerSecond = Limits{}.errorLinesPerSecond;
  const size_t mark = logs.Sync().size();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; i++) {
    auto junk = Dial(addr);
    ASSERT_FALSE(junk->Write(std::string("\x05hello", 6)));
    EXPECT_TRUE(ClosedByServer(*junk)) << i;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_TRUE(logs.Wait("error lines left out"));
  text = logs.Sync().substr(mark);
  EXPECT_LE(count("istio-server query decode error"), (size_t(seconds) + 2) * errorsPerSecond)
      << text;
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
      {"localhost:9990", true}, {"127.0.0.1:9990", true}, {"127.3.2.1:1", true},
      {"[::1]:9990", true},     {":9990", false},         {"0.0.0.0:9990", false},
      {"10.1.2.3:9990", false}, {"9990", false},
  };
  for (const auto& [addr, loopback] : cases)
    EXPECT_EQ(IsLoopbackListenAddress(addr), loopback) << addr;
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
