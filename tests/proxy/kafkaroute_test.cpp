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

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kafkawire/bodies.h"
#include "proxy/entry.h"
#include "proxy/kafka.h"
#include "proxy/serverstore.h"
#include "testing/certs/testca.h"
#include "testing/netns/netns.h"
#include "testing/netns/rig.h"
#include "tests/kafkawire/wire.h"
#include "tests/proxy/hostfacts.h"
#include "tests/proxy/pki.h"
#include "util/gofmt.h"

extern char** environ;

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBroker = "10.77.2.1";
constexpr const char* kBrokerAddr = "10.77.2.1:9092";
constexpr const char* kOtherClient = "10.77.1.3";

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
    std::vector<std::string> argv = {"ip",   "netns",         "exec",     host.Name(), "python3",
                                     script, dir + "/frames", "--listen", kBrokerAddr, "--serve",
                                     "2",    "--port-file",   portFile_,  "--"};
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
    // Clients use the first address; a second peer's connections come from the second.
    const testnet::ClientHost ch =
        testnet::ClientAndHost(*rig_, {"10.77.1.2", kOtherClient}, {kBroker});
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

  // memory: the route's budget (none: the default); frameTime: how long a frame may take.
  void StartProxy(std::shared_ptr<KafkaMemory> memory = nullptr,
                  util::Duration frameTime = std::chrono::seconds(60)) {
    ProxySettings s;
    s.threads = 2;
    s.addressTransparency = false;
    ProxyServices v;
    v.helpers.serverCerts = store;
    v.helpers.policies = policies;
    v.helpers.conns = conns;
    v.helpers.proxied = proxied;
    v.helpers.dstTrack = std::make_shared<ct::DstTrack>(45s, nullptr, util::Clock::Real());
    v.helpers.ap = ap;
    v.helpers.fails = std::make_shared<failCache>();
    v.helpers.svcInfoer = std::make_shared<NoSpecs>();
    v.clients = testing::StoreWithFactsOf(*host_);
    auto access = std::make_shared<AccessEvents>(AccessEventSettings{}, util::Clock::Real());
    v.authz = std::make_shared<PolicyEvaluation>(events, access);
    KafkaSettings kafka{events, access, false, nullptr};
    if (memory) kafka.memory = std::move(memory);
    kafka.frameTime = frameTime;
    v.l7 = std::make_shared<L7Inspection>(std::move(kafka));
    proxy = host_->Call([&] {
      auto p = std::make_unique<Proxy>(s, v);
      EXPECT_FALSE(p->Listen());
      p->Start();
      return p;
    });
  }

  // kcat in the client namespace with the client certificate; its output and status.
  nk::testing::Output Kcat(const std::string& args, const std::string& input = "") {
    const std::string kcat = "kcat -b " + std::string(kBrokerAddr) +
                             " -X security.protocol=ssl -X ssl.ca.location=" + caFile +
                             " -X ssl.certificate.location=" + dir.Path() +
                             "/good.pem -X ssl.key.location=" + dir.Path() +
                             "/good.key -X ssl.endpoint.identification.algorithm=none" +
                             " -X api.version.request=false -X broker.version.fallback=0.10.0.0 " +
                             args;
    const std::string cmd = input.empty() ? kcat : "printf '" + input + "' | " + kcat;
    return nk::testing::RunCommand(
        {"ip", "netns", "exec", client_->Name(), "timeout", "20", "sh", "-c", cmd + " 2>&1"});
  }

  // Frames sent one at a time over TLS from the client namespace with the client certificate, by
  // a client of a few lines; each answer frame (hex), or "closed" when the connection ended.
  std::vector<std::string> SendFrames(const std::vector<std::string>& frames) {
    static const char* kClient = R"(
import socket, ssl, sys
ca, cert, key, addr = sys.argv[1:5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.load_verify_locations(ca)
ctx.load_cert_chain(cert, key)
host, port = addr.rsplit(":", 1)
s = ctx.wrap_socket(socket.create_connection((host, int(port)), timeout=15))
def recv(n):
    b = b""
    while len(b) < n:
        d = s.recv(n - len(b))
        if not d: return None
        b += d
    return b
for f in sys.argv[5:]:
    try:
        s.sendall(bytes.fromhex(f))
        h = recv(4)
        body = h and recv(int.from_bytes(h, "big"))
    except (OSError, ssl.SSLError):
        body = None
    if body is None:
        print("closed")
        break
    print((h + body).hex())
)";
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     client_->Name(),
                                     "timeout",
                                     "20",
                                     "python3",
                                     "-c",
                                     kClient,
                                     caFile,
                                     dir.Path() + "/good.pem",
                                     dir.Path() + "/good.key",
                                     kBrokerAddr};
    for (const auto& f : frames) {
      std::string hex;
      for (unsigned char c : f) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
      }
      argv.push_back(hex);
    }
    auto out = nk::testing::RunCommand(argv);
    std::vector<std::string> answers;
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
      if (line == "closed") {
        answers.push_back(line);
        continue;
      }
      std::string bytes;
      for (size_t i = 0; i + 1 < line.size(); i += 2)
        bytes.push_back(char(std::stoi(line.substr(i, 2), nullptr, 16)));
      answers.push_back(bytes);
    }
    EXPECT_EQ(answers.size(), frames.size()) << out.text;
    return answers;
  }

  // The frames of one API key the broker received, in order.
  static std::vector<std::string> BrokerFrames(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& f : fs::directory_iterator(brokerDir_->Path() + "/frames")) {
      const std::string name = f.path().filename().string();
      if (!name.ends_with(".bin") || name.substr(3, 4) != "-" + key + "-") continue;
      std::ifstream in(f.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }

  // The access events queued so far.
  std::vector<SecEventPtr> Events() {
    std::vector<SecEventPtr> out;
    while (auto e = events->try_recv()) out.push_back(*e);
    return out;
  }

  // The Produce frames the broker received, in order.
  static std::vector<std::string> ProduceFrames() { return BrokerFrames("00"); }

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

// Two requests written at once, in two TLS records that arrive together: the route's first read
// takes the first record whole, and the rest of the second request is already read from the socket
// (which is then empty) when the route comes back for it. It is taken from there, not waited for
// on the socket, where nothing more comes: the client waits for both answers.
TEST_F(KafkaRouteTest, RequestsReadAheadOfTheSocketAreCarried) {
  using namespace kafkawire::testwire;
  ASSERT_TRUE(broker_->Ready());
  StartProxy();
  auto request = [](int32_t corr) {
    // About 10 KiB each: the two together fill more than one record.
    std::string body = Header(9, 1, corr, "c") + Str("grp") + I32(450);
    for (int i = 0; i < 450; i++)
      body += Str("allowed-" + std::to_string(10000 + i)) + I32(1) + I32(0);
    return I32(int32_t(body.size())) + body;
  };
  const std::string both = request(77) + request(78);
  ASSERT_GT(both.size(), size_t(16) << 10);
  const size_t heard = BrokerFrames("09").size();
  // The second answer is read after an empty write.
  const auto answers = SendFrames({both, ""});
  ASSERT_EQ(answers.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    ASSERT_NE(answers[i], "closed") << i;
    EXPECT_EQ(answers[i].substr(4, 4), I32(int32_t(77 + i)));
  }
  EXPECT_EQ(BrokerFrames("09").size(), heard + 2);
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

// OffsetCommit and OffsetFetch at every version the codec reads (clients that negotiate versions
// send OffsetCommit 3-4 and OffsetFetch 2-5): a denied topic is taken out before the broker sees
// it, and the client's answer, at its version, carries error 29 for it. An OffsetFetch for every
// topic (null list) names no topic the policy could judge and is refused.
TEST_F(KafkaRouteTest, OffsetRequestsOfEveryReadVersionGetError29ForDeniedTopics) {
  using namespace kafkawire::testwire;
  ASSERT_TRUE(broker_->Ready());
  StartProxy();
  auto framed = [](const std::string& b) { return I32(int32_t(b.size())) + b; };
  struct Sent {
    int16_t key, version;
  };
  std::vector<Sent> sent;
  std::vector<std::string> frames;
  for (int16_t v = 0; v <= kafkawire::kLastOffsetCommitVersion; v++) {
    auto topic = [&](const std::string& t) {
      return Str(t) + I32(1) + I32(0) + I64(17) + (v == 1 ? I64(99) : "") + Str("");
    };
    frames.push_back(framed(Header(8, v, 100 + v, "c") + Str("grp") +
                            (v >= 1 ? I32(1) + Str("member") : "") + (v >= 2 ? I64(-1) : "") +
                            I32(2) + topic("allowed-1") + topic("secret")));
    sent.push_back({8, v});
  }
  for (int16_t v = 0; v <= kafkawire::kLastOffsetFetchVersion; v++) {
    frames.push_back(framed(Header(9, v, 200 + v, "c") + Str("grp") + I32(2) + Str("allowed-1") +
                            I32(1) + I32(0) + Str("secret") + I32(1) + I32(0)));
    sent.push_back({9, v});
  }
  const auto answers = SendFrames(frames);
  ASSERT_EQ(answers.size(), frames.size());
  for (size_t i = 0; i < answers.size(); i++) {
    const auto [key, v] = sent[i];
    SCOPED_TRACE(util::gofmt("key %d version %d", key, v));
    ASSERT_NE(answers[i], "closed");
    ASSERT_GE(answers[i].size(), 8u);
    EXPECT_EQ(answers[i].substr(4, 4), I32((key == 8 ? 100 : 200) + v));
    const std::string_view body = std::string_view(answers[i]).substr(8);
    if (key == 8) {
      kafkawire::OffsetCommitResponse r;
      ASSERT_FALSE(kafkawire::VersionedDecode(body, r, v));
      EXPECT_EQ(r.Errors["secret"][0], kafkawire::kTopicAuthorizationFailed);
      EXPECT_EQ(r.Errors["allowed-1"][0], 0);
    } else {
      kafkawire::OffsetFetchResponse r;
      ASSERT_FALSE(kafkawire::VersionedDecode(body, r, v));
      ASSERT_TRUE(r.GetBlock("secret", 0));
      EXPECT_EQ(*r.GetBlock("secret", 0), (kafkawire::OffsetFetchResponseBlock{
                                              -1, "", kafkawire::kTopicAuthorizationFailed}));
      ASSERT_TRUE(r.GetBlock("allowed-1", 0));
      EXPECT_EQ(r.GetBlock("allowed-1", 0)->Err, 0);
    }
  }
  for (const char* key : {"08", "09"}) {
    const auto got = BrokerFrames(key);
    EXPECT_GE(got.size(), key == std::string("08") ? 5u : 6u);
    for (const auto& f : got) EXPECT_EQ(f.find("secret"), std::string::npos);
  }
  size_t denials = 0;
  for (const auto& e : Events())
    if (e->EventJSON.find("TOPIC_AUTHORIZATION_FAILED: Error code 29") != std::string::npos &&
        e->EventJSON.find("secret") != std::string::npos)
      ++denials;
  EXPECT_GE(denials, 1u);  // repeats of one denial within a while are filtered

  const size_t heard = BrokerFrames("09").size();
  const auto refused = SendFrames({framed(Header(9, 2, 300, "c") + Str("grp") + I32(-1))});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], "closed");
  EXPECT_EQ(BrokerFrames("09").size(), heard);
}

size_t ResidentNow() {
  std::ifstream in("/proc/self/statm");
  size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// One client with a certificate of its own holds many connections from an address of its own,
// each with a frame of just under 1 MiB all but its last 10 bytes sent (frames of that size count
// as small), more than the route's whole budget. They take only one peer's share: kcat's Produce
// from another peer is answered beside them as when alone, and once they end the memory they
// held goes back to the system. (The budget and frame time are lowered from 256 MiB and 60 s;
// the share is half the budget, as by default.)
TEST_F(KafkaRouteTest, OnePeersSmallFramesLeaveRoomForOthersAndTheirMemoryGoesBack) {
  constexpr size_t kBudget = size_t(64) << 20, kShare = kBudget / 2, kSmall = size_t(1) << 20;
  constexpr int kHogs = 80;  // 80 MiB of frames
  // What the allocator keeps in its caches of small blocks (bounded by their own limits, not by
  // the spike) is not handed back: a few MiB.
  constexpr size_t kFewMiB = size_t(8) << 20;
  ASSERT_TRUE(broker_->Ready());
  auto memory = std::make_shared<KafkaMemory>(kBudget, kShare, kSmall);
  StartProxy(memory, 30s);
  auto hog = testing::Client(ca, "hog", {"3.web"});
  dir.Write("hog.pem", hog.cert);
  dir.Write("hog.key", hog.key);

  auto produce = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto out =
        Kcat("-P -t allowed-h -p 0 -X message.send.max.retries=0", std::string(100, 'p') + "\\n");
    EXPECT_EQ(out.status, 0) << out.text;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  produce();  // the first run's costs (the proxy's TLS context, kcat's libraries) left out
  const double alone = produce();
  const size_t before = ResidentNow();

  // The hogs send until the route stops reading, then hold; they end when their input ends.
  static const char* kHog = R"(
import socket, ssl, sys, threading
ca, cert, key, addr, src, n = sys.argv[1:7]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.load_verify_locations(ca)
ctx.load_cert_chain(cert, key)
host, port = addr.rsplit(":", 1)
size = (1 << 20) - 4
frame = size.to_bytes(4, "big") + bytes(size - 10)
conns = []
def hold(s):
    try: s.sendall(frame)
    except OSError: pass
for i in range(int(n)):
    s = ctx.wrap_socket(socket.create_connection((host, int(port)), source_address=(src, 0)))
    conns.append(s)
    threading.Thread(target=hold, args=(s,), daemon=True).start()
print("connected", flush=True)
sys.stdin.read()
)";
  const std::string cmd = "ip netns exec " + client_->Name() + " python3 -c '" + kHog + "' " +
                          caFile + " " + dir.Path() + "/hog.pem " + dir.Path() + "/hog.key " +
                          kBrokerAddr + " " + kOtherClient + " " + std::to_string(kHogs);
  FILE* hogs = ::popen(cmd.c_str(), "w");
  ASSERT_NE(hogs, nullptr);
  // Held at their share, the rest of their frames waiting for it.
  bool full = false;
  for (int i = 0; i < 300 && !full; i++) {
    full = memory->Held() >= kShare - kSmall && memory->Waiting() >= kHogs - kShare / kSmall;
    if (!full) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(full) << memory->Held() << " held, " << memory->Waiting() << " waiting";
  const size_t peak = ResidentNow();
  const double beside = produce();
  EXPECT_LE(memory->Held(), kShare);
  // Starved, it would wait for the hogs' frame time (30 s) and fail.
  EXPECT_LT(beside, 10.0) << "alone " << alone << " s";
  std::printf("Produce alone %.3f s, beside %d connections of one peer %.3f s (%.2fx)\n", alone,
              kHogs, beside, beside / alone);

  ::pclose(hogs);  // their input ends: they close every connection
  size_t after = ResidentNow();
  for (int i = 0; i < 100 && (memory->Held() > 0 || after > before + kFewMiB); i++) {
    std::this_thread::sleep_for(100ms);
    after = ResidentNow();
  }
  EXPECT_EQ(memory->Held(), 0u);
  std::printf("resident before %zu KiB, peak %zu KiB, after %zu KiB\n", before >> 10, peak >> 10,
              after >> 10);
#if !defined(NK_SANITIZER_BUILD)
  EXPECT_GT(peak, before + kShare / 2);
  EXPECT_LT(after, before + kFewMiB);
#endif
}

}  // namespace
}  // namespace nk::proxy
