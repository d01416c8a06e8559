// The mesh adapter's listener as the agent runs it in Istio mode (the task's server, the agent's
// decisions on its own tables and its access events), tried as local peers that mean harm would
// try it: queries naming one account thousands of times from many source addresses, floods of
// host names against a slow name server, and crowds of one-shot and silent connections. Beside
// them an honest adapter must be answered as when alone. Each case prints what it measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/role/role.h"
#include "istio/server/authctrl.h"
#include "istio/server/server.h"
#include "nodekeep/assembly.h"
#include "nodekeep/meshstats.h"
#include "nodekeep/securitystate.h"
#include "parapet/recordstream.h"
#include "parapet/wire.h"
#include "testing/netns/mountns.h"
#include "testing/netns/netns.h"
#include "testing/process/resident.h"
#include "tests/nodekeep/containers/fixture.h"
#include "tests/nodekeep/log_capture.h"
#include "util/gofmt.h"

namespace nk::istio::server {
namespace {

using namespace std::chrono_literals;
using MeshSteady = std::chrono::steady_clock;

double MillisSince(MeshSteady::time_point t) {
  return std::chrono::duration<double, std::milli>(MeshSteady::now() - t).count();
}

// A blocking connection to the listener, from a source address of its own choosing, speaking the
// record stream as an adapter does.
class MeshPeer final : public parapet::ByteReader, public parapet::ByteWriter {
 public:
  // source: a loopback address to connect from ("" for any).
  MeshPeer(const std::string& addr, const std::string& source = "") : enc_(*this), dec_(*this) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    const size_t colon = addr.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~MeshPeer() override { ::close(fd_); }
  MeshPeer(const MeshPeer&) = delete;
  MeshPeer& operator=(const MeshPeer&) = delete;

  bool Connected() const { return connected_; }
  util::Error Send(const Query& q) { return enc_.Encode(q); }
  util::Result<Response> Recv() {
    Response r;
    auto err = dec_.Decode(r);
    return {r, err};
  }
  // Sends q and waits for its answer: the answer, or none when the connection failed.
  std::optional<Response> Ask(const Query& q) {
    if (Send(q)) return std::nullopt;
    auto r = Recv();
    if (r.err) return std::nullopt;
    return r.value;
  }
  // Whether the server closed the connection (within 20 s).
  bool Closed() {
    char b[64];
    for (;;) {
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Ends the connection from another thread: a read waiting on it returns.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  util::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return {size_t(got), {}};
      if (errno == EINTR) continue;
      return {0, util::Error(std::string("read: ") + std::strerror(errno))};
    }
  }
  util::Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        return util::Error(std::string("write: ") + std::strerror(errno));
      }
      bytes.remove_prefix(size_t(put));
    }
    return {};
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  parapet::RecordEncoder enc_;
  parapet::RecordDecoder dec_;
};

// The listener the agent runs in Istio mode, on the agent's own tables: cluster c1, the role
// "reader" held through the service accounts "a" and "b", and an enforcing policy on reviews
// (version v2) that lets readers read /api/*. Listens on a loopback port of its own.
class MeshListener {
 public:
  explicit MeshListener(Limits limits = {}) {
    fx.Map().SetClusterName("c1");
    agent.containers =
        std::shared_ptr<nodekeep::containers::NamespaceContainerMap>(&fx.Map(), [](auto*) {});
    auto role = common::role::Decode(
        R"({"metadata":{"name":"reader"},"spec":{"service_account":["a","b"]}})");
    EXPECT_FALSE(role.err);
    EXPECT_FALSE(agent.securityTables->roles.AddInfo(role.value, "id-reader", 1));
    auto p = std::make_shared<common::SecurityPoliciesInfo>();
    p->PolicyID = "pol";
    p->PolicyVersion = 1;
    p->PolicySpec = R"({"metadata":{"name":"reviews-policy"},"spec":{
      "options":{"l7_protocol":"http"},
      "access":[{"roles":["reader"],"rules":{"l7_access":[{"resources":["/api/*"],
        "actions":["READ"]}]}}]}})";
    parts.security->Intake().Policies().Insert(p);
    parts.security->Intake().Attachments().Insert("pol", 1, "v2:reviews.c1.qvn", true);
    std::promise<std::shared_ptr<Server>> started;
    runner = std::thread([&, limits] {
      istioAuth("127.0.0.1:0",
                std::make_shared<istioAuthCtrl>(parts.mesh->AuthEnv(agent.secEvents)), limits,
                [&](const std::shared_ptr<Server>& s) { started.set_value(s); });
    });
    server = started.get_future().get();
    addr = server->Bound().get();
  }
  ~MeshListener() {
    server->Quit();
    runner.join();
  }
  MeshListener(const MeshListener&) = delete;
  MeshListener& operator=(const MeshListener&) = delete;

  // A query the policy decides: a reader's read of /api/orders is allowed.
  static Query Ask(std::vector<std::string> accounts, std::string src = "10.0.0.1") {
    Query q;
    q.ClientSrcIP = std::move(src);
    q.ClientName = "productpage";
    q.ClientVersion = "v1";
    q.ClientIdentity = std::move(accounts);
    q.ServiceName = "reviews";
    q.ServiceVersion = "v2";
    q.QueryProtocol = "http";
    q.QueryType = "GET";
    q.QueryResources = {"/api/orders"};
    return q;
  }
  // The access events queued for the controller so far, their bodies decoded.
  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> out;
    while (auto e = agent.secEvents->try_recv())
      out.push_back(nlohmann::json::parse((*e)->EventJSON));
    return out;
  }

  cfg::Config config;
  nodekeep::Agent agent{config, {}, {}, util::Clock::Real()};
  nodekeep::Assembly parts = nodekeep::AssembleAgent(agent, nodekeep::AgentPlacement(config));
  nodekeep::containers::testing::Fixture fx;
  std::shared_ptr<Server> server;
  std::thread runner;
  std::string addr;
};

constexpr Response kAllowed{true, 0};

// An honest adapter asking every `period` on a connection of its own until stopped: how many of
// its queries were answered as they should be, and the slowest answer.
class SteadyAdapter {
 public:
  SteadyAdapter(const std::string& addr, std::chrono::milliseconds period) : peer_(addr) {
    thread_ = std::thread([this, period] {
      while (!stop_) {
        const auto t = MeshSteady::now();
        const auto r = peer_.Ask(MeshListener::Ask({"a"}));
        const double ms = MillisSince(t);
        if (!r || *r != kAllowed) {
          failed_++;
          return;
        }
        answered_++;
        slowest_ = std::max(slowest_.load(), ms);
        {
          std::lock_guard lk(mu_);
          took_.push_back(ms);
        }
        for (auto until = t + period; !stop_ && MeshSteady::now() < until;) {
          std::this_thread::sleep_for(5ms);
        }
      }
    });
  }
  ~SteadyAdapter() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  MeshPeer& Peer() { return peer_; }
  int answered() const { return answered_; }
  int failed() const { return failed_; }
  double slowest() const { return slowest_; }
  // The median answer time of the queries from the n-th on.
  double Median(size_t from = 0) {
    std::lock_guard lk(mu_);
    if (took_.size() <= from) return 0;
    std::vector<double> t(took_.begin() + long(from), took_.end());
    std::nth_element(t.begin(), t.begin() + long(t.size() / 2), t.end());
    return t[t.size() / 2];
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return took_.size();
  }

 private:
  std::mutex mu_;
  std::vector<double> took_;  // guarded by mu_
  MeshPeer peer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0}, failed_{0};
  std::atomic<double> slowest_{0};
  std::thread thread_;
};

// How many distinct sources the many-source run uses (the issue's run: 1,500).
int MeshSources() {
  const char* n = std::getenv("NK_MESH_SOURCES");
  return n ? std::atoi(n) : 1500;
}

// A query naming one account 30,000 times (some 60 KB): one account, and a role held through two
// accounts still listed twice; a query naming more accounts than one may is refused with the
// decision's error. Then the same query from 1,500 distinct source addresses, each connection
// asking once and leaving: the honest adapter answered throughout, memory back within a few MiB,
// and a bounded number of log bytes per query.
TEST(MeshListenerHostile, RepeatedIdentitiesFromManySourcesStayBounded) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  nk::testing::LogCapture logs;
  MeshListener mesh;
  const std::vector<std::string> repeated(30'000, "a");
  {
    MeshPeer c(mesh.addr);
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.Ask(MeshListener::Ask(repeated)), kAllowed);
    EXPECT_EQ(c.Ask(MeshListener::Ask({"a", "b", "a", "b"}, "10.0.0.2")), kAllowed);
    std::vector<std::string> many;
    for (size_t i = 0; i <= kMaxIdentities; i++) many.push_back(util::gofmt("sa-%d", i));
    EXPECT_EQ(c.Ask(MeshListener::Ask(many, "10.0.0.3")), (Response{false, kErrorCodeError}));
    EXPECT_EQ(c.Ask(MeshListener::Ask({std::string(kMaxIdentityBytes + 1, 's')}, "10.0.0.3")),
              (Response{false, kErrorCodeError}));
  }
  auto events = mesh.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["Roles"].size(), 1u) << events[0].dump();
  EXPECT_EQ(events[1]["Roles"].size(), 2u) << events[1].dump();
  EXPECT_TRUE(logs.Wait("istio-server query names more than 64 service accounts"));

  // One query's lines, all of them written (the first of a second): within a bound.
  std::this_thread::sleep_for(1100ms);
  size_t mark = logs.Sync().size();
  {
    MeshPeer c(mesh.addr);
    EXPECT_EQ(c.Ask(MeshListener::Ask(repeated, "10.0.0.4")), kAllowed);
  }
  const size_t oneQuery = logs.Sync().size() - mark;
  EXPECT_NE(logs.Text().find("Generated security event", mark), std::string::npos);
  EXPECT_LT(oneQuery, 32u << 10);

  // The many-source run, eight askers at a time, beside an honest adapter.
  SteadyAdapter honest(mesh.addr, 20ms);
  for (int i = 0; i < 100 && honest.answered() < 5; i++) std::this_thread::sleep_for(10ms);
  const size_t before = testproc::ResidentBytes();
  mark = logs.Sync().size();
  const int honestBefore = honest.answered();
  const int sources = MeshSources();
  std::atomic<int> next{0}, answered{0};
  const auto start = MeshSteady::now();
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; t++) {
    askers.emplace_back([&] {
      for (int i; (i = next++) < sources;) {
        const std::string src = util::gofmt("127.1.%d.%d", i / 250, i % 250 + 1);
        MeshPeer c(mesh.addr, src);
        if (c.Connected() && c.Ask(MeshListener::Ask(repeated, src)) == kAllowed) answered++;
      }
    });
  }
  for (auto& t : askers) t.join();
  const double runMs = MillisSince(start);
  EXPECT_EQ(answered, sources);
  const size_t logBytes = logs.Sync().size() - mark;
  // The honest adapter asks all along, the more often the longer a loaded machine takes over the
  // run, and its queries' lines (a dozen, with their policies) are in the log too: each of its
  // queries is allowed 4 KiB beside the 1 KiB of each asker's.
  const size_t honestQueries = size_t(honest.answered() - honestBefore) + 1;
  const int queries = sources + int(honestQueries);
  // The connections ended: their memory is handed back at the loops' next look (each second).
  size_t after = testproc::ResidentBytes();
  for (int i = 0; i < 30 && after > before + (4 << 20); i++) {
    std::this_thread::sleep_for(100ms);
    after = testproc::ResidentBytes();
  }
  honest.Stop();
  EXPECT_EQ(honest.failed(), 0);
  EXPECT_GT(honest.answered(), 5);
  const auto queued = mesh.Events();
  size_t eventBytes = 0;
  for (const auto& e : queued) eventBytes += e.dump().size();
  std::printf(
      "many-source run: %d sources in %.0f ms; resident %.1f -> %.1f MiB; log %zu bytes (%.0f a "
      "query; one query with its lines %zu); %zu events queued, %zu bytes of JSON; honest adapter "
      "%d answers, slowest %.1f ms\n",
      sources, runMs, before / 1048576.0, after / 1048576.0, logBytes, double(logBytes) / queries,
      oneQuery, queued.size(), eventBytes, honest.answered(), honest.slowest());
  EXPECT_LT(after, before + (6 << 20)) << before << " -> " << after;
  EXPECT_LT(logBytes, size_t(sources) * 1024 + honestQueries * 4096);
  EXPECT_LT(eventBytes, queued.size() * 2048);
}

// A name server of the test's own on 127.0.0.1:53 of the calling thread's network namespace that
// answers every question after `delayMs` (testing/slow_dns): NXDOMAIN, or 10.0.0.9 for names
// ending in ".known.test".
class SlowNameServer {
 public:
  explicit SlowNameServer(int delayMs) {
    const char* src = std::getenv("NK_SOURCE_DIR");
    const std::string script =
        (std::filesystem::path(src ? src : ".") / "testing/slow_dns/slow_dns.py").string();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string delay = std::to_string(delayMs);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execlp("python3", "python3", script.c_str(), "127.0.0.1", "53", delay.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char line[16] = {};
    size_t got = 0;
    while (got < 6) {
      const ssize_t n = ::read(out[0], line + got, 6 - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    ::close(out[0]);
    ready_ = std::string(line, got) == "ready\n";
  }
  ~SlowNameServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SlowNameServer(const SlowNameServer&) = delete;
  SlowNameServer& operator=(const SlowNameServer&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Runs f in a network namespace of its own whose host names are looked up (after the hosts file,
// which names localhost) at a name server on its loopback that the test starts.
void WithSlowNames(const std::function<void()>& f) {
  const auto file = [](const std::string& text) {
    char path[] = "/tmp/nk-mesh-names-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::fchmod(fd, 0644);
    ::close(fd);
    testnet::RemoveAtExit(path);
    return std::string(path);
  };
  const std::vector<testnet::Bind> binds = {
      {file("hosts: files dns\n"), "/etc/nsswitch.conf"},
      {file("127.0.0.1 localhost\n"), "/etc/hosts"},
      {file("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n"), "/etc/resolv.conf"}};
  const util::Error err =
      testnet::InOwnNetwork([&] { ASSERT_FALSE(testnet::WithBinds(binds, f)); });
  ASSERT_FALSE(err) << err.What();
  for (const auto& b : binds) ::unlink(b.from.c_str());
}

// Two peers each pipelining 64 queries that name fresh host names, against a name server that
// answers each after 200 ms: an honest adapter whose queries name addresses is answered as when
// alone; the flooders' queries wait for their look-ups (or are refused) with only their own
// connections' turns suspended, at most a few look-ups a second each.
TEST(MeshListenerHostile, SlowNameLookupsHoldNoLoop) {
  if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
  WithSlowNames([] {
    SlowNameServer dns(200);
    ASSERT_TRUE(dns.ready());
    MeshListener mesh;
    const auto honestRun = [&](const char* what) {
      MeshPeer honest(mesh.addr);
      std::vector<double> took;
      for (int i = 0; i < 30; i++) {
        const auto t = MeshSteady::now();
        EXPECT_EQ(honest.Ask(MeshListener::Ask({"a"})), kAllowed) << what << " " << i;
        took.push_back(MillisSince(t));
      }
      std::sort(took.begin(), took.end());
      return std::make_pair(took[took.size() / 2], took.back());
    };
    const auto [aloneMedian, aloneMax] = honestRun("alone");

    const uint64_t lookupsBefore = ClientNames::Shared().Started();
    std::atomic<int> floodAnswers{0}, floodErrors{0};
    std::vector<std::unique_ptr<MeshPeer>> flooders;
    std::vector<std::thread> threads;
    for (int f = 0; f < 2; f++) {
      flooders.push_back(std::make_unique<MeshPeer>(mesh.addr));
      threads.emplace_back([&, f, c = flooders.back().get()] {
        for (int round = 0;; round++) {
          for (int i = 0; i < 64; i++) {
            const std::string name = util::gofmt("f%d-%d.flood.test", f, round * 64 + i);
            Query q = MeshListener::Ask({"a"}, name);
            if (c->Send(q)) return;
          }
          for (int i = 0; i < 64; i++) {
            auto r = c->Recv();
            if (r.err) return;
            floodAnswers++;
            if (r.value.ErrorCode == kErrorCodeError) floodErrors++;
          }
        }
      });
    }
    const auto floodStart = MeshSteady::now();
    std::this_thread::sleep_for(500ms);  // both flooders' look-ups under way
    const auto [floodMedian, floodMax] = honestRun("beside the flood");
    std::this_thread::sleep_for(1500ms);
    const double floodSeconds = MillisSince(floodStart) / 1000;
    const uint64_t lookups = ClientNames::Shared().Started() - lookupsBefore;
    for (auto& c : flooders) c->Shutdown();
    for (auto& t : threads) t.join();
    std::printf(
        "honest adapter alone: median %.2f ms, max %.2f ms; beside two flooders: median %.2f ms, "
        "max %.2f ms (ratio %.2f); flooders answered %d (%d with the decision's error), %llu "
        "look-ups in %.1f s\n",
        aloneMedian, aloneMax, floodMedian, floodMax, floodMedian / aloneMedian,
        floodAnswers.load(), floodErrors.load(), (unsigned long long)lookups, floodSeconds);
    EXPECT_LT(floodMax, 1000.0);
    EXPECT_GT(floodAnswers, 0);
    EXPECT_EQ(floodErrors, floodAnswers);
    EXPECT_LE(lookups, uint64_t(2 * Limits{}.lookupsPerSecond * (floodSeconds + 1)));
  });
}

// An answer that expired is given at once while the name is looked up again; a name not known is
// looked up without the caller waiting, and the caller is told when the look-up ended.
TEST(MeshListenerHostile, ExpiredNamesAreServedWhileLookedUpAgain) {
  if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
  WithSlowNames([] {
    SlowNameServer dns(200);
    ASSERT_TRUE(dns.ready());
    ClientNames::Limits limits;
    limits.found = 300ms;
    limits.wait = 5s;
    ClientNames names(limits);
    std::promise<void> ended;
    auto t = MeshSteady::now();
    const ClientNames::Answer first = names.Find("x.known.test", {}, [&] { ended.set_value(); });
    EXPECT_LT(MillisSince(t), 100.0);
    EXPECT_TRUE(first.pending);
    EXPECT_FALSE(first.addr);
    EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
    auto a = names.Find("x.known.test", {}, {});
    ASSERT_TRUE(a.addr);
    EXPECT_EQ(a.addr->to_string(), "10.0.0.9");
    EXPECT_EQ(names.Started(), 1u);

    std::this_thread::sleep_for(400ms);  // expired
    t = MeshSteady::now();
    a = names.Find("x.known.test", {}, [] {});
    EXPECT_LT(MillisSince(t), 100.0);
    ASSERT_TRUE(a.addr);
    EXPECT_EQ(a.addr->to_string(), "10.0.0.9");
    EXPECT_FALSE(a.pending);
    EXPECT_EQ(names.Started(), 2u);  // looked up again meanwhile
    EXPECT_EQ(names.InFlight(), 1u);
    // A look-up the caller may not start: none, and nothing started.
    EXPECT_FALSE(names
                     .Find(
                         "y.known.test", [] { return false; }, [] {})
                     .pending);
    EXPECT_EQ(names.Started(), 2u);
    for (int i = 0; i < 200 && names.InFlight() > 0; i++) std::this_thread::sleep_for(10ms);
  });
}

// The eviction run, times shortened through the idle limit: an adapter that asks every 600 ms
// (twice the idle limit) while 300 connections, one after the other as fast as they can, each ask
// once and stay: the adapter keeps its connection and is answered as when alone; those past the
// cap are closed. Then, the askers gone,
// 300 silent connections: a new adapter still gets in, and keeps its connection once it asked.
TEST(MeshListenerHostile, OneShotAndSilentCrowdsLeaveAdaptersTheirConnections) {
  Limits limits;
  limits.idle = 300ms;
  if (const char* ms = std::getenv("NK_MESH_IDLE_MS")) {
    limits.idle = std::chrono::milliseconds(std::atoi(ms));
  }
  MeshListener mesh(limits);
  SteadyAdapter adapter(mesh.addr, 600ms);
  std::this_thread::sleep_for(1300ms);
  const size_t alone = adapter.Count();
  const double aloneMedian = adapter.Median();

  std::vector<std::unique_ptr<MeshPeer>> held;
  int oneShotAnswered = 0;
  for (int i = 0; i < 300; i++) {
    held.push_back(std::make_unique<MeshPeer>(mesh.addr));
    const Query q = MeshListener::Ask({"b"}, util::gofmt("10.0.1.%d", i % 250));
    if (held.back()->Ask(q) == kAllowed) oneShotAnswered++;
  }
  EXPECT_EQ(oneShotAnswered, int(Limits{}.maxConns) - 1);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(adapter.failed(), 0);
  const double crowdMedian = adapter.Median(alone);
  held.clear();

  std::vector<std::unique_ptr<MeshPeer>> silent;
  for (int i = 0; i < 300; i++) silent.push_back(std::make_unique<MeshPeer>(mesh.addr));
  MeshPeer fresh(mesh.addr);
  EXPECT_EQ(fresh.Ask(MeshListener::Ask({"a"})), kAllowed);
  for (int i = 0; i < 100; i++) silent.push_back(std::make_unique<MeshPeer>(mesh.addr));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(fresh.Ask(MeshListener::Ask({"a"})), kAllowed);
  adapter.Stop();
  EXPECT_EQ(adapter.failed(), 0);
  EXPECT_EQ(adapter.Peer().Ask(MeshListener::Ask({"a"})), kAllowed);
  std::printf(
      "adapter every 600 ms: median %.2f ms alone, %.2f ms beside 300 one-shot askers (ratio "
      "%.2f), %d answers, %d refused; one-shot askers answered %d of 300\n",
      aloneMedian, crowdMedian, crowdMedian / aloneMedian, adapter.answered(), adapter.failed(),
      oneShotAnswered);
}

}  // namespace
}  // namespace nk::istio::server
