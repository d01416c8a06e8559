// Kafka through the proxy's server path in network namespaces: kcat in a client namespace, with a
// client certificate, speaks TLS to the broker address 10.77.2.1:9092 in a server host namespace,
// where the interception rule redirects it to the proxy and the fake broker of
// testing/kafka_broker listens on that address. The service's policy is the real one (roles from
// the certificate, the rule sets of its Kafka access list) and so are the access events.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "proxy/entry.h"
#include "proxy/kafka.h"
#include "proxy/serverstore.h"
#include "testing/certs/testca.h"
#include "testing/netns/netns.h"
#include "testing/netns/rig.h"
#include "tests/proxy/pki.h"

extern char** environ;

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBroker = "10.77.2.1";
constexpr const char* kBrokerAddr = "10.77.2.1:9092";

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0;
}

class KafkaAttachments : public AttachPolicyMapInfo {
 public:
  PolicyList Policies(const std::string& sid) const override {
    return sid == "s1" ? PolicyList{{"p1"}, {1}, {enforcing}} : PolicyList{};
  }
  bool enforcing = true;
};

class NoSpecs : public ServiceInfoer {
 public:
  std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string&) override { return {}; }
};

// The fake broker on 10.77.2.1:9092 inside the server host, serving until the test ends it.
class FakeBroker {
 public:
  FakeBroker(const testnet::NetNs& host, const std::string& dir) {
    const char* src = std::getenv("NK_SOURCE_DIR");
    const std::string script =
        (fs::path(src ? src : ".") / "testing/kafka_broker/fake_broker.py").string();
    portFile_ = dir + "/port";
    std::vector<std::string> argv = {"ip",      "netns",     "exec",         host.Name(),
                                     "python3", script,      dir + "/frames", "--listen",
                                     kBrokerAddr, "--serve", "2",            "--port-file",
                                     portFile_,  "--"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "ip", nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~FakeBroker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (at most 10 s) until the broker listens.
  bool Ready() const {
    for (int i = 0; i < 1000 && pid_ > 0; i++) {
      if (fs::exists(portFile_)) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string portFile_;
};

class KafkaRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testnet::SkipReason().empty() || !nk::testing::HaveOpenSSL() || !Have("kcat") ||
        !Have("python3"))
      return;
    rig_ = new testnet::Rig;
    const testnet::ClientHost ch = testnet::ClientAndHost(*rig_, {"10.77.1.2"}, {kBroker});
    client_ = ch.client;
    host_ = ch.host;
    if (host_) rig_->Redirect(*host_, kBroker, 9092);
    setupError = rig_->Error();
    if (!host_) return;
    // One broker for the suite: the interpreter takes seconds to start on a loaded machine.
    brokerDir_ = new nk::testing::TempDir;
    broker_ = new FakeBroker(*host_, brokerDir_->Path());
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete brokerDir_;
    broker_ = nullptr;
    brokerDir_ = nullptr;
    delete rig_;
    rig_ = nullptr;
    client_ = host_ = nullptr;
  }

  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
    if (!Have("kcat") || !Have("python3")) GTEST_SKIP() << "kcat or python3 not installed";
    ASSERT_EQ(setupError, "");
    caFile = dir.Write("ca.pem", ca.CertPEM());
    ServerStoreEnv env;
    env.conns = conns;
    store = qvnServerConfigMap::New(env);
    common::CACertInfo info{ca.CertPEM(), "cluster"};
    ApplyServerCACert({store, policies, proxied}, &info);
    auto id = testing::Client(ca, "good", {"3.web"});
    dir.Write("good.pem", id.cert);
    dir.Write("good.key", id.key);

    auto r = keypair::Server("svc", {"s1"}, {common::kWorkloadServerName});
    nodekeep::UserProxyCertInfo m;
    m.IP = {kBrokerAddr};
    m.Cert = ca.Sign(r.csr).cert;
    m.Priv = r.key;
    m.ServiceID = "s1";
    m.ServiceName = "s1-svc";
    m.ContainerID = "c1";
    auto rec = std::make_shared<common::ContainerEventsInfo>();
    rec->ContainerID = "c1";
    m.Container = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, rec);
    ASSERT_FALSE(store->AddCertInfo(&m));
    // The role "web" may use the topics named "allowed*"; nothing else.
    common::SecurityPoliciesInfo p{.PolicyID = "p1",
                                   .PolicySpec = R"({"metadata":{"name":"kp"},"spec":{
      "options":{"l7_protocol":"kafka"},
      "access":[{"roles":["web"],"rules":{"l7_access":[
        {"resources":["allowed*"],"actions":["*"]}]}}]}})",
                                   .PolicyVersion = 1};
    policies->InsertPolicyInfo(&p);
  }
  void TearDown() override { proxy.reset(); }

  void StartProxy() {
    ProxySettings s;
    s.threads = 2;
    s.addressTransparency = false;
    ProxyServices v;
    v.helpers.serverCerts = store;
    v.helpers.policies = policies;
    v.helpers.conns = conns;
    v.helpers.proxied = proxied;
    v.helpers.dstTrack = std::make_shared<ct::DstTrack>(45s, nullptr);
    v.helpers.ap = ap;
    v.helpers.fails = std::make_shared<failCache>();
    v.helpers.svcInfoer = std::make_shared<NoSpecs>();
    v.isLocal = [](const std::string& ip) { return ip.starts_with("10.77.2."); };
    auto access = std::make_shared<AccessEvents>();
    v.authz = std::make_shared<PolicyEvaluation>(events, access);
    v.l7 = std::make_shared<L7Inspection>(KafkaSettings{events, access, false, nullptr});
    proxy = host_->Call([&] {
      auto p = std::make_unique<Proxy>(s, v);
      EXPECT_FALSE(p->Listen());
      p->Start();
      return p;
    });
  }

  // kcat in the client namespace with the client certificate; its output and status.
  nk::testing::Output Kcat(const std::string& args, const std::string& input = "") {
    const std::string kcat =
        "kcat -b " + std::string(kBrokerAddr) +
        " -X security.protocol=ssl -X ssl.ca.location=" + caFile +
        " -X ssl.certificate.location=" + dir.Path() + "/good.pem -X ssl.key.location=" +
        dir.Path() + "/good.key -X ssl.endpoint.identification.algorithm=none" +
        " -X api.version.request=false -X broker.version.fallback=0.10.0.0 " + args;
    const std::string cmd =
        input.empty() ? kcat : "printf '" + input + "' | " + kcat;
    return nk::testing::RunCommand(
        {"ip", "netns", "exec", client_->Name(), "timeout", "20", "sh", "-c", cmd + " 2>&1"});
  }

  // The access events queued so far.
  std::vector<SecEventPtr> Events() {
    std::vector<SecEventPtr> out;
    while (auto e = events->try_recv()) out.push_back(*e);
    return out;
  }

  // The Produce frames the broker received, in order.
  static std::vector<std::string> ProduceFrames() {
    std::vector<std::string> out;
    for (const auto& f : fs::directory_iterator(brokerDir_->Path() + "/frames")) {
      const std::string name = f.path().filename().string();
      if (!name.ends_with(".bin") || name.substr(3, 4) != "-00-") continue;
      std::ifstream in(f.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }

  static inline testnet::Rig* rig_ = nullptr;
  static inline testnet::NetNs *client_ = nullptr, *host_ = nullptr;
  static inline nk::testing::TempDir* brokerDir_ = nullptr;
  static inline FakeBroker* broker_ = nullptr;
  static inline std::string setupError;
  nk::testing::TestCA ca;
  nk::testing::TempDir dir;
  std::string caFile;
  std::shared_ptr<ConnRegistry> conns = std::make_shared<ConnRegistry>();
  std::shared_ptr<DecodedPolicyMap> policies = std::make_shared<DecodedPolicyMap>();
  std::shared_ptr<QVNProxiedState> proxied = std::make_shared<QVNProxiedState>();
  std::shared_ptr<qvnServerConfigMap> store;
  std::shared_ptr<KafkaAttachments> ap = std::make_shared<KafkaAttachments>();
  EventQueue events = util::MakeChan<SecEventPtr>(kSecEventQueueCap);
  std::unique_ptr<Proxy> proxy;
};

TEST_F(KafkaRouteTest, TopicsAreAuthorisedPerRequest) {
  ASSERT_TRUE(broker_->Ready());
  StartProxy();

  // An allowed topic: produced and consumed (the broker serves two messages of its own).
  auto out = Kcat("-P -t allowed-1 -p 0 -K= -X message.send.max.retries=0", "k1=v1\\nk2=v2\\n");
  EXPECT_EQ(out.status, 0) << out.text;
  out = Kcat("-C -t allowed-1 -p 0 -o 0 -c 2 -e -f '%s\\n'");
  EXPECT_EQ(out.status, 0) << out.text;
  EXPECT_NE(out.text.find("value-0\nvalue-1\n"), std::string::npos) << out.text;
  for (const auto& e : Events()) {
    EXPECT_EQ(e->EventJSON.find("TOPIC_AUTHORIZATION_FAILED"), std::string::npos) << e->EventJSON;
  }

  // A denied topic under the enforcing policy: taken out of the Produce request, so the broker
  // never gets its messages; kcat gets error 29 for it, and the denial is queued as an access
  // event. (Metadata requests are not checked: the broker may still hear the name there.)
  out = Kcat("-P -t secret -p 0 -K= -X message.send.max.retries=0", "k1=v1\\n");
  EXPECT_NE(out.text.find("Topic authorization failed"), std::string::npos) << out.text;
  for (const auto& frame : ProduceFrames()) EXPECT_EQ(frame.find("secret"), std::string::npos);
  size_t denials = 0;
  for (const auto& e : Events()) {
    if (e->EventJSON.find("TOPIC_AUTHORIZATION_FAILED: Error code 29") == std::string::npos)
      continue;
    ++denials;
    EXPECT_NE(e->EventJSON.find("secret"), std::string::npos) << e->EventJSON;
    EXPECT_NE(e->EventJSON.find("ProduceRequest"), std::string::npos) << e->EventJSON;
  }
  EXPECT_GE(denials, 1u);
}

TEST_F(KafkaRouteTest, APermissivePolicyPassesDeniedTopicsAndReportsThem) {
  ap->enforcing = false;
  ASSERT_TRUE(broker_->Ready());
  StartProxy();
  auto out = Kcat("-P -t hidden -p 0 -K= -X message.send.max.retries=0", "k1=v1\\n");
  EXPECT_EQ(out.status, 0) << out.text;
  bool produced = false;
  for (const auto& frame : ProduceFrames())
    produced = produced || frame.find("hidden") != std::string::npos;
  EXPECT_TRUE(produced) << "the broker got the messages";
  size_t denials = 0;
  for (const auto& e : Events()) {
    if (e->EventJSON.find("TOPIC_AUTHORIZATION_FAILED: Error code 29") == std::string::npos)
      continue;
    ++denials;
    EXPECT_NE(e->EventJSON.find("\"QueryResources\":[\"hidden\"]"), std::string::npos)
        << e->EventJSON;
    EXPECT_NE(e->EventJSON.find("\"Enforced\":false"), std::string::npos) << e->EventJSON;
  }
  EXPECT_GE(denials, 1u);
}

}  // namespace
}  // namespace nk::proxy
