// What a client writes into a request's text, through the real policy evaluation and HTTP route in
// network namespaces (as the server path's tests assemble them): control characters in the path,
// the method and the host reach the log escaped, one line per request, and an absolute-form
// target's authority is held to what a host can be under an enforcing policy.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "common/service/service.h"
#include "nodekeep/rolesservices.h"
#include "proxy/entry.h"
#include "proxy/httproute.h"
#include "proxy/serverstore.h"
#include "safe/container.h"
#include "testing/certs/testca.h"
#include "testing/l7http/doubles.h"
#include "testing/netns/netns.h"
#include "testing/netns/rig.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/proxy/hostfacts.h"
#include "tests/proxy/pki.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTextService = "10.77.2.1";
constexpr const char* kTextClientIP = "10.77.1.2";

class TextAttachments : public AttachPolicyMapInfo {
 public:
  PolicyList Policies(const std::string& sid) const override {
    std::lock_guard lk(mu);
    auto it = m.find(sid);
    return it == m.end() ? PolicyList{} : it->second;
  }
  void Set(const std::string& sid, const std::string& pid, bool enforcing) {
    std::lock_guard lk(mu);
    m[sid] = {{pid}, {1}, {enforcing}};
  }
  mutable std::mutex mu;
  std::map<std::string, PolicyList> m;
};

class NoServices : public ServiceInfoer {
 public:
  std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string&) override { return {}; }
};

// The backend on 10.77.2.1:80: answers every request "ok" and keeps every byte it received.
class TextBackend {
 public:
  explicit TextBackend(const testnet::NetNs& ns) {
    fd_ = testnet::ListenIn(ns, kTextService, 80);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~TextBackend() {
    thread_.request_stop();
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string Raw() {
    std::lock_guard lk(mu_);
    return raw_;
  }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        std::string got;
        char b[4096];
        for (ssize_t n; (n = ::recv(c, b, sizeof b, 0)) > 0;) {
          got.append(b, size_t(n));
          {
            std::lock_guard lk(mu_);
            raw_.append(b, size_t(n));
          }
          for (size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
            got.erase(0, end + 4);
            const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            ::send(c, resp, sizeof resp - 1, MSG_NOSIGNAL);
          }
        }
        ::close(c);
      });
    }
  }
  int fd_ = -1;
  std::mutex mu_;
  std::string raw_;
  std::vector<std::jthread> conns_;
  std::jthread thread_;
};

class HTTPRouteTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testnet::SkipReason().empty() || !nk::testing::HaveOpenSSL()) return;
    rig_ = new testnet::Rig;
    const testnet::ClientHost ch = testnet::ClientAndHost(*rig_, {kTextClientIP}, {kTextService});
    client_ = ch.client;
    host_ = ch.host;
    if (host_) {
      rig_->Redirect(*host_, kTextService, 80);
      rig_->ProxyZoneRules(*host_);
      rig_->Iptables(*host_, std::string("-t raw -A OUTPUT -p tcp -s ") + kTextService +
                                 " --sport 80 -j CT --zone 1");
    }
    setupError_ = rig_->Error();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    client_ = host_ = nullptr;
  }

  // The service s1 on 10.77.2.1:80 under "p3", which lets the role "web" read "/open*" alone;
  // the client "good" holds that role. The proxy runs the real policy evaluation and HTTP route.
  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
    ASSERT_EQ(setupError_, "");
    ServerStoreEnv env;
    env.conns = conns_;
    store_ = qvnServerConfigMap::New(env);
    common::CACertInfo info{ca_.CertPEM(), "cluster"};
    ApplyServerCACert({store_, policies_, proxied_}, &info);
    auto id = testing::Client(ca_, "good", {"3.web"});
    dir_.Write("good.pem", id.cert);
    dir_.Write("good.key", id.key);
    auto r = keypair::Server("svc", {"s1"}, {common::kWorkloadServerName});
    nodekeep::UserProxyCertInfo m;
    m.IP = {std::string(kTextService) + ":80"};
    m.Cert = ca_.Sign(r.csr).cert;
    m.Priv = r.key;
    m.ServiceID = "s1";
    m.ServiceName = "s1-svc";
    m.ContainerID = "c1";
    auto rec = std::make_shared<common::ContainerEventsInfo>();
    rec->ContainerID = "c1";
    m.Container = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, rec);
    ASSERT_FALSE(store_->AddCertInfo(&m));
    common::SecurityPoliciesInfo p{.PolicyID = "p3",
                                   .PolicySpec = R"({"metadata":{"name":"p3"},"spec":{
                                     "options":{"l7_protocol":"http"},"access":[
                                     {"roles":["web"],"rules":{"l7_access":[
                                       {"resources":["/open*"],"actions":["READ"]}]}}]}})",
                                   .PolicyVersion = 1};
    policies_->InsertPolicyInfo(&p);
    ap_->Set("s1", "p3", true);

    ProxySettings s;
    s.threads = 2;
    s.firstByte = 5s;
    s.recheck = 100ms;
    s.addressTransparency = false;
    ProxyServices v;
    v.helpers.serverCerts = store_;
    v.helpers.policies = policies_;
    v.helpers.conns = conns_;
    v.helpers.proxied = proxied_;
    v.helpers.dstTrack = std::make_shared<ct::DstTrack>(45s, nullptr, util::Clock::Real());
    v.helpers.ap = ap_;
    v.helpers.svcInfoer = std::make_shared<NoServices>();
    v.helpers.fails = std::make_shared<failCache>();
    v.clients = testing::StoreWithFactsOf(*host_);
    auto q = util::MakeChan<SecEventPtr>(1024);
    auto access = std::make_shared<AccessEvents>(AccessEventSettings{.keyLimiting = false},
                                                 util::Clock::Real());
    v.authz = std::make_shared<PolicyEvaluation>(q, access);
    v.l7 = std::make_shared<HTTPRoute>(
        HTTPRoute::Deps{q,
                        access,
                        std::make_shared<nk::testing::NoLogin>(),
                        std::make_shared<l7http::L7HttpStatsMap>(util::Clock::Real().Now()),
                        {}});
    v.limiter = std::make_shared<ct::RateLimiter>(0, 100ms, 2s, util::Clock::Real());
    proxy_ = host_->Call([&] {
      auto px = std::make_unique<Proxy>(s, v);
      EXPECT_FALSE(px->Listen());
      px->Start();
      return px;
    });
  }
  void TearDown() override { proxy_.reset(); }

  // A TLS client holding the role "web" sends `bytes` to the service; every byte it reads until
  // the connection ends (at most 10 s).
  std::string Exchange(const std::string& bytes) {
    const std::string cert = dir_.Path() + "/good.pem", key = dir_.Path() + "/good.key";
    return client_->Call([&] {
      std::string out;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(80);
      inet_pton(AF_INET, kTextService, &a.sin_addr);
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
      SSL* ssl = SSL_new(ctx);
      SSL_set_tlsext_host_name(ssl, common::kWorkloadServerName);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) &&
          SSL_connect(ssl) == 1 && SSL_write(ssl, bytes.data(), int(bytes.size())) > 0) {
        char b[16384];
        for (int n; (n = SSL_read(ssl, b, sizeof b)) > 0;) out.append(b, size_t(n));
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
      return out;
    });
  }

  static inline testnet::Rig* rig_ = nullptr;
  static inline testnet::NetNs *client_ = nullptr, *host_ = nullptr;
  static inline std::string setupError_;
  nk::testing::TestCA ca_;
  nk::testing::TempDir dir_;
  std::shared_ptr<ConnRegistry> conns_ = std::make_shared<ConnRegistry>();
  std::shared_ptr<DecodedPolicyMap> policies_ = std::make_shared<DecodedPolicyMap>();
  std::shared_ptr<QVNProxiedState> proxied_ = std::make_shared<QVNProxiedState>();
  std::shared_ptr<qvnServerConfigMap> store_;
  std::shared_ptr<TextAttachments> ap_ = std::make_shared<TextAttachments>();
  std::unique_ptr<Proxy> proxy_;
};

// The lines of `text` that hold `part`.
int LinesHolding(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// Every line as the log writes it: a level tag first. A line forged by a client's line break
// starts with what the client wrote instead.
std::string LinesWithoutTag(const std::string& text) {
  static const std::vector<std::string> kTags = {"FNST ", "FINE ", "DEBG ", "TRAC ",
                                                 "INFO ", "WARN ", "EROR ", "CRIT "};
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    bool tagged = false;
    for (const auto& t : kTags) tagged = tagged || line.starts_with(t);
    if (!tagged) out += line + "\n";
  }
  return out;
}

// CR, LF, ESC and NUL in the path, the method and the host: each request leaves exactly one line
// that names it, with the control character escaped, and no line of its own making.
TEST_F(HTTPRouteTextTest, ControlCharactersInARequestAreLoggedEscaped) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    std::string line;  // the one line the request leaves
  };
  const std::string forged = "%5B2026/12/18%2009:00:00%20UTC%5D%20%5BCRIT%5D%20forged";
  auto get = [](const std::string& target, const std::string& method = "GET",
                const std::string& host = "s1") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  };
  const std::vector<Case> cases = {
      // Decoded for the refusal line, which must not break there.
      {"path LF", get("/admin%0A" + forged), "401",
       "request GET /admin\\x0a[2026/12/18 09:00:00 UTC] [CRIT] forged unauthorized."},
      {"path CR", get("/admin%0D" + forged), "401",
       "request GET /admin\\x0d[2026/12/18 09:00:00 UTC] [CRIT] forged unauthorized."},
      {"path CR LF", get("/admin%0D%0A" + forged), "401",
       "request GET /admin\\x0d\\x0a[2026/12/18 09:00:00 UTC] [CRIT] forged unauthorized."},
      {"path ESC", get("/admin%1B%5B2J" + forged), "401",
       "request GET /admin\\x1b[2J[2026/12/18 09:00:00 UTC] [CRIT] forged unauthorized."},
      // An escaped NUL may end the path for a backend: refused before the rules, as written.
      {"path NUL", get("/admin%00" + forged), "400",
       "request GET /admin%00" + forged + " refused: its path may be read as other segments"},
      // The parser refuses raw control characters in the request line and the fields.
      {"method CR", get("/open", "GE\rT"), "400", "HTTP request refused: bad method"},
      {"method LF", get("/open", "GE\nT"), "400", "HTTP request refused: bad method"},
      {"method ESC", get("/open", "GE\x1bT"), "400", "HTTP request refused: bad method"},
      {"method NUL", get("/open", std::string("GE\0T", 4)), "400",
       "HTTP request refused: bad method"},
      {"host CR", get("/open", "GET", "s1\r" + forged), "400",
       "HTTP request refused: bad line ending"},
      {"host LF", get("/open", "GET", "s1\n" + forged), "400", "HTTP request refused: bad value"},
      {"host ESC", get("/open", "GET", "s1\x1b" + forged), "400",
       "HTTP request refused: bad value"},
      {"host NUL", get("/open", "GET", "s1" + std::string(1, '\0') + forged), "400",
       "HTTP request refused: bad value"},
  };
  TextBackend backend(*host_);
  ASSERT_TRUE(backend.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nk::testing::LogCapture logs;
    const std::string got = Exchange(c.request);
    EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status)) << got.substr(0, 100);
    // The connection's last line is written once the client has gone.
    EXPECT_TRUE(logs.Wait("handle policy returning"));
    const std::string text = logs.Sync();
    EXPECT_EQ(LinesHolding(text, c.line), 1) << text;
    EXPECT_EQ(LinesWithoutTag(text), "") << text;
    EXPECT_EQ(text.find_first_of(std::string("\r\x1b\0", 3)), std::string::npos) << text;
  }
}

// An absolute-form target's authority: under an enforcing policy one that no host could be
// (user information, escapes, a backslash a backend may read as a path, no host at all, a port
// that is not a number) is refused with 400 and reaches no backend; under a permissive policy
// every one is judged and passed on as before.
TEST_F(HTTPRouteTextTest, AnAbsoluteFormAuthorityMustNameAHost) {
  struct Case {
    std::string target;
    bool host;  // the authority names a host
  };
  const std::vector<Case> cases = {
      {"http://s1/open", true},
      {"http://s1:80/open", true},
      {"http://s1:/open", true},
      {"http://S1.web-svc_2.example~x:8080/open?q=1", true},
      {"http://10.77.2.1/open", true},
      {"http://[::1]:80/open", true},
      {"https://[fe80::1]/open", true},
      {"http://s1?x", true},
      {"HTTP://s1/open", true},
      {"http://s1\\admin\\secret", false},  // judged as the root, read as a path elsewhere
      {"http://s1\\admin/open", false},
      {"http://admin@s1/open", false},
      {"http://s1%2Fadmin/open", false},
      {"http://s1%0A[CRIT]/open", false},
      {"http:///open", false},
      {"http://:80/open", false},
      {"http://s1:8o/open", false},
      {"http://s1:80:80/open", false},
      {"http://s1!$&'()*+,;=/open", false},
      {"http://[::1/open", false},
      {"http://[s1]/open", false},
      {"http://s1]/open", false},
      {"ht/tp://s1/open", false},  // a scheme holds no "/"
      {"1http://s1/open", false},
  };
  for (const bool enforcing : {true, false}) {
    ap_->Set("s1", "p3", enforcing);
    for (const auto& c : cases) {
      SCOPED_TRACE((enforcing ? "enforcing " : "permissive ") + c.target);
      TextBackend backend(*host_);
      ASSERT_TRUE(backend.ok());
      nk::testing::LogCapture logs;
      const std::string got =
          Exchange("GET " + c.target + " HTTP/1.1\r\nHost: s1\r\nConnection: close\r\n\r\n");
      const bool refused = enforcing && !c.host;
      // "/" is not "/open*": the client's role may not read it.
      const bool root = c.target.find("/open") == std::string::npos;
      const char* status = refused ? "400" : (root && enforcing) ? "401" : "200";
      EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + status)) << got.substr(0, 100);
      EXPECT_TRUE(logs.Wait("handle policy returning"));
      const std::string sent = backend.Raw();
      if (refused || (root && enforcing)) {
        EXPECT_EQ(sent, "");
      } else {
        EXPECT_TRUE(sent.starts_with(
            "GET " + c.target.substr(0, c.target.find_first_of("/?", c.target.find("://") + 3))))
            << sent;
      }
      EXPECT_EQ(LinesHolding(logs.Sync(), "refused: its target's authority names no host"),
                refused ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace nk::proxy
