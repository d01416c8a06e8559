// The mesh adapter's authorization server: answers per second over one connection and over 16,
// each connection asking and waiting for its answer (as the adapter does: one query per request
// it checks, its connections in parallel), with the latency percentiles of one answer. The
// server runs in a child process pinned to its CPUs, with the real decisions (an enforcing policy
// whose role and L7 rule allow the query) and logging off; the clients run in this process on
// other CPUs. The server's CPU time per answer comes from /proc.
//
//   bench_istio_server [seconds=5] [server_cpus=2] [client_cpus=3-5] [policy|fixed|bare|bare-epoll]
//                      [server_threads=1] [depth=1] [ours|go]
//
// depth: the queries each connection keeps asked and not answered (1: it waits for each answer;
// more: it asks the next as each answer comes, so that the server finds several at a time). The
// anchors always wait for each answer. "go": the clients are Go's encoding/gob through the test
// adapter's load mode (testing/bin/istio_adapter of the same build, waiting for each answer).
// "fixed" answers every query true without a decision: the listener's own cost. The anchors move
// a query's and an answer's worth of bytes, nothing decoded: "bare" with plain blocking TCP and a
// thread per connection, "bare-epoll" with one thread waiting on epoll for every connection (the
// server's own way of waiting).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "istio/server/authctrl.h"
#include "istio/server/server.h"
#include "log/log.h"
#include "nodekeep/security/attach.h"
#include "parapet/recordstream.h"

namespace {

using namespace std::chrono_literals;
using nk::istio::server::Query;
using nk::istio::server::Response;

void Pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) std::perror("sched_setaffinity");
}

std::vector<int> ParseCpus(const std::string& s) {
  std::vector<int> out;
  const size_t dash = s.find('-');
  if (dash == std::string::npos) return {std::stoi(s)};
  for (int c = std::stoi(s.substr(0, dash)); c <= std::stoi(s.substr(dash + 1)); c++)
    out.push_back(c);
  return out;
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream in(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; in >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Answers true at once: the listener's own cost.
class Fixed final : public nk::istio::server::Authorizeder {
 public:
  std::pair<bool, nk::util::Error> Authorized(const Query&,
                                              const nk::istio::server::DecisionLines&) override {
    return {true, {}};
  }
};

constexpr size_t kBareQuery = 160, kBareAnswer = 8;

// The anchor: plain blocking TCP, a thread per connection that reads a query's worth of bytes and
// writes an answer's worth, no record stream and no decision.
void BareServe(int fd) {
  char q[kBareQuery], a[kBareAnswer] = {};
  for (;;) {
    size_t got = 0;
    while (got < kBareQuery) {
      ssize_t n = read(fd, q + got, kBareQuery - got);
      if (n <= 0) {
        close(fd);
        return;
      }
      got += static_cast<size_t>(n);
    }
    if (write(fd, a, kBareAnswer) != static_cast<ssize_t>(kBareAnswer)) {
      close(fd);
      return;
    }
  }
}

// The same bytes through one thread that waits on epoll for all the connections.
[[noreturn]] void BareEpoll(int l) {
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = l;
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  std::vector<size_t> got(65536);
  char q[kBareQuery * 4], a[kBareAnswer * 4] = {};
  epoll_event evs[64];
  for (;;) {
    const int n = epoll_wait(ep, evs, 64, -1);
    for (int i = 0; i < n; i++) {
      const int fd = evs[i].data.fd;
      if (fd == l) {
        const int c = accept4(l, nullptr, nullptr, SOCK_NONBLOCK);
        if (c < 0 || static_cast<size_t>(c) >= got.size()) continue;
        ev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        continue;
      }
      const ssize_t k = read(fd, q, sizeof(q));
      if (k <= 0) {
        close(fd);
        continue;
      }
      got[static_cast<size_t>(fd)] += static_cast<size_t>(k);
      const size_t answers = got[static_cast<size_t>(fd)] / kBareQuery;
      got[static_cast<size_t>(fd)] %= kBareQuery;
      if (answers > 0 && write(fd, a, kBareAnswer * std::min<size_t>(answers, 4)) < 0) close(fd);
    }
  }
}

[[noreturn]] void RunBare(int portPipe, bool epoll) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (bind(l, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(l, 64) != 0) _exit(1);
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "\n";
  if (write(portPipe, addr.data(), addr.size()) < 0) std::perror("write");
  if (epoll) BareEpoll(l);
  for (;;) {
    int fd = accept(l, nullptr, nullptr);
    if (fd >= 0) std::thread(BareServe, fd).detach();
  }
}

[[noreturn]] void RunServer(const std::vector<int>& cpus, int portPipe, bool fixed, bool bare,
                            bool bareEpoll, size_t threads) {
  Pin(cpus);
  if (bare || bareEpoll) RunBare(portPipe, bareEpoll);
  nk::log::Main().RemoveFilter("stdout");
  auto attach = std::make_shared<nk::nodekeep::security::AttachPolicyMapInfo>();
  attach->Insert("pol", 1, "v2:reviews.c1.qvn", true);
  auto policy = std::make_shared<nk::common::SecurityPoliciesInfo>();
  policy->PolicyID = "pol";
  policy->PolicyVersion = 1;
  policy->PolicySpec = R"({"metadata":{"name":"reviews"},"spec":{"options":{"l7_protocol":"http"},
    "access":[{"roles":["reader"],"rules":{"l7_access":[{"resources":["/api/*"],
    "actions":["READ"]}]}}]}})";
  nk::istio::server::AuthEnv env;
  env.clusterName = [] { return std::string("c1"); };
  env.attachments = attach;
  env.policy = [policy](const std::string& id) { return id == "pol" ? policy : nullptr; };
  env.rolesFromServiceAccount = [](const std::string&, bool, const std::function<bool()>&) {
    nk::common::role::RoleList r;
    r.names = {"reader"};
    r.ids = {"r1"};
    r.versions = {1};
    return r;
  };
  env.events = std::make_shared<nk::proxy::AccessEvents>(nk::proxy::AccessEventSettings{},
                                                         nk::util::Clock::Real());
  env.eventChan = nk::util::MakeChan<nk::proxy::SecEventPtr>(10000);
  std::shared_ptr<nk::istio::server::Authorizeder> decide;
  if (fixed) {
    decide = std::make_shared<Fixed>();
  } else {
    decide = std::make_shared<nk::istio::server::istioAuthCtrl>(env);
  }
  nk::istio::server::Limits limits;
  limits.threads = threads;
  auto server = std::make_shared<nk::istio::server::Server>("tcp", "127.0.0.1:0", decide, limits);
  std::thread t([server] { (void)server->ListenAndServe(); });
  std::string addr = server->Bound().get();
  addr += "\n";
  if (write(portPipe, addr.data(), addr.size()) < 0) std::perror("write");
  t.join();
  _exit(0);
}

struct Result {
  uint64_t answers = 0;
  std::vector<double> latencyUs;
};

Result Load(const std::string& addr, int conns, double seconds, bool bare, int depth) {
  std::vector<Result> per(conns);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (int i = 0; i < conns; i++) {
    threads.emplace_back([&, i] {
      auto c = nk::parapet::Conn::Dial(addr, 5s);
      if (c.err) {
        std::fprintf(stderr, "dial: %s\n", c.err.What().c_str());
        return;
      }
      if (bare) {
        char q[kBareQuery] = {}, a[kBareAnswer];
        while (!go) std::this_thread::yield();
        Result& r = per[i];
        r.latencyUs.reserve(1 << 20);
        while (std::chrono::steady_clock::now() < end) {
          const auto t0 = std::chrono::steady_clock::now();
          size_t got = 0;
          if (c.value->Write(std::string_view(q, sizeof(q)))) return;
          while (got < kBareAnswer) {
            auto n = c.value->Read(a + got, kBareAnswer - got);
            if (n.err || n.value == 0) return;
            got += n.value;
          }
          r.latencyUs.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count());
          r.answers++;
        }
        return;
      }
      nk::parapet::RecordEncoder enc(*c.value);
      nk::parapet::RecordDecoder dec(*c.value);
      Query q;
      q.ClientSrcIP = "[10 0 0 " + std::to_string(i + 1) + "]";
      q.ClientName = "productpage";
      q.ClientVersion = "v1";
      q.ClientIdentity = {"spiffe://c1/ns/default/sa/bookinfo"};
      q.ServiceName = "reviews";
      q.ServiceVersion = "v2";
      q.QueryProtocol = "http";
      q.QueryType = "GET";
      q.QueryResources = {"/api/orders"};
      while (!go) std::this_thread::yield();
      Result& r = per[i];
      r.latencyUs.reserve(1 << 20);
      Response resp;
      // The send times of the queries not answered yet, oldest first, in a ring of `depth`.
      std::vector<std::chrono::steady_clock::time_point> sent(static_cast<size_t>(depth));
      size_t oldest = 0;
      for (int k = 0; k < depth; k++) {
        sent[static_cast<size_t>(k)] = std::chrono::steady_clock::now();
        if (enc.Encode(q)) return;
      }
      while (std::chrono::steady_clock::now() < end) {
        if (dec.Decode(resp)) {
          std::fprintf(stderr, "connection %d failed\n", i);
          return;
        }
        if (!resp.Authorized) {
          std::fprintf(stderr, "query refused\n");
          return;
        }
        const auto now = std::chrono::steady_clock::now();
        r.latencyUs.push_back(
            std::chrono::duration<double, std::micro>(now - sent[oldest]).count());
        r.answers++;
        sent[oldest] = now;
        oldest = (oldest + 1) % sent.size();
        if (enc.Encode(q)) return;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  Result all;
  for (auto& r : per) {
    all.answers += r.answers;
    all.latencyUs.insert(all.latencyUs.end(), r.latencyUs.begin(), r.latencyUs.end());
  }
  return all;
}

// The same load from Go's encoding/gob (the test adapter's load mode, built beside this bench):
// the answers, with p50 and p99 in microseconds.
uint64_t GoLoad(const std::string& addr, int conns, double seconds, double& p50, double& p99) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) < 0) return 0;
  std::string dir(self);
  for (int i = 0; i < 3; i++) dir = dir.substr(0, dir.rfind('/'));
  const std::string cmd = dir + "/testing/bin/istio_adapter load " + addr + " " +
                          std::to_string(conns) + " " + std::to_string(seconds);
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  unsigned long long answers = 0;
  if (std::fscanf(f, "answers %llu p50_us %lf p99_us %lf", &answers, &p50, &p99) != 3) {
    std::fprintf(stderr, "%s: no figures\n", cmd.c_str());
  }
  pclose(f);
  return answers;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 5;
  const std::string serverCpus = argc > 2 ? argv[2] : "2";
  const std::vector<int> clientCpus = ParseCpus(argc > 3 ? argv[3] : "3-5");
  const std::string mode = argc > 4 ? argv[4] : "policy";
  const bool fixed = mode == "fixed", bare = mode == "bare", bareEpoll = mode == "bare-epoll";
  const size_t threads = argc > 5 ? std::stoul(argv[5]) : 1;
  const int depth = argc > 6 ? std::max(1, std::stoi(argv[6])) : 1;
  const bool goClient = argc > 7 && std::string(argv[7]) == "go";
  nk::log::Main().RemoveFilter("stdout");
  int p[2];
  if (pipe(p) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    RunServer(ParseCpus(serverCpus), p[1], fixed, bare, bareEpoll, threads);
  }
  close(p[1]);
  Pin(clientCpus);
  std::string addr;
  char ch;
  while (read(p[0], &ch, 1) == 1 && ch != '\n') addr += ch;
  std::printf(
      "server on CPUs %s (%zu threads) at %s, clients %s, %d queries out per connection, "
      "%s, %.0f s each\n",
      serverCpus.c_str(), threads, addr.c_str(),
      goClient ? "Go encoding/gob (max not reported)" : "ours",
      bare || bareEpoll || goClient ? 1 : depth,
      bare        ? "bare TCP: 160 bytes in, 8 out, a blocking thread per connection"
      : bareEpoll ? "bare TCP: 160 bytes in, 8 out, one thread on epoll"
      : fixed     ? "every answer true without a decision"
                  : "decisions of an enforcing policy with an L7 rule",
      seconds);
  std::printf("%-12s %14s %10s %10s %10s %16s\n", "connections", "answers/s", "p50 us", "p99 us",
              "max us", "server CPU us/ans");
  for (int conns : {1, 16}) {
    const double cpu0 = CpuSeconds(child);
    const auto t0 = std::chrono::steady_clock::now();
    Result r;
    double p50 = 0, p99 = 0, mx = 0;
    if (goClient) {
      r.answers = GoLoad(addr, conns, seconds, p50, p99);
    } else {
      r = Load(addr, conns, seconds, bare || bareEpoll, depth);
      p50 = Percentile(r.latencyUs, 0.5);
      p99 = Percentile(r.latencyUs, 0.99);
      mx = r.latencyUs.empty() ? 0 : *std::max_element(r.latencyUs.begin(), r.latencyUs.end());
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds(child) - cpu0;
    std::printf("%-12d %14.0f %10.1f %10.1f %10.1f %16.2f\n", conns,
                static_cast<double>(r.answers) / wall, p50, p99, mx,
                r.answers ? cpu * 1e6 / static_cast<double>(r.answers) : 0);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
