// The per-connection HTTP server over real loopback connections: curl and raw sockets as clients,
// Python's http.server and websockets as the backend, the hand-off entry of the proxy's server
// side as the way in.

#include "l7http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/gotime.h"
#include "l7http/handoff.h"
#include "l7http/internal.h"
#include "l7http/login.h"
#include "l7http/normpath.h"
#include "l7http/server.h"
#include "rusage/monitor.h"
#include "testing/l7http/doubles.h"
#include "testing/process/resident.h"
#include "tests/l7http/idp_fixture.h"
#include "tests/l7http/peers.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::l7http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Debian's Python, which carries the websockets package (not whatever python3 PATH finds first).
const std::string kPython = "/usr/bin/python3";
const std::string kSrcDir = NK_L7HTTP_TEST_DIR;  // the Python peers

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Denies every resource under /admin, with a reason, and remembers what it was asked.
class FakePolicy final : public PolicyView {
 public:
  bool PolicyEnabled() override { return enforcing; }
  bool HasPolicy() override { return true; }
  bool MixedUsersAndWorkloads() override { return mixed; }
  l7parsers::DeniedResources PolicyRuleCheck(const l7parsers::QueryRequestInfo& q) override {
    std::lock_guard l(mu);
    l7parsers::DeniedResources d;
    extra_roles = q.ExtraRoles;
    for (const auto& r : q.QueryResources) {
      seen.push_back(r);
      if (r.starts_with("/admin")) d[r] = "Forbidden by matching blacklist DENY rule";
    }
    return d;
  }
  std::atomic<bool> enforcing{true};
  std::atomic<bool> mixed{false};
  std::mutex mu;
  std::vector<std::string> seen;         // guarded by mu
  std::vector<std::string> extra_roles;  // of the last request; guarded by mu
};

struct Event {
  bool authorised;
  std::string text;
  std::vector<std::string> resources;
  std::vector<common::NameVersionIDInfo> roles;
  std::string app;  // of the trust scores
};

class FakeAuth final : public l7parsers::AuthHandler {
 public:
  void AuthEvent(const std::string& r, const common::AccessTrustScoreInfo*) override {
    add({true, r, {}});
  }
  void AuthEventReq(const std::string& r, const common::RequestInfo& ri,
                    const common::AccessTrustScoreInfo* ts) override {
    add({true, r, ri.QueryResources, ri.RequestRoles, ts ? ts->App : ""});
  }
  bool Permissive() override { return permissive; }
  void UnauthEvent(const std::string& r, const common::AccessTrustScoreInfo*) override {
    add({false, r, {}});
  }
  void UnauthEventReq(const std::string& r, const common::RequestInfo& ri,
                      const common::AccessTrustScoreInfo*) override {
    add({false, r, ri.QueryResources});
  }
  std::vector<Event> Events() {
    std::lock_guard l(mu);
    return events;
  }
  std::atomic<bool> permissive{false};

 private:
  void add(Event e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<Event> events;
};

// A login that answers every request itself with a redirect.
class RedirectLogin final : public LoginHook {
 public:
  asio::awaitable<LoginResult> Login(LoginRequest) override {
    LoginResult r;
    r.created = true;
    r.forward = false;
    r.answer.result(http::status::found);
    r.answer.set(http::field::location, "/login");
    co_return r;
  }
};

// A login that lets every request through as a user with one token role and a device.
class UserLogin final : public LoginHook {
 public:
  asio::awaitable<LoginResult> Login(LoginRequest) override {
    LoginResult r;
    r.created = r.forward = true;
    r.roles = l7parsers::TokenRoles{"aud", {"admins"}, {"r-1"}, {3}, {}, {}};
    common::DeviceInfo d;
    d.DeviceID = "dev-1";
    d.Email = {"a@x", "b@x"};
    r.device = d;
    co_return r;
  }
};

// Every spelling of a path comes out as the one path a backend acts on; the query is kept.
TEST(NormalisedPaths, EverySpellingGivesThePathTheBackendReads) {
  using V = PathVerdict;
  struct Case {
    const char* target;
    V verdict;
    const char* path;
    const char* target_out;  // null: the path
  };
  const std::vector<Case> cases = {
      {"/open/%73ecret", V::Plain, "/open/secret", nullptr},
      {"/open//secret", V::Plain, "/open/secret", nullptr},
      {"/open/../admin", V::Plain, "/admin", nullptr},
      {"/%61dmin", V::Plain, "/admin", nullptr},
      {"/%2e%2e/admin", V::Plain, "/admin", nullptr},  // decoded first, then removed
      {"/x/%2E%2E/%2e/admin", V::Plain, "/admin", nullptr},
      {"/a/b/..", V::Plain, "/a/", nullptr},
      {"/a/./b/.", V::Plain, "/a/b/", nullptr},
      {"/../../x", V::Plain, "/x", nullptr},  // not above the root
      {"/..", V::Plain, "/", nullptr},
      {"//", V::Plain, "/", nullptr},
      {"/", V::Plain, "/", nullptr},
      {"/a//../b", V::Plain, "/b", nullptr},
      {"/a%7e%41%2D%5f", V::Plain, "/a~A-_", nullptr},
      {"/caf%c3%a9%20x", V::Plain, "/caf%C3%A9%20x", nullptr},  // other escapes kept, upper case
      // One spelling per byte: sub-delims, ":" and "@" decoded, every other byte escaped.
      {"/a%28b%29%21%24%26%27%2a%2B%2c%3D%3a%40", V::Plain, "/a(b)!$&'*+,=:@", nullptr},
      {"/a%22%3C%3e%5B%5d%5E%60%7B%7C%7D%7f%01", V::Plain, "/a%22%3C%3E%5B%5D%5E%60%7B%7C%7D%7F%01",
       nullptr},
      {"/a%25%3F%23%3b", V::Plain, "/a%25%3F%23%3B", nullptr},  // kept escaped
      {"/a%2541", V::Plain, "/a%2541", nullptr},                // decoded once only
      {"/a%3f?x=%2e%2e/../&y", V::Plain, "/a%3F", "/a%3F?x=%2e%2e/../&y"},
      {"http://h:8080/a/../b?q=1", V::Plain, "/b", "http://h:8080/b?q=1"},
      {"http://h?x", V::Plain, "/", "http://h/?x"},  // no path: the root
      {"http://h", V::Plain, "/", "http://h/"},
      {"*", V::Plain, "", "*"},
      {"h:443", V::Ambiguous, "", "h:443"},  // the authority form
      {"admin", V::Ambiguous, "", "admin"},
      // Parameters: some backends drop ";..." from each segment, then merge the slashes.
      {"/a;v=1/b", V::Ambiguous, "/a;v=1/b", nullptr},
      {"/;/admin", V::Ambiguous, "/;/admin", nullptr},
      {"/;x/admin", V::Ambiguous, "/;x/admin", nullptr},
      {"/admin;x/secret", V::Ambiguous, "/admin;x/secret", nullptr},
      {"/admin;x", V::Ambiguous, "/admin;x", nullptr},
      {"/admin%3Bx", V::Plain, "/admin%3Bx", nullptr},  // an escaped ";" is part of the name
      // Raw bytes outside a path's characters: escaped, and doubtful.
      {"/admin#x", V::Ambiguous, "/admin%23x", nullptr},
      {"/admin?x#y", V::Ambiguous, "/admin", "/admin?x#y"},
      {"/caf\xc3\xa9", V::Ambiguous, "/caf%C3%A9", nullptr},
      {"/a\"b{c}|^`[]<>", V::Ambiguous, "/a%22b%7Bc%7D%7C%5E%60%5B%5D%3C%3E", nullptr},
      {"/admin%2F", V::Ambiguous, "/admin%2F", nullptr},
      {"/a%2fb/../c", V::Ambiguous, "/c", nullptr},
      {"/a%5cb", V::Ambiguous, "/a%5Cb", nullptr},
      {"/a\\..\\admin", V::Ambiguous, "/a%5C..%5Cadmin", nullptr},
      {"/admin%00.png", V::Ambiguous, "/admin%00.png", nullptr},
      {"/open/..;/admin", V::Ambiguous, "/open/..;/admin", nullptr},
      {"/a%zz", V::Malformed, "", nullptr},
      {"/a%4", V::Malformed, "", nullptr},
      {"/a%", V::Malformed, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    NormalTarget n = NormaliseTarget(c.target);
    EXPECT_EQ(n.verdict, c.verdict);
    if (c.verdict == V::Malformed) continue;
    EXPECT_EQ(n.path, c.path);
    EXPECT_EQ(n.target, c.target_out ? c.target_out : c.path);
    // Normalising again changes nothing: a backend that normalises reads the same path.
    EXPECT_EQ(NormaliseTarget(n.target).target, n.target);
  }
}

// Rule patterns are compared with normalised paths: their literal part is normalised the same
// way, wildcards and the deny mark kept; a prefix cut inside a segment is not a dot segment.
TEST(NormalisedPaths, PatternsMatchTheNormalisedForm) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/open/secret*", "/open/secret*"},
      {"!/%61dmin", "!/admin"},
      {"/x/./y//z*", "/x/y/z*"},
      {"/a/.*", "/a/.*"},
      {"/a/b/../*", "/a/*"},
      {"*%7euser*", "*~user*"},
      {"!*/%2e%2e", "!*/.."},
      {"*", "*"},
      {"!", "!"},
      {"/bad%zz", "/bad%zz"},
      {"/caf%c3%a9", "/caf%C3%A9"},
      {"!/files/caf\xc3\xa9*", "!/files/caf%C3%A9*"},
      {"!/a(b*", "!/a(b*"},
      {"!/a%28b*", "!/a(b*"},
      {"!/admin;x*", "!/admin;x*"},
      {"/a/../b?x=%2e/..*", "/b?x=%2e/..*"},  // the query kept as written
      {"*%c3%A9?q*", "*%C3%A9?q*"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalisePattern(in), out) << in;
}

enum class Mode { Policy, Unavailable, Paths };

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::Run({kPython, "-c", "import websockets"}).first != 0) {
      GTEST_SKIP() << "python3 with websockets missing";
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("l7http-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "backend.log").string();
    facts_.ConnectionID = "cid-1";
    facts_.Service.ID = "web.test.qvn";
    facts_.Service.HasSpec = true;
    facts_.Service.Name = "web";
    facts_.Service.FQDN = "web.test.qvn";
  }

  void TearDown() override {
    if (th_.joinable()) {
      io_.stop();
      th_.join();
    }
    backend_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the backend (the HTTP one, or a websocket one of ws_peers.py: the echo server, or the
  // sink with its arguments) and the proxy side.
  void Start(Mode mode = Mode::Policy, bool websocket = false,
             std::vector<std::string> ws_peer = {"server"}) {
    uint16_t bport = 0;
    int bfd = test::ListenInheritable(bport);
    if (websocket) {
      std::vector<std::string> argv{kPython, kSrcDir + "/ws_peers.py", ws_peer[0],
                                    std::to_string(bfd), log_};
      argv.insert(argv.end(), ws_peer.begin() + 1, ws_peer.end());
      backend_ = std::make_unique<test::Proc>(argv);
    } else {
      backend_ = std::make_unique<test::Proc>(
          std::vector<std::string>{kPython, kSrcDir + "/backend.py", std::to_string(bfd), log_});
    }
    ::close(bfd);
    StartProxy(bport, mode);
  }

  // The proxy side alone, relaying to a backend of the test's own at `backend_port`.
  void StartProxy(uint16_t backend_port, Mode mode = Mode::Policy) {
    backend_ep_ = tcp::endpoint(asio::ip::address_v4::loopback(), backend_port);
    acc_.open(tcp::v4());
    acc_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acc_.listen();
    port_ = acc_.local_endpoint().port();
    asio::co_spawn(io_, acceptLoop(mode), asio::detached);
    th_ = std::thread([this] { io_.run(); });
  }

  asio::awaitable<void> acceptLoop(Mode mode) {
    for (;;) {
      tcp::socket s = co_await acc_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serveOne(std::move(s), mode), asio::detached);
    }
  }

  asio::awaitable<void> serveOne(tcp::socket s, Mode mode) {
    auto client = std::make_unique<stream::TcpStream>(std::move(s));
    ConnFacts f = facts_;
    f.ClientAddress = stream::RemoteAddress(client.get());
    if (mode == Mode::Unavailable) {
      co_await ServeUnavailable(*client, f, opts_);
      client->Close();
      finished();
      co_return;
    }
    if (mode == Mode::Paths) {
      nk::testing::AddressDialer dialer(backend_ep_);
      HttpPathServer server(opts_);
      std::vector<std::string> paths{"/healthz", "/ready"};
      auto r = co_await server.Serve(*client, paths, "Probe", dialer, auth_, "a->b");
      {
        std::lock_guard l(mu_);
        paths_results_.push_back(r);
      }
      finished();
      co_return;
    }
    tcp::socket b(io_);
    tcp::endpoint bep = backend_ep_;
    if (backend_for_) bep.port(backend_for_());
    co_await b.async_connect(bep, asio::use_awaitable);
    stream::TcpStream backend(std::move(b));
    HTTPHandOff h;
    h.client = client.get();
    h.backend = &backend;
    h.facts = f;
    h.policy = &policy_;
    h.auth = &auth_;
    h.login = login_;
    h.stats = &stats_;
    h.opts = opts_;
    h.mark_closed = [this] { finished(); };
    co_await qvnServerFuseHTTP(std::move(h));
  }

  void finished() {
    std::lock_guard l(mu_);
    done_++;
    cv_.notify_all();
  }
  // Waits until n served connections have ended.
  void WaitDone(int n) {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 20s, [&] { return done_ >= n; })) << done_ << " of " << n;
  }

  std::string URL(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::pair<int, std::string> Curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::Run(argv);
  }
  std::string BackendLog() { return slurp(log_); }

  L7HttpStatsKey Key(const std::string& method, const std::string& path) {
    return L7HttpStatsKey{"", "", {"web", "web.test.qvn", method, path}};
  }

  uint16_t port_ = 0;
  tcp::endpoint backend_ep_;
  std::function<uint16_t()> backend_for_;  // when set, the port of each connection's backend
  std::unique_ptr<test::Proc> backend_;
  std::filesystem::path dir_;
  std::string log_;

  FakePolicy policy_;
  FakeAuth auth_;
  nk::testing::NoLogin nologin_;
  LoginHook* login_ = &nologin_;
  L7HttpStatsMap stats_{util::Clock::Real().Now()};
  Options opts_;
  ConnFacts facts_;

  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
  std::vector<l7parsers::PathServer::Result> paths_results_;  // guarded by mu_

  // Last, so destroyed first: the coroutines still queued when the loop stopped are destroyed
  // with it, and their clean-up (the statistics on exit) still finds everything above.
  asio::io_context io_;
  tcp::acceptor acc_{io_};
  std::thread th_;
};

// Two requests through one curl process share one client connection and so one backend
// connection; the backend sees the client's address after any forwarded-for value it sent.
TEST_F(HttpServerTest, RelaysKeepAliveRequestsOverOneBackendConnection) {
  opts_.request_level_events = true;
  Start();
  auto res = Curl({"-H", "X-Forwarded-For: 10.9.8.7", URL("/a?x=1"), URL("/b")});
  int rc = res.first;
  const std::string& out = res.second;
  ASSERT_EQ(rc, 0) << out;
  WaitDone(1);
  EXPECT_NE(out.find("GET /a?x=1\nxff=10.9.8.7,127.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /b\n"), std::string::npos) << out;
  auto port_of = [&](size_t from) { return out.substr(out.find("port=", from), 11); };
  EXPECT_EQ(port_of(0), port_of(out.find("GET /b"))) << "one backend connection";

  auto data = stats_.DataForTest();
  ASSERT_EQ(data.count(Key("GET", "/a")), 1u) << "the statistics key has no query";
  const auto& a = data[Key("GET", "/a")];
  EXPECT_EQ(a.Requests, 1u);
  EXPECT_EQ(a.Responses, 1u);
  EXPECT_EQ(a.AuthRequests, 1u);
  EXPECT_GT(a.ResponseBytes, 0u);
  EXPECT_EQ(a.Sampler.NumSamplesSaved, 1u);
  auto ev = auth_.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[0].authorised);
  EXPECT_EQ(ev[0].text, "Authorized");
  EXPECT_EQ(ev[0].resources, std::vector<std::string>{"/a"});
}

TEST_F(HttpServerTest, HeadIsRelayedWithoutBody) {
  Start();
  auto [rc, out] = Curl({"-I", URL("/h"), URL("/h2")});
  ASSERT_EQ(rc, 0) << out;
  WaitDone(1);
  EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Length: "), std::string::npos) << out;
  auto data = stats_.DataForTest();
  EXPECT_EQ(data[Key("HEAD", "/h")].Responses, 1u);
  EXPECT_EQ(data[Key("HEAD", "/h")].ResponseBytes, 0u);
  EXPECT_EQ(data[Key("HEAD", "/h2")].Responses, 1u) << "the connection survived the HEAD";
}

// What the client gets and what is reported, by policy mode and request.
TEST_F(HttpServerTest, AuthorisesEachRequest) {
  struct Case {
    const char* name;
    bool enforcing;
    std::vector<std::string> curl;
    const char* expect_status;
    const char* expect_body;  // a piece of it
    int events;               // unauthorised events
    bool reaches_backend;
  };
  Start();
  const std::vector<Case> cases = {
      {"allowed", true, {"-i", URL("/ok")}, "200", "GET /ok", 0, true},
      {"denied enforcing", true, {"-i", URL("/admin/x")}, "401", "Unauthorized Request", 1, false},
      {"denied permissive", false, {"-i", URL("/admin/y")}, "200", "GET /admin/y", 1, true},
      {"unknown method", true, {"-i", "-X", "FOO", URL("/ok2")}, "400", "unknown method", 0, false},
  };
  size_t events_before = 0;
  int done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    policy_.enforcing = c.enforcing;
    auto [rc, out] = Curl(c.curl);
    WaitDone(++done);
    EXPECT_NE(out.find(std::string("HTTP/1.1 ") + c.expect_status), std::string::npos) << out;
    EXPECT_NE(out.find(c.expect_body), std::string::npos) << out;
    auto ev = auth_.Events();
    ASSERT_EQ(ev.size() - events_before, static_cast<size_t>(c.events));
    if (c.events > 0) {
      EXPECT_FALSE(ev.back().authorised);
      EXPECT_EQ(ev.back().text, "Unauthorized Forbidden by matching blacklist DENY rule");
    }
    events_before = ev.size();
    std::string path = c.curl.back().substr(c.curl.back().find('/', 8));
    EXPECT_EQ(BackendLog().find(" " + path + " ") != std::string::npos, c.reaches_backend);
  }
  // The 401 page is whole and fetches nothing from elsewhere.
  auto [rc, page] = Curl({URL("/admin/page")});
  EXPECT_NE(page.find("<title>Sorvel - Unauthorized Request</title>"), std::string::npos);
  EXPECT_EQ(page.find("http"), std::string::npos) << "no outside reference";
  EXPECT_EQ(page.find("<script"), std::string::npos);

  auto data = stats_.DataForTest();
  EXPECT_EQ(data[Key("GET", "/admin/x")].UnauthRequests, 1u);
  EXPECT_EQ(data[Key("GET", "/admin/x")].Responses, 0u);
  EXPECT_EQ(data[Key("GET", "/admin/y")].UnauthRequests, 1u);
  EXPECT_EQ(data[Key("GET", "/admin/y")].Responses, 1u);
  EXPECT_EQ(data[Key("GET", "/ok")].AuthRequests, 0u) << "request-level events are off";
  EXPECT_EQ(data.count(Key("FOO", "/ok2")), 0u) << "an unknown method is not counted";
}

// The rules see the path the backend will act on: every spelling of /admin is judged as /admin,
// an allowed spelling reaches the backend in its normalised form (the query as sent), and under an
// enforcing policy a path whose escaped slash could be read as two segments is refused.
TEST_F(HttpServerTest, RulesMatchTheNormalisedPath) {
  Start();
  struct Case {
    bool enforcing;
    const char* target;
    const char* status;
    const char* judged;   // what the rule check saw; null: nothing
    const char* backend;  // the request line's target at the backend; null: not relayed
  };
  const std::vector<Case> cases = {
      {true, "/x/../admin", "401", "/admin", nullptr},
      {true, "/%61dmin", "401", "/admin", nullptr},
      {true, "/%2e%2e/admin", "401", "/admin", nullptr},
      {true, "//admin", "401", "/admin", nullptr},
      {true, "/ok/./a//b/%7Euser?q=%2e%2e/x", "200", "/ok/a/b/~user", "/ok/a/b/~user?q=%2e%2e/x"},
      {true, "/admin%2F", "400", nullptr, nullptr},
      {true, "/ok%5c..%5cadmin", "400", nullptr, nullptr},
      {false, "/ok%2f..%2fadmin", "200", "/ok%2F..%2Fadmin", "/ok%2F..%2Fadmin"},
      {true, "/ok%zz", "400", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    policy_.enforcing = c.enforcing;
    {
      std::lock_guard l(policy_.mu);
      policy_.seen.clear();
    }
    const std::string before = BackendLog();
    auto [rc, out] = Curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", URL(c.target)});
    EXPECT_EQ(out, c.status);
    {
      std::lock_guard l(policy_.mu);
      EXPECT_EQ(policy_.seen,
                c.judged ? std::vector<std::string>{c.judged} : std::vector<std::string>{});
    }
    const std::string seen = BackendLog().substr(before.size());
    EXPECT_EQ(seen, c.backend ? "GET " + std::string(c.backend) + " HTTP/1.1\n" : "");
  }
  // Counted under the normalised path.
  WaitDone(static_cast<int>(cases.size()));
  auto data = stats_.DataForTest();
  EXPECT_EQ(data[Key("GET", "/admin")].UnauthRequests, 4u);
  EXPECT_EQ(data[Key("GET", "/ok/a/b/~user")].Responses, 1u);
}

TEST_F(HttpServerTest, HealthCheckProbeSkipsRulesEventsAndStatistics) {
  facts_.Health = HealthCheck{"/admin/health", "", "probe/1"};
  Start();
  struct Case {
    std::vector<std::string> curl;
    const char* status;
  };
  const std::vector<Case> cases = {
      {{"-A", "probe/1", URL("/admin/health")}, "200"},
      {{"-A", "probe/1 extra", URL("/admin/health")}, "401"},  // exact user agent only
      {{"-I", "-A", "probe/1", URL("/admin/health")}, "401"},  // HEAD is not the probe's method
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), c.curl.begin(), c.curl.end());
    EXPECT_EQ(Curl(args).second, c.status);
  }
  // A request is counted once its answer is out: read the counts when the connections have ended.
  WaitDone(static_cast<int>(cases.size()));
  EXPECT_EQ(auth_.Events().size(), 2u) << "only the two refusals";
  auto data = stats_.DataForTest();
  EXPECT_EQ(data.size(), 2u) << "the two refusals, GET and HEAD";
}

// A request whose end two parsers could read differently is refused and its connection ended:
// the second request hidden in its body never reaches the backend.
TEST_F(HttpServerTest, RefusesAmbiguousFraming) {
  Start();
  const std::string hidden = "GET /admin/hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"length and chunked",
       "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           hidden},
      {"chunked and length",
       "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n" +
           hidden},
      {"two lengths", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " +
                          std::to_string(hidden.size()) + "\r\n\r\n" + hidden},
      {"two equal lengths",
       "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc" +
           hidden},
      {"a list of equal lengths",
       "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc" + hidden},
      // Without chunked last, a request has no end a backend could find (it would read a body
      // of zero bytes and take the chunks for the next request).
      {"a coding after chunked",
       "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "0\r\n\r\n" +
           hidden},
      {"no chunked coding",
       "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" + hidden},
      {"chunked twice",
       "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
       "0\r\n\r\n" +
           hidden},
  };
  int done = 0;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    test::Raw r(port_);
    r.Send(bytes);
    std::string out = r.ReadAll();
    EXPECT_FALSE(r.TimedOut()) << "the connection is ended";
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << out;
    EXPECT_EQ(out.find("HTTP/1.1", 5), std::string::npos) << "one answer only: " << out;
    WaitDone(++done);
  }
  EXPECT_EQ(BackendLog(), "") << "the backend saw nothing";
}

TEST_F(HttpServerTest, BoundsTheRequestHeader) {
  opts_.header_timeout = 300ms;
  Start();
  {
    SCOPED_TRACE("over 1 MiB of headers");
    test::Raw r(port_);
    r.Send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n");
    std::string out = r.ReadAll();
    // Closed while the client still sends, the connection may be reset before the answer is read.
    EXPECT_TRUE(out.empty() || out.starts_with("HTTP/1.1 431")) << out.substr(0, 100);
    EXPECT_FALSE(r.TimedOut());
  }
  {
    SCOPED_TRACE("a header that never ends");
    test::Raw r(port_);
    r.Send("GET /ok HTTP/1.1\r\nHost: x\r\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.ReadAll(), "");
    EXPECT_FALSE(r.TimedOut());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  WaitDone(2);
}

// A backend that closes instead of answering: 503 with the read error, both connections closed,
// one request and one error in the statistics.
TEST_F(HttpServerTest, BackendCloseGives503) {
  Start();
  test::Raw r(port_);
  r.Send("GET /close HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string out = r.ReadAll();
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503")) << out;
  EXPECT_NE(out.find("\r\n\r\nEOF\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("GET /ok"), std::string::npos) << "the connection ended";
  WaitDone(1);
  auto data = stats_.DataForTest();
  EXPECT_EQ(data[Key("GET", "/close")].Requests, 1u);
  EXPECT_EQ(data[Key("GET", "/close")].Errors, 1u);
  EXPECT_EQ(data[Key("GET", "/close")].Responses, 0u);
}

// Every wait for the client's next request, and for the backend's answer, has the inactivity time
// counted from its own start: a client that pauses less than that between requests stays
// connected however long it stays, an idle one is closed, a backend that does not answer gives 503.
TEST_F(HttpServerTest, ReadDeadlinesCountFromEachWait) {
  opts_.inactivity_timeout = 2s;
  Start();
  test::Raw stalled(port_);
  stalled.Send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    SCOPED_TRACE("pauses shorter than the inactivity time, longer together");
    test::Raw r(port_);
    for (int i = 0; i < 4; i++) {
      if (i > 0) std::this_thread::sleep_for(800ms);  // the client's pause is what is tested
      r.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string out = r.ReadUntil("body=0\n");
      EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << i << ": " << out;
    }
    std::string rest = r.ReadAll();
    EXPECT_FALSE(r.TimedOut()) << "an idle client is closed";
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << rest;
  }
  std::string out = stalled.ReadAll();
  EXPECT_FALSE(stalled.TimedOut());
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503")) << out;
  EXPECT_NE(out.find("timed out"), std::string::npos) << out;
  WaitDone(2);
  auto data = stats_.DataForTest();
  EXPECT_EQ(data[Key("GET", "/ok")].Responses, 4u);
  EXPECT_EQ(data[Key("GET", "/stall")].Errors, 1u);
}

// Writes have the same bound as reads: a client that asks for a large answer and never reads it
// is closed once a write has waited the inactivity time, and its backend connection with it.
TEST_F(HttpServerTest, AClientThatNeverReadsIsClosed) {
  opts_.inactivity_timeout = 1s;
  Start();
  test::Raw r(port_);
  r.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  WaitDone(1);
  EXPECT_EQ(stats_.DataForTest()[Key("GET", "/big")].Errors, 1u);
}

// The pages the layer writes itself have the same bound: a client that sends refused requests
// and never reads their 401 pages is closed once a page has waited the inactivity time.
TEST_F(HttpServerTest, AClientThatNeverReadsItsPagesIsClosed) {
  opts_.inactivity_timeout = 1s;
  policy_.enforcing = true;
  Start();
  test::Raw r(port_);
  // More pages than the two sockets' buffers hold. The sending may block once the layer stops
  // reading behind its stuck page; it ends when the connection does.
  std::string requests;
  for (int i = 0; i < 6000; i++) requests += "GET /admin/x HTTP/1.1\r\nHost: x\r\n\r\n";
  std::thread sender([&] { r.Send(requests); });
  WaitDone(1);
  sender.join();
}

TEST_F(HttpServerTest, BodiesAreStreamedBothWays) {
  Start();
  std::string body_file = (dir_ / "body").string();
  {
    std::ofstream f(body_file);
    f << std::string(3 << 20, 'b');
  }
  // curl sends "Expect: 100-continue" for a body this size; the layer answers it.
  auto [rc, out] = Curl({"--data-binary", "@" + body_file, URL("/upload")});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("POST /upload\n"), std::string::npos) << out;
  EXPECT_NE(out.find("body=3145728\n"), std::string::npos) << out;
  auto [rc2, chunked] =
      Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + body_file, URL("/ch")});
  EXPECT_NE(chunked.find("POST /ch\n"), std::string::npos) << chunked;
}

// A body that comes slowly (events, a long poll, progress output) is passed on piece by piece as
// it comes, in both directions: each piece reaches the other side while the sender still holds
// back the next. A chunk header that comes alone ends nothing.
TEST_F(HttpServerTest, SlowBodiesArePassedOnAsTheyCome) {
  Start();
  // Lets the backend send the next part of its answer; returns once that part has gone out.
  auto go = [&] {
    test::Raw direct(backend_ep_.port());
    direct.Send("GET /go HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(direct.ReadUntil("seen=").find("seen="), std::string::npos);
  };
  struct Case {
    std::string path;
    int parts;        // after the first
    std::string end;  // the end of the relayed answer
  };
  for (const Case& tc : {Case{"/trickle/chunked", 2, "\r\n0\r\n\r\n"},
                         Case{"/trickle/length", 1, "data: two\n\n"}}) {
    SCOPED_TRACE(tc.path);
    test::Raw r(port_);
    r.Send("GET " + tc.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string out = r.ReadUntil("data: one\n\n");
    EXPECT_NE(out.find("data: one\n\n"), std::string::npos) << "the first piece is held back";
    for (int i = 0; i < tc.parts; i++) go();
    out += r.ReadUntil(tc.end);
    size_t two = out.find("data: two\n\n");
    EXPECT_NE(two, std::string::npos) << out;
    EXPECT_EQ(out.find(tc.end), out.size() - tc.end.size()) << out;
  }

  test::Raw r(port_);
  r.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n");
  {
    test::Raw direct(backend_ep_.port());
    direct.Send("GET /await-chunk HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(direct.ReadUntil("seen=yes\n").find("seen=yes\n"), std::string::npos)
        << "the first chunk of the request is held back";
  }
  r.Send("3\r\ntwo\r\n0\r\n\r\n");
  std::string out = r.ReadUntil("port=");
  EXPECT_NE(out.find("body=6\n"), std::string::npos) << out;
}

// A chunked body whose first chunk is its last may come in pieces: the parser waits for the blank
// line after "0" and goes on when it comes (a debug build's parser took the short wait for a
// fault).
TEST_F(HttpServerTest, AnEmptyChunkedBodyMayComeInPieces) {
  Start();
  test::Raw r(port_);
  for (const char* piece :
       {"POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "\r", "\n"}) {
    r.Send(piece);
    std::this_thread::sleep_for(50ms);
  }
  std::string out = r.ReadUntil("port=");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
  EXPECT_NE(out.find("body=0\n"), std::string::npos) << out;
}

TEST_F(HttpServerTest, LoginAnsweringItselfCountsAnError) {
  facts_.Service.HTTPEnabled = facts_.Service.OIDCEnabled = facts_.Service.HasOIDC = true;
  RedirectLogin redirect;
  login_ = &redirect;
  Start();
  auto [rc, out] = Curl({"-i", URL("/app")});
  EXPECT_TRUE(out.starts_with("HTTP/1.1 302")) << out;
  WaitDone(1);
  auto data = stats_.DataForTest();
  L7HttpStatsKey k = Key("GET", "/app");
  k.DeviceID = "UNKNOWN";
  EXPECT_EQ(data[k].Errors, 1u);
  EXPECT_EQ(BackendLog(), "");
}

// A forwarded login: the token's roles reach the rule check and the event, the device keys the
// statistics, and the application's trust score is filled in.
TEST_F(HttpServerTest, LoginForwardsWithTokenRoles) {
  facts_.Service.HTTPEnabled = facts_.Service.OIDCEnabled = facts_.Service.HasOIDC = true;
  opts_.request_level_events = true;
  UserLogin user;
  login_ = &user;
  Start();
  auto [rc, out] = Curl({URL("/app")});
  EXPECT_NE(out.find("GET /app\n"), std::string::npos) << out;
  WaitDone(1);
  {
    std::lock_guard l(policy_.mu);
    EXPECT_EQ(policy_.extra_roles, std::vector<std::string>{"admins"});
  }
  auto ev = auth_.Events();
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_EQ(ev[0].roles.size(), 1u);
  EXPECT_EQ(ev[0].roles[0], (common::NameVersionIDInfo{"admins", 3, "r-1"}));
  EXPECT_EQ(ev[0].app, "web.test.qvn");
  L7HttpStatsKey k = Key("GET", "/app");
  k.DeviceID = "dev-1";
  k.Email = "a@x,b@x";
  EXPECT_EQ(stats_.DataForTest()[k].AuthRequests, 1u);
}

// The value of header `name` in the first answer of the bytes a client read; empty without one.
std::string HeaderOf(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}
// The value of cookie `name` set by an answer.
std::string SetCookieOf(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  const size_t at = head.find("\r\nSet-Cookie: " + name + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 15;
  return head.substr(from, head.find_first_of(";\r", from) - from);
}
std::string QueryOf(const std::string& url, const std::string& key) {
  size_t at = url.find("&" + key + "=");
  if (at == std::string::npos) at = url.find("?" + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return url.substr(from, url.find('&', from) - from);
}

class NoRoles final : public RoleTable {
 public:
  Matches UserDeviceMatches(const UserClaims&, const DeviceClaims&) override { return {}; }
};
class OneService final : public LoginSettingsSource {
 public:
  std::optional<LoginSettings> Settings(const ServiceFacts&) override {
    LoginSettings s;
    s.Client = {"https://login.idp.test/authorize", "https://app.test/cb", "app-1"};
    s.ServiceDomainName = "https://app.test";
    return s;
  }
};

// On a TLS connection of a login-protected service every answer to a request the login handled
// carries HSTS, read from the bytes the client gets: the login's own pages, the backend's answer
// relayed after a login, the refusal after the rule check, and a forward under the strict-host
// setting. A request with an empty Host is judged for the server name the TLS client sent. Plain
// connections get no HSTS.
TEST_F(HttpServerTest, EveryAnswerAfterALoginOverTLSCarriesHSTS) {
  facts_.Service.HTTPEnabled = facts_.Service.OIDCEnabled = facts_.Service.HasOIDC = true;
  facts_.TLS = true;
  facts_.ServerName = "app.test";
  testing::TestKey key;
  testing::FakeFetcher fetcher(testing::KeySet({key.PublicJWK()}));
  TokenRolesCache cache{util::Clock::Real()};
  NoRoles roles;
  OneService settings;
  LoginServices svc{cache, roles, fetcher};
  svc.StrictHost = true;
  OIDCLogin login(svc, settings);
  login_ = &login;
  Start();
  int conns = 0;
  auto ask = [&](const std::string& target, const std::string& host,
                 const std::string& headers = "") {
    test::Raw r(port_);
    r.Send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
           "Connection: close\r\n\r\n");
    std::string out = r.ReadAll();
    WaitDone(++conns);
    return out;
  };
  const std::string hsts = "max-age=31536000";

  const std::string start = ask("/reports", "app.test");
  EXPECT_TRUE(start.starts_with("HTTP/1.1 302")) << start;
  EXPECT_EQ(HeaderOf(start, "Strict-Transport-Security"), hsts) << start;
  const std::string to = HeaderOf(start, "Location");
  const std::string nonce_cookie = SetCookieOf(start, "qvn_nonce");
  ASSERT_FALSE(nonce_cookie.empty()) << start;

  const std::string page = ask("/cb", "");  // empty Host: the TLS server name app.test
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_NE(page.find("X-Qvn-Trust"), std::string::npos) << "the callback page";
  EXPECT_EQ(HeaderOf(page, "Strict-Transport-Security"), hsts);

  const std::string token =
      key.Sign({{"iss", "https://issuer.idp.test"},
                {"aud", "app-1"},
                {"exp", testing::UnixNow(std::chrono::system_clock::now()) + 3600},
                {"email", "ann@example.com"},
                {"nonce", QueryOf(to, "nonce")}});
  const std::string cb =
      ask("/cb", "app.test",
          "Cookie: qvn_nonce=" + nonce_cookie + "\r\nX-Qvn-Trust: id_token=" + token +
              "&state=" + QueryOf(to, "state") + "\r\n");
  EXPECT_TRUE(cb.starts_with("HTTP/1.1 200")) << cb;
  EXPECT_EQ(HeaderOf(cb, "Strict-Transport-Security"), hsts);
  const std::string trust = "Cookie: qvn_trust=" + SetCookieOf(cb, "qvn_trust") + "\r\n";

  const std::string relayed = ask("/reports", "app.test", trust);
  EXPECT_TRUE(relayed.starts_with("HTTP/1.1 200")) << relayed;
  EXPECT_NE(relayed.find("GET /reports\n"), std::string::npos) << "the backend's answer";
  EXPECT_EQ(HeaderOf(relayed, "Strict-Transport-Security"), hsts) << relayed;

  const std::string refused = ask("/admin/x", "app.test", trust);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  EXPECT_NE(refused.find("Unauthorized Request"), std::string::npos);
  EXPECT_EQ(HeaderOf(refused, "Strict-Transport-Security"), hsts);

  const std::string other = ask("/other", "www.app.test");  // strict host: forwarded as is
  EXPECT_NE(other.find("GET /other\n"), std::string::npos) << other;
  EXPECT_EQ(HeaderOf(other, "Strict-Transport-Security"), hsts) << other;

  facts_.TLS = false;
  const std::string plain = ask("/reports", "app.test");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 302")) << plain;
  EXPECT_EQ(HeaderOf(plain, "Strict-Transport-Security"), "") << plain;
  // No server name without TLS: not the callback host, so (strict host) forwarded as it is.
  const std::string plain_cb = ask("/cb", "");
  EXPECT_NE(plain_cb.find("GET /cb\n"), std::string::npos) << plain_cb;
  EXPECT_EQ(HeaderOf(plain_cb, "Strict-Transport-Security"), "") << plain_cb;
}

// The lines operators look for, as a login runs through the server: the relying party with its
// client record, how the callback page and the callback's answer were written, the claims of the
// token (never the token), the token roles' whole record, the end of each served connection, and
// a hand-off that cannot be served.
TEST_F(HttpServerTest, LoginAndServingLines) {
  nk::testing::LogCapture logs;
  ServiceFacts& svc = facts_.Service;
  svc.HTTPEnabled = svc.OIDCEnabled = svc.HasOIDC = true;
  svc.OIDCTrustAuth = "https://login.idp.test/authorize";
  svc.OIDCTrustCB = "https://app.test/cb";
  svc.OIDCClientID = "app-1";
  testing::TestKey key;
  testing::FakeFetcher fetcher(testing::KeySet({key.PublicJWK()}));
  TokenRolesCache cache{util::Clock::Real()};
  NoRoles roles;
  OneService settings;
  LoginServices ls{cache, roles, fetcher};
  OIDCLogin login(ls, settings);
  login_ = &login;
  Start();
  int conns = 0;
  auto ask = [&](const std::string& target, const std::string& headers = "") {
    test::Raw r(port_);
    r.Send("GET " + target + " HTTP/1.1\r\nHost: app.test\r\n" + headers +
           "Connection: close\r\n\r\n");
    std::string out = r.ReadAll();
    WaitDone(++conns);
    return out;
  };
  const std::string start = ask("/reports");
  const std::string to = HeaderOf(start, "Location");
  const std::string nonce_cookie = SetCookieOf(start, "qvn_nonce");
  ask("/cb");
  const auto now = testing::UnixNow(std::chrono::system_clock::now());
  const std::string token = key.Sign({{"iss", "https://issuer.idp.test"},
                                      {"aud", "app-1"},
                                      {"iat", now},
                                      {"exp", now + 3600},
                                      {"jti", "tok-17"},
                                      {"email", "ann@example.com"},
                                      {"groups", {"ops", 7, "dev"}},
                                      {"nonce", QueryOf(to, "nonce")}});
  const std::string cb =
      ask("/cb", "Cookie: qvn_nonce=" + nonce_cookie + "\r\nX-Qvn-Trust: id_token=" + token +
                     "&state=" + QueryOf(to, "state") + "\r\n");
  ASSERT_TRUE(cb.starts_with("HTTP/1.1 200")) << cb;
  ask("/cb", "X-Qvn-Trust: id_token=" + token + "&state=" + QueryOf(to, "state") +
                 "\r\nCookie: qvn_nonce=x\r\n");
  const std::string relayed =
      ask("/reports", "Cookie: qvn_trust=" + SetCookieOf(cb, "qvn_trust") + "\r\n");
  EXPECT_NE(relayed.find("GET /reports\n"), std::string::npos) << relayed;
  login_ = nullptr;  // a hand-off without its login
  ask("/reports");
  const std::string text = logs.Sync();
  EXPECT_EQ(text.find(token), std::string::npos) << "the token itself is never logged";
  const std::string expiry = common::Time::UnixUTC(now + 3600).String();
  const std::vector<std::string> want = {
      "INFO PROXY [cid-1] handling relying party request GET /reports, relying party "
      "{TrustAuth:https://login.idp.test/authorize TrustCB:https://app.test/cb ClientID:app-1}, "
      "service ID=web.test.qvn, conn=0x",
      "INFO PROXY [cid-1] sent the javascript successfully",
      "DEBG tok iat " + common::Time::UnixUTC(now).String(),
      "DEBG tok id tok-17",
      "DEBG tok email ann@example.com",
      "DEBG tok groups is [ops dev]",
      "DEBG tok nonce " + QueryOf(to, "nonce"),
      "INFO PROXY [cid-1] sent location https://app.test to the javascript",
      "INFO PROXY [cid-1] token roles {Audience:app-1 RoleNames:[] RoleIDs:[] RoleVersions:[] "
      "RolesExpire:",
      " TokenExpires:" + expiry + "}",
      "INFO client conn closed, so closing listener, conn=0x",
      "EROR invalid nil arg",
      "WARN PROXY [cid-1] l7http.HandlePolicy nil handler",
  };
  for (const std::string& line : want) EXPECT_NE(text.find(line), std::string::npos) << line;
  // The callback with a nonce cookie not the login's gets 401: no location line for it.
  EXPECT_EQ(logs.Count("to the javascript"), 1) << text;
  // The end of every served connection is logged; every connection is closed, the unserved one
  // too (its line follows the mark the test waited for).
  EXPECT_EQ(logs.Count("INFO client conn closed, so closing listener, conn="), conns - 1);
  EXPECT_TRUE(logs.Wait("closed HTTP connection", conns)) << logs.Text();
}

TEST_F(HttpServerTest, MixedPolicyWithoutLoginGives500) {
  policy_.mixed = true;
  policy_.enforcing = false;
  Start();
  auto [rc, out] = Curl({"-i", URL("/app")});
  EXPECT_TRUE(out.starts_with("HTTP/1.1 500")) << out;
  EXPECT_NE(out.find("failed to create OIDC Handler"), std::string::npos);
}

TEST_F(HttpServerTest, UnavailablePageThenClose) {
  facts_.Service.HasOIDC = true;
  opts_.unavailable_close = 300ms;
  Start(Mode::Unavailable);
  test::Raw r(port_);
  r.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = r.ReadUntil("</html>\n");
  r.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string rest = r.ReadAll();
  EXPECT_FALSE(r.TimedOut()) << "closed after the first page";
  for (const auto& page : {first, rest}) {
    EXPECT_TRUE(page.starts_with("HTTP/1.1 503")) << page.substr(0, 200);
    EXPECT_NE(page.find("Sorvel - Service Unavailable"), std::string::npos);
    EXPECT_NE(page.find("We're sorry, but service is currently unavailable."), std::string::npos);
    EXPECT_EQ(page.find("http:"), std::string::npos);
    EXPECT_EQ(page.find("https:"), std::string::npos);
  }
  WaitDone(1);
}

// A close ends its direction only: the side that sent it gets its answer from the relay's
// websocket, the other side no close message; it stays open until it sends or the second
// direction's wait ends, and then its connection is closed (1006 to it, no code of the peer's).
TEST_F(HttpServerTest, WebsocketRelay) {
  opts_.websocket_second_done = 500ms;
  nk::testing::LogCapture logs;
  Start(Mode::Policy, true);
  {
    SCOPED_TRACE("messages and a close from the backend");
    auto [rc, out] = test::Run({kPython, kSrcDir + "/ws_peers.py", "client",
                                "ws://127.0.0.1:" + std::to_string(port_) + "/echo"});
    EXPECT_EQ(out, "subprotocol chat\ntext 'hello'\nbinary b'\\x00\\x01\\xff'\nclosed None\n");
  }
  {
    SCOPED_TRACE("a close from the client");
    auto [rc, out] = test::Run({kPython, kSrcDir + "/ws_peers.py", "closer",
                                "ws://127.0.0.1:" + std::to_string(port_) + "/echo"});
    EXPECT_EQ(out, "closed 4002\n");
  }
  {
    SCOPED_TRACE("the backend refuses the upgrade");
    auto [rc, out] = test::Run({kPython, kSrcDir + "/ws_peers.py", "client",
                                "ws://127.0.0.1:" + std::to_string(port_) + "/missing"});
    EXPECT_EQ(out, "status 404\n");
  }
  WaitDone(3);
  std::string log = BackendLog();
  for (int i = 0; i < 50 && std::count(log.begin(), log.end(), '\n') < 2; i++) {
    std::this_thread::sleep_for(100ms);
    log = BackendLog();
  }
  EXPECT_EQ(log, "closed 4001\nclosed 1006\n");
  EXPECT_EQ(logs.Count("websocket PROXY second done timed out"), 2) << logs.Text();
  auto data = stats_.DataForTest();
  EXPECT_EQ(data[Key("GET", "/missing")].ResponseBytes, 15u);
  EXPECT_EQ(data[Key("GET", "/echo")].Responses, 0u);
}

// A message that comes for a side already gone (the client's connection ended) is not begun
// there: "next writer: %v" ends its direction, and the relay ends.
TEST_F(HttpServerTest, WebsocketMessageForAGoneSide) {
  nk::testing::LogCapture logs;
  asio::io_context bio;
  tcp::acceptor backend(bio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread server([&] {
    tcp::socket s(bio);
    backend.accept(s);
    boost::beast::websocket::stream<tcp::socket> ws(std::move(s));
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    // Once the client's side has ended, a message for it.
    logs.Wait("next reader: ");
    ws.write(asio::buffer(std::string("late")), ec);
    boost::beast::flat_buffer b;
    ws.read(b, ec);  // until the relay closes the connection
  });
  StartProxy(backend.local_endpoint().port());
  {
    test::Raw client(port_);
    client.Send(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_TRUE(client.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 101")) << logs.Text();
  }
  WaitDone(1);
  server.join();
  EXPECT_TRUE(logs.Wait("EROR next writer: ")) << logs.Text();
  EXPECT_TRUE(logs.Wait("PROXY closed frontend and backend: written=0"));
}

// Messages cut into frames with control frames between them cross whole and unchanged both ways;
// the client's close is answered by the relay's side and reaches the backend as the end of its
// connection.
TEST_F(HttpServerTest, WebsocketFragmentsAndControlFrames) {
  opts_.websocket_second_done = 500ms;
  Start(Mode::Policy, true);
  auto [rc, out] = test::Run({kPython, kSrcDir + "/ws_peers.py", "exchange",
                              "ws://127.0.0.1:" + std::to_string(port_) + "/echo"});
  EXPECT_EQ(out, "text 'abcdefghi'\nbinary 614400 True\npong\ntext 'one-two-three'\nclosed 4003\n");
  WaitDone(1);
  for (int i = 0; i < 50 && BackendLog().empty(); i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(BackendLog(), "closed 1006\n");
}

// Clients that each leave a long message unfinished hold a few frames' worth of the proxy's
// memory, not their messages: the payload reaches the backend as it comes.
TEST_F(HttpServerTest, WebsocketsHoldingLongMessagesHoldLittleMemory) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  constexpr int kClients = 40;
  constexpr uint64_t kMessage = 15 << 20;
  const std::string payload(kMessage - 1, '\0');  // one byte short of the message
  Start(Mode::Policy, true, {"sink", std::to_string(kMessage - (64 << 10))});
  const uint64_t rss0 = testproc::ResidentBytes();
  // A binary message in one frame of kMessage bytes, masked with the zero key.
  std::string head{'\x82', '\x7f'};
  head[1] = static_cast<char>(0xff);
  for (int shift = 56; shift >= 0; shift -= 8)
    head += static_cast<char>((kMessage >> shift) & 0xff);
  head += std::string(4, '\0');
  std::vector<std::unique_ptr<test::Raw>> clients;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(std::make_unique<test::Raw>(port_));
    test::Raw& r = *clients.back();
    r.Send(
        "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string answer = r.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
    r.Send(head);
    r.Send(payload);
  }
  // Every backend connection has its message but the last byte.
  auto held = [&] {
    std::string log = BackendLog();
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  };
  for (int i = 0; i < 600 && held() < kClients; i++) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(held(), kClients);
  const uint64_t rss = testproc::ResidentBytes();
  std::printf("rss %.1f MiB -> %.1f MiB with %d messages held\n", double(rss0) / (1 << 20),
              double(rss) / (1 << 20), kClients);
  EXPECT_LT(rss, rss0 + kClients * (512 << 10));
}

// An idle websocket holds no message buffer: a direction waiting for its next message keeps a
// few KiB, and the buffer of a long message goes when the message ends.
TEST_F(HttpServerTest, IdleWebsocketsHoldLittleMemory) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  constexpr int kClients = 40;
  Start(Mode::Policy, true);
  rusage::ReleaseFreeMemory();
  const uint64_t heap0 = rusage::HeapBytes();
  // A masked text frame (zero key) of `text`, shorter than 126 bytes.
  auto frame = [](const std::string& text) {
    return std::string{'\x81', static_cast<char>(0x80 | text.size())} + std::string(4, '\0') + text;
  };
  std::vector<std::unique_ptr<test::Raw>> clients;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(std::make_unique<test::Raw>(port_));
    test::Raw& r = *clients.back();
    r.Send(
        "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string answer = r.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
    // One long message each way first (it is echoed), then a short one.
    const std::string big(5 << 10, 'x');
    const std::string head{'\x81', static_cast<char>(0xfe), static_cast<char>(big.size() >> 8),
                           static_cast<char>(big.size() & 0xff)};
    r.Send(head + std::string(4, '\0') + big);
    r.Send(frame("hi-" + std::to_string(i)));
    const std::string echo = r.ReadUntil("hi-" + std::to_string(i));
    ASSERT_TRUE(echo.ends_with("hi-" + std::to_string(i))) << echo.size();
  }
  const uint64_t heap = rusage::HeapBytes();
  const double per = (double(heap) - double(heap0)) / kClients;
  std::printf("heap +%.1f KiB per idle websocket\n", per / 1024);
  EXPECT_LT(per, 96 << 10);
}

// A raw backend that records what it gets: a chunked body is passed on with the chunks as they
// came and one last-chunk, in both directions, so the next message on a kept-alive connection
// starts where it should; a length given as a list reaches the client as one value.
TEST_F(HttpServerTest, BodiesArePassedOnAsFramedByTheirSender) {
  opts_.address_transparency = true;  // the backend gets the request as sent
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nr1";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nr2";
  struct Case {
    const char* name;
    std::string request;              // what the client sends
    test::RawBackend::Script script;  // what the backend waits for and answers
    std::string at_backend;           // all the backend receives
    std::string at_client;            // all the client receives
  };
  const std::string chunked_post =
      "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string get_a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get_b = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_ok = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"chunked request",
       chunked_post + "5\r\nhello\r\n0\r\n\r\n" + get_b,
       {{"0\r\n\r\n", first}, {"\r\n\r\n", ok}},
       chunked_post + "5\r\nhello\r\n0\r\n\r\n" + get_b,
       first + ok},
      {"chunked request of several chunks, merged, an extension dropped",
       chunked_post + "3;x=1\r\none\r\n3\r\ntwo\r\n0\r\n\r\n" + get_b,
       {{"0\r\n\r\n", first}, {"\r\n\r\n", ok}},
       // Chunks received in one read go on as one.
       chunked_post + "6\r\nonetwo\r\n0\r\n\r\n" + get_b,
       first + ok},
      {"empty chunked request",
       chunked_post + "0\r\n\r\n" + get_b,
       {{"0\r\n\r\n", first}, {"\r\n\r\n", ok}},
       chunked_post + "0\r\n\r\n" + get_b,
       first + ok},
      {"chunked response",
       get_a + get_b,
       {{"\r\n\r\n", chunked_ok + "5\r\nhello\r\n0\r\n\r\n"}, {"\r\n\r\n", ok}},
       get_a + get_b,
       chunked_ok + "5\r\nhello\r\n0\r\n\r\n" + ok},
      {"empty chunked response",
       get_a + get_b,
       {{"\r\n\r\n", chunked_ok + "0\r\n\r\n"}, {"\r\n\r\n", ok}},
       get_a + get_b,
       chunked_ok + "0\r\n\r\n" + ok},
      {"chunked answer to HEAD",
       "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n" + get_b,
       {{"\r\n\r\n", chunked_ok}, {"\r\n\r\n", ok}},
       "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n" + get_b,
       chunked_ok + ok},
      // A client would read these bodies until the connection closes.
      {"a coding and a length",
       get_a + get_b,
       {{"\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"},
        {"\r\n\r\n", ok}},
       get_a,
       "HTTP/1.1 503"},
      {"chunked and a length",
       get_a + get_b,
       {{"\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n"},
        {"\r\n\r\n", ok}},
       get_a,
       "HTTP/1.1 503"},
      {"a length as a list",
       get_a + get_b,
       {{"\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello"}, {"\r\n\r\n", ok}},
       get_a + get_b,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + ok},
  };
  std::vector<std::unique_ptr<test::RawBackend>> backends;
  for (const auto& c : cases) backends.push_back(std::make_unique<test::RawBackend>(c.script));
  // One proxy side for every case: each case's connection goes to its own backend.
  std::atomic<size_t> next{0};
  backend_for_ = [&] { return backends[next++]->Port(); };
  StartProxy(0);
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    test::Raw r(port_);
    r.Send(c.request);
    if (c.at_client == "HTTP/1.1 503") {
      // Refused: the relay-error answer alone, and the connection ended.
      std::string out = r.ReadAll();
      EXPECT_FALSE(r.TimedOut()) << "the connection is ended";
      EXPECT_TRUE(out.starts_with(c.at_client)) << out;
      EXPECT_EQ(out.find("hello"), std::string::npos) << out;
      EXPECT_EQ(out.find("HTTP/1.1", 5), std::string::npos) << "one answer only: " << out;
      EXPECT_EQ(backends[i]->Received(), c.at_backend);
      continue;
    }
    std::string out = r.ReadUntil("\r\n\r\nr2");
    std::this_thread::sleep_for(100ms);  // anything that would follow has come by now
    EXPECT_EQ(out, c.at_client);
    EXPECT_EQ(backends[i]->Received(), c.at_backend);
  }
}

// A header of more fields than the limit is refused before the parser stores them (each stored
// field costs far more than its bytes): 431 to a client, the relay-error answer when a backend
// sends it. A header at the limit is passed on whole, and a flood of 262,000 empty fields (just
// under the byte limit) leaves the loop serving a second client.
TEST_F(HttpServerTest, HeadersOfTooManyFieldsAreRefused) {
  opts_.address_transparency = true;
  auto count = [](const std::string& s, const std::string& needle) {
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 2)) n++;
    return n;
  };
  auto lines = [](const char* line, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += line;
    return out;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  test::RawBackend backend({{"\r\n\r\n", ok}});
  // Content-Length and the b fields: kFieldLimit fields in all, or one more.
  test::RawBackend at_limit(
      {{"\r\n\r\n", "HTTP/1.1 200 OK\r\n" + lines("b:\r\n", l7http::kFieldLimit - 1) +
                        "Content-Length: 2\r\n\r\nok"}});
  test::RawBackend over_limit(
      {{"\r\n\r\n", "HTTP/1.1 200 OK\r\n" + lines("b:\r\n", l7http::kFieldLimit) +
                        "Content-Length: 2\r\n\r\nok"}});
  std::mutex ports_mu;
  std::vector<uint16_t> ports;
  backend_for_ = [&] {
    std::lock_guard l(ports_mu);
    uint16_t p = ports.front();
    ports.erase(ports.begin());
    return p;
  };
  StartProxy(0);
  // Host and Connection and the a fields.
  const std::string get = "GET /fields HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct Case {
    const char* name;
    std::string request;
    test::RawBackend* first;  // the backend of the case's request
    const char* status;       // the client's answer
    size_t a_at_backend;      // a fields the backend got
    size_t b_at_client;       // b fields the client got
  };
  const std::vector<Case> cases = {
      {"a request at the limit", get + lines("a:\r\n", l7http::kFieldLimit - 2) + "\r\n", &backend,
       "HTTP/1.1 200 OK\r\n", l7http::kFieldLimit - 2, 0},
      {"a request over it", get + lines("a:\r\n", l7http::kFieldLimit - 1) + "\r\n", &backend,
       "HTTP/1.1 431 ", 0, 0},
      {"a response at the limit", get + "\r\n", &at_limit, "HTTP/1.1 200 OK\r\n", 0,
       l7http::kFieldLimit - 1},
      {"a response over it", get + "\r\n", &over_limit, "HTTP/1.1 503 ", 0, 0},
      {"a request of 262,000 fields", get + lines("a:\r\n", 262000) + "\r\n", &backend, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t a_before = count(backend.Received(), "\r\na: \r\n");
    {
      std::lock_guard l(ports_mu);
      ports = {c.first->Port(), backend.Port()};
    }
    test::Raw r(port_);
    r.Send(c.request);
    test::Raw second(port_);
    second.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(second.ReadUntil("\r\n\r\nok"), ok);
    std::string out = r.ReadAll();
    EXPECT_FALSE(r.TimedOut()) << "the connection is ended";
    // Refused while the client still sends, the connection may be reset before the answer is read.
    if (*c.status == 0) {
      EXPECT_TRUE(out.empty() || out.starts_with("HTTP/1.1 431 ")) << out.substr(0, 100);
    } else {
      EXPECT_TRUE(out.starts_with(c.status)) << out.substr(0, 100);
    }
    EXPECT_EQ(count(out, "\r\nb: \r\n"), c.b_at_client);
    EXPECT_EQ(count(backend.Received(), "\r\na: \r\n") - a_before, c.a_at_backend);
  }
}

// The probe server: allowed paths with the user agent anywhere in User-Agent (any case) are
// relayed; the first refusal ends the serving under an enforcing policy, not under a permissive
// one.
TEST_F(HttpServerTest, PathServer) {
  nk::testing::LogCapture logs;
  Start(Mode::Paths);
  struct Case {
    const char* name;
    bool permissive;
    std::vector<std::string> requests;  // paths, with "!" in front for a wrong user agent
    std::string refused;
    int forwarded;
    std::string statuses;
  };
  const std::vector<Case> cases = {
      {"probe", false, {"/healthz", "/ready"}, "", 2, "200200"},
      {"enforcing refusal", false, {"/other", "/healthz"}, "/other", 0, "401"},
      {"wrong agent", false, {"!/healthz"}, "/healthz", 0, "401"},
      {"permissive", true, {"/other", "/healthz", "/nope"}, "/nope", 1, "401200401"},
      {"query ignored, slash not", true, {"/healthz?x=1", "/healthz/"}, "/healthz/", 1, "200401"},
  };
  int done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth_.permissive = c.permissive;
    std::string bytes;
    for (const auto& r : c.requests) {
      bool bad = r.front() == '!';
      bytes += "GET " + (bad ? r.substr(1) : r) +
               " HTTP/1.1\r\nHost: x\r\nUser-Agent: " + (bad ? "curl" : "my-PROBE/2") +
               (&r == &c.requests.back() ? "\r\nConnection: close" : "") + "\r\n\r\n";
    }
    const size_t mark = logs.Sync().size();
    test::Raw raw(port_);
    raw.Send(bytes);
    std::string out = raw.ReadAll(), statuses;
    for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos;
         at = out.find("HTTP/1.1 ", at + 1)) {
      statuses += out.substr(at + 9, 3);
    }
    EXPECT_EQ(statuses, c.statuses) << out;
    WaitDone(++done);
    // The end of serving; the event queues' ends only when something still waited for events.
    const std::string lines = logs.Sync().substr(mark);
    EXPECT_NE(lines.find("INFO client conn closed, so closing listener, conn=0x"),
              std::string::npos)
        << lines;
    const bool shutDown = !c.permissive && !c.refused.empty();
    for (const char* end : {"INFO auth closed\n", "INFO unauth closed\n", "INFO events done\n"})
      EXPECT_EQ(lines.find(end) != std::string::npos, !shutDown) << end << lines;
    std::lock_guard l(mu_);
    EXPECT_EQ(paths_results_.back().refused_path, c.refused);
    EXPECT_EQ(paths_results_.back().forwarded, c.forwarded);
  }
}

}  // namespace
}  // namespace nk::l7http
