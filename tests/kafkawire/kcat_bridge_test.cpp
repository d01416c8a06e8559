// kcat producing through the Kafka bridge to the fake broker of testing/kafka_broker, all on
// 127.0.0.1: the broker names the relay in its metadata, so every connection of kcat passes the
// bridge. The client's policy denies the topic "secret".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kafkawire/kparser.h"
#include "tests/kafkawire/bridge_conn.h"
#include "tests/kafkawire/wire.h"

namespace nk::kafkawire {
namespace {

namespace fs = std::filesystem;

bool Installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0;
}

// Accepts kcat's connections on 127.0.0.1 and runs the bridge between each and the broker.
class Relay {
 public:
  Relay(bool enforcing, fs::path portFile) : enforcing_(enforcing), portFile_(std::move(portFile)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int port = 0;
  testwire::Hooks hooks;

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] { Carry(c); });
    }
  }
  void Carry(int c) {
    int brokerPort = std::stoi(testwire::ReadFile(portFile_));
    int k = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(brokerPort));
    EXPECT_EQ(::connect(k, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    testwire::FdConn client(c), kafka(k);
    client.enforcing = enforcing_;
    PCSync sync;
    DoneQueue done(2);
    std::thread to([&] { ToKafka(kafka, client, sync, done, hooks, {}); });
    std::thread from([&] { FromKafka(kafka, client, sync, done, hooks, {}); });
    done.recv();
    done.recv();
    to.join();
    from.join();
  }
  bool enforcing_;
  fs::path portFile_;
  int fd_;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

struct KcatRun {
  int status;
  std::string output;
  std::vector<std::string> produced;  // topics of the Produce requests the broker received
};

KcatRun Produce(Relay& relay, const fs::path& dir, const std::string& topic) {
  const char* src = std::getenv("NK_SOURCE_DIR");
  std::string broker = (fs::path(src ? src : ".") / "testing/kafka_broker/fake_broker.py").string();
  fs::path out = dir / "frames";
  std::string cmd = "printf 'k1=v1\\nk2=v2\\n' | python3 " + broker + " " + out.string() +
                    " --front " + std::to_string(relay.port) + " --port-file " +
                    (dir / "port").string() + " -- -P -t " + topic +
                    " -p 0 -K= -X api.version.request=false -X broker.version.fallback=0.10.0.0"
                    " -X message.send.max.retries=0 2>&1";
  KcatRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  r.status = ::pclose(p);
  for (const auto& e : fs::directory_iterator(out)) {
    std::string name = e.path().filename().string();
    if (name.size() < 11 || name.substr(name.size() - 9) != "-00-2.bin") continue;
    std::string frame = testwire::ReadFile(e.path().string());
    Request req;
    EXPECT_FALSE(Decode(std::string_view(frame).substr(4), req));
    for (const auto& [t, _] : dynamic_cast<const ProduceRequest&>(*req.body).msgSets)
      r.produced.push_back(t);
  }
  return r;
}

TEST(KafkaBridgeKcat, DeniedTopicUnderEnforcingAndPermissivePolicies) {
  if (!Installed("kcat") || !Installed("python3")) GTEST_SKIP() << "kcat or python3 not installed";
  struct Case {
    bool enforcing;
    std::string topic;
    bool delivered;  // kcat reports success and the broker got the topic
    bool denialEvent;
  };
  const std::vector<Case> cases = {
      {true, "secret", false, true},
      {false, "secret", true, true},
      {true, "kw-topic", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.enforcing ? "enforcing " : "permissive ") + c.topic);
    fs::path dir = fs::temp_directory_path() / ("nk-kcat-bridge-" + std::to_string(::getpid()) +
                                                "-" + c.topic + (c.enforcing ? "-e" : "-p"));
    fs::remove_all(dir);
    fs::create_directories(dir);
    KcatRun r;
    std::vector<std::pair<bool, KafkaRequestInfo>> events;
    {
      Relay relay(c.enforcing, dir / "port");
      r = Produce(relay, dir, c.topic);
      std::lock_guard lk(relay.hooks.mu);  // the relay's pump threads still run
      events = relay.hooks.events;
    }
    if (c.delivered) {
      EXPECT_EQ(r.status, 0) << r.output;
      ASSERT_FALSE(r.produced.empty());  // librdkafka may split the batch into several
      for (const auto& t : r.produced) EXPECT_EQ(t, c.topic);
    } else {
      EXPECT_NE(r.output.find("Topic authorization failed"), std::string::npos) << r.output;
      for (const auto& t : r.produced) EXPECT_NE(t, c.topic);
    }
    size_t denials = 0;
    for (const auto& [authorised, info] : events) {
      if (authorised) continue;
      ++denials;
      EXPECT_EQ(info.QueryResources, std::vector<std::string>{"secret"});
      EXPECT_EQ(info.RequestType, "ProduceRequest");
    }
    // One event per denied Produce request: librdkafka sends the two messages in one request, or
    // in two when the second line reaches it after its linger time (a loaded machine).
    if (c.denialEvent) {
      EXPECT_GE(denials, 1u);
      EXPECT_LE(denials, 2u);
    } else {
      EXPECT_EQ(denials, 0u);
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace nk::kafkawire
