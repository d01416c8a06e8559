// The generator against a real Prometheus server that scrapes an exporter of the test's own with
// growing request and byte counters. The generator reaches Prometheus through a recording relay,
// so its nodes, links and statistics are checked against exactly what its queries answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/httpclient.h"
#include "promgen/promgen.h"
#include "testing/docker/fakehttp.h"
#include "util/select.h"

extern char** environ;

namespace nk::promgen {
namespace {

using namespace std::chrono_literals;
using testdocker::FakeConn;
using testdocker::FakeHTTPServer;
namespace fs = std::filesystem;

bool HavePrometheus() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::string(dir) + "/prometheus").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A loopback port free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// A Prometheus server on 127.0.0.1 scraping one target every 200 ms, its storage and log in a
// temporary directory that goes with it.
class PrometheusServer {
 public:
  explicit PrometheusServer(const std::string& target) {
    char tmpl[] = "/tmp/nk-promgen-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream(dir_ / "prometheus.yml")
        << "global:\n  scrape_interval: 200ms\n  scrape_timeout: 150ms\n"
           "scrape_configs:\n  - job_name: mesh\n    static_configs:\n"
           "      - targets: ['"
        << target << "']\n";
    // The port is chosen before Prometheus binds it; another process may take it meanwhile.
    for (int attempt = 0; attempt < 3 && address_.empty(); attempt++) Launch();
  }
  ~PrometheusServer() {
    Kill();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // "http://127.0.0.1:<port>", empty when it did not come up.
  const std::string& Address() const { return address_; }
  std::string Log() const {
    std::ifstream f(dir_ / "prometheus.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  void Launch() {
    const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
    std::vector<std::string> args = {"prometheus",
                                     "--config.file=" + (dir_ / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (dir_ / "data").string(),
                                     "--web.listen-address=" + listen, "--log.level=warn"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string logfile = (dir_ / "prometheus.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawnp(&pid_, "prometheus", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // Ready once /-/ready answers 200; a process that exits (its port taken) is tried again.
    httpclient::Client client(1s);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      auto r = client.Get("http://" + listen + "/-/ready");
      if (!r.err && r.value.StatusCode == 200) {
        address_ = "http://" + listen;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    Kill();
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Labels of the exporter's series.
constexpr const char* kPageToReviews =
    R"(source_service="productpage.default.svc.cluster.local",source_version="v1",)"
    R"(destination_service="reviews.default.svc.cluster.local",destination_version="v2")";
constexpr const char* kIngressToPage =
    R"(source_service="ingress.istio-system.svc.cluster.local",source_version="unknown",)"
    R"(destination_service="productpage.default.svc.cluster.local",destination_version="v1")";

// The node names the test expects for the exporter's services in cluster c1.
std::string NameOf(const nlohmann::json& metric, const std::string& side) {
  const std::string svc = metric.value(side + "_service", "");
  if (svc.starts_with("productpage.")) return "v1:productpage.c1.qvn";
  if (svc.starts_with("reviews.")) return "v2:reviews.c1.qvn";
  if (svc.starts_with("ingress.")) return "istio-ingress.c1.qvn";
  return "unexpected " + svc;
}

using NodeList = std::vector<std::shared_ptr<common::ContainerEventsInfo>>;
using LinkList = std::vector<std::shared_ptr<common::LinksInfo>>;
using StatList = std::vector<std::shared_ptr<common::LinkStatsInfo>>;

template <class T>
T Take(const util::ChanPtr<T>& ch) {
  T out{};
  util::Select(util::Recv(ch, [&](T v) { out = std::move(v); }), util::Timeout(15s));
  return out;
}

TEST(GeneratorWithPrometheus, NodesLinksAndRatesAreWhatTheQueriesAnswered) {
  if (!HavePrometheus()) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";

  // The exporter: every scrape the counters grow, by 3 and 2 requests and 1,000 bytes.
  auto exporter = FakeHTTPServer::ListenLoopback();
  std::atomic<int> scrapes{0};
  exporter->Handle("/metrics", [&scrapes](FakeConn& c) {
    const int n = ++scrapes;
    const std::string body =
        "# TYPE istio_request_count counter\n"
        "istio_request_count{" +
        std::string(kPageToReviews) + "} " + std::to_string(3 * n) + "\nistio_request_count{" +
        kIngressToPage + "} " + std::to_string(2 * n) +
        "\n# TYPE istio_tcp_bytes_received counter\n"
        "istio_tcp_bytes_received{" +
        kPageToReviews + "} " + std::to_string(1000 * n) + "\n";
    c.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  PrometheusServer prom(exporter->Address().substr(std::string("http://").size()));
  ASSERT_FALSE(prom.Address().empty()) << "prometheus did not start:\n" << prom.Log();

  // Both queries have data once rate() has two scrapes of every series.
  httpclient::Client client(5s);
  auto samples = [&](std::string_view query) {
    auto r = client.Get(prom.Address() + "/api/v1/query?query=" +
                        httpclient::EscapeURLComponent(util::gofmt(query, "10m")));
    if (r.err || r.value.StatusCode != 200) return size_t{0};
    auto j = nlohmann::json::parse(r.value.Body, nullptr, false);
    return j.is_discarded() ? size_t{0} : j["data"]["result"].size();
  };
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while ((samples(kRequestRateQuery) < 2 || samples(kByteRateQuery) < 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(samples(kRequestRateQuery), 2u) << prom.Log();
  ASSERT_EQ(samples(kByteRateQuery), 1u) << prom.Log();

  // The relay records each answer the generator gets.
  std::mutex mu;
  std::vector<std::string> answers;  // guarded by mu
  auto relay = FakeHTTPServer::ListenLoopback();
  relay->Handle("/api/v1/query", [&](FakeConn& c) {
    auto r = httpclient::Client({}, 5s, 4 << 20).Get(prom.Address() + c.Target());
    if (r.err) {
      c.Respond(502, r.err.What());
      return;
    }
    {
      std::lock_guard lk(mu);
      answers.push_back(r.value.Body);
    }
    c.Respond(r.value.StatusCode, r.value.Body);
  });

  util::VirtualClock clock;
  auto nodesCh = util::MakeChan<NodeList>(4);
  auto linksCh = util::MakeChan<LinkList>(4);
  auto statsCh = util::MakeChan<StatList>(4);
  promHandler h(relay->Address(), "c1", nodesCh, linksCh, statsCh, util::MakeChan<bool>(), clock);
  auto run = std::async(std::launch::async, [&h] { return h.Generate("", 0s); });
  ASSERT_TRUE(clock.AwaitTimers(1, 10s));
  clock.Advance(20s);
  NodeList nodes = Take(nodesCh);
  LinkList links = Take(linksCh);
  StatList stats = Take(statsCh);
  h.DeletePromHandler();
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(run.get());

  // What the two answers say, in their order: one statistics record per sample, the request
  // rates first; a link for each sample (the pair in both answers twice); the services as nodes.
  std::vector<std::string> got;
  {
    std::lock_guard lk(mu);
    got = answers;
  }
  ASSERT_EQ(got.size(), 2u);
  struct Want {
    std::string id, src, dst;
    double tput, rx;
  };
  std::vector<Want> want;
  std::map<std::string, std::string> wantNodes;
  for (size_t q = 0; q < 2; q++) {
    auto j = nlohmann::json::parse(got[q]);
    ASSERT_EQ(j["data"]["resultType"], "vector");
    for (const auto& s : j["data"]["result"]) {
      const std::string src = NameOf(s["metric"], "source"),
                        dst = NameOf(s["metric"], "destination");
      const double v = std::stod(s["value"][1].get<std::string>());
      EXPECT_GT(v, 0) << "rate() without data";
      char six[64];
      std::snprintf(six, sizeof six, "%.6f", v);
      const double rounded = std::stod(six);
      std::string both = src + "-" + dst;
      want.push_back({getSmallUID(both), src, dst, q == 0 ? rounded : 0, q == 1 ? rounded : 0});
      wantNodes[src] = getSmallUID(src);
      wantNodes[dst] = getSmallUID(dst);
    }
  }
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(wantNodes.size(), 3u);
  EXPECT_TRUE(wantNodes.contains("v2:reviews.c1.qvn"));
  EXPECT_TRUE(wantNodes.contains("istio-ingress.c1.qvn"));

  std::map<std::string, std::string> gotNodes;
  for (const auto& n : nodes) gotNodes[n->ContainerName] = n->ContainerID;
  EXPECT_EQ(gotNodes, wantNodes);

  ASSERT_EQ(links.size(), want.size());
  ASSERT_EQ(stats.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(links[i]->LinkID, want[i].id) << i;
    EXPECT_EQ(links[i]->SrcName, want[i].src) << i;
    EXPECT_EQ(links[i]->DestName, want[i].dst) << i;
    EXPECT_EQ(links[i]->SrcID, getSmallUID(want[i].src)) << i;
    EXPECT_EQ(stats[i]->LinkID, want[i].id) << i;
    EXPECT_EQ(stats[i]->Tput, want[i].tput) << i;
    EXPECT_EQ(stats[i]->RxRate, want[i].rx) << i;
    EXPECT_EQ(stats[i]->DeltaTime, 20s);
  }
}

}  // namespace
}  // namespace nk::promgen
