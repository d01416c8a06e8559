// Produce through the proxy's Kafka route against the same requests sent to the broker directly,
// in network namespaces (root): a client namespace and a server host namespace as in the proxy's
// namespace tests. The client (this program's main thread, OpenSSL, blocking, TCP_NODELAY) and the
// broker (a thread per connection, below) are the same on every path; four paths:
//   direct  plain TCP to 10.77.2.1:9093, no proxy;
//   tls     mutual TLS to 10.77.2.1:9095, the broker's own TLS: the TLS cost without the hop;
//   splice  mutual TLS to 10.77.2.1:9094 through the proxy (plain TCP from it to the broker),
//           a policy without L7 protocol;
//   kafka   mutual TLS to 10.77.2.1:9092 through the proxy's Kafka route, the topic "secret"
//           taken out of every request.
// The requests are kcat's own Produce v2 frames (64 messages of 1 KiB, uncompressed and gzip; the
// Python fake broker records them), made into two-topic requests ("allowed-b" and "secret", the
// same messages). Per path and frame: the p50 round trip of one request at a time, and request
// bytes per second with 8 in flight. The paths of one frame are measured in turns of short
// slices (50 round trips, 200 ms of throughput), each on a connection of its own opened first,
// so that their ratios compare the same moments of a machine that runs other work beside. The
// client, the proxy's one reactor thread and the broker run on the first three CPUs the program
// may use, one each.
//
// The congestion control is the bench's own: set (cubic unless named) on every IPv4 route of the
// two namespaces it creates, so the machine's default (which may be BBR, whose pacing caps one
// stream over a veth pair far below what the software moves) neither applies nor changes. Each
// row prints the ones the established sockets ran with (client, both legs of the proxy, broker;
// the connections of every path of the frame are open together).
//
//   bash scripts/build.sh release bench_kafka_proxy &&
//     NK_SOURCE_DIR=$PWD build/release/bench/proxy/bench_kafka_proxy [seconds [congctl [paths]]]
//
// paths: some of direct,tls,splice,kafka and of none,gzip (comma-separated; all of a kind when
// none of it is given), e.g. to profile one.
//
// kcat batches its messages into requests differently from run to run (the gzip frame is not
// always the same size). With NK_KAFKA_BENCH_FRAMES=<dir>, the frames are read from the directory
// when it holds them, and recorded into it when not: runs (callgrind's among them) then compare
// the same frames.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/constants.h"
#include "keypair/keypair.h"
#include "proxy/entry.h"
#include "proxy/kafka.h"
#include "proxy/serverstore.h"
#include "testing/certs/testca.h"
#include "testing/netns/netns.h"

extern char** environ;

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Script() {
  const char* src = std::getenv("NK_SOURCE_DIR");
  return (fs::path(src ? src : ".") / "testing/kafka_broker/fake_broker.py").string();
}

pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

class Attachments : public AttachPolicyMapInfo {
 public:
  PolicyList Policies(const std::string& sid) const override {
    if (sid == "s1") return {{"p1"}, {1}, {true}};
    if (sid == "s2") return {{"p2"}, {1}, {true}};
    return {};
  }
};
class NoSpecs : public ServiceInfoer {
 public:
  std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string&) override { return {}; }
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = char(v >> (24 - 8 * i));
}
uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = v << 8 | uint8_t(b[at + i]);
  return v;
}
uint16_t Get16(const std::string& b, size_t at) {
  return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1]));
}

// kcat's one-topic Produce v2 frame made into a two-topic one: the same partitions under "secret".
std::string TwoTopics(const std::string& f) {
  size_t at = 4 + 2 + 2 + 4;
  at += 2 + Get16(f, at);  // client ID
  at += 2 + 4;             // acks, timeout
  const size_t countAt = at;
  at += 4;
  const size_t nameLen = Get16(f, at);
  const std::string rest = f.substr(at + 2 + nameLen);
  std::string out = f.substr(0, countAt) + std::string("\0\0\0\2", 4) + f.substr(at);
  out += std::string("\0\6secret", 8) + rest;
  Put32(out, 0, uint32_t(out.size() - 4));
  return out;
}

// Keeps the calling thread (and the threads it starts) on one CPU.
void Pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// Reads big-endian integers from p[0, n), never past n.
class Cursor {
 public:
  Cursor(const char* p, size_t n) : p_(p), n_(n) {}
  bool Skip(size_t k) { return k <= n_ - at_ ? (at_ += k, true) : false; }
  bool U16(uint16_t& v) { return Int(v); }
  bool U32(uint32_t& v) { return Int(v); }
  const char* Here() const { return p_ + at_; }

 private:
  template <typename T>
  bool Int(T& v) {
    if (sizeof(T) > n_ - at_) return false;
    v = 0;
    for (size_t i = 0; i < sizeof(T); i++) v = T(v << 8 | uint8_t(p_[at_ + i]));
    at_ += sizeof(T);
    return true;
  }
  const char* p_;
  size_t n_, at_ = 0;
};

void Append32(std::string& b, uint32_t v) {
  const char c[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  b.append(c, 4);
}

// Appends the answer to one Produce frame (its body, after the length); false on a frame it
// cannot read. acks=0 has no answer.
bool AnswerProduce(const char* p, size_t n, std::string& out) {
  Cursor c(p, n);
  uint16_t key = 0, ver = 0, len = 0, acks = 0;
  uint32_t corr = 0, topics = 0;
  if (!c.U16(key) || !c.U16(ver) || !c.U32(corr) || !c.U16(len) || !c.Skip(len) || key != 0 ||
      ver > 2 || !c.U16(acks) || !c.Skip(4) || !c.U32(topics) || topics > n)
    return false;
  const size_t at = out.size();
  Append32(out, 0);  // the length, set below
  Append32(out, corr);
  Append32(out, topics);
  for (uint32_t t = 0; t < topics; t++) {
    uint32_t parts = 0;
    if (!c.U16(len)) return false;
    const char* name = c.Here();
    if (!c.Skip(len) || !c.U32(parts) || parts > n) return false;
    out.append({char(len >> 8), char(len)});
    out.append(name, len);
    Append32(out, parts);
    for (uint32_t i = 0; i < parts; i++) {
      uint32_t id = 0, size = 0;
      if (!c.U32(id) || !c.U32(size) || !c.Skip(size)) return false;
      Append32(out, id);
      out.append(2 + 8, '\0');                  // error, offset
      if (ver >= 2) out.append(8, char(0xff));  // log append time: none
    }
  }
  if (ver >= 1) Append32(out, 0);  // throttle time
  if (acks == 0)
    out.resize(at);
  else
    Put32(out, at, uint32_t(out.size() - at - 4));
  return true;
}

// The broker the throughput is measured against, on one connection: reads into a large buffer and
// answers every Produce it holds with one send, each partition without error at offset 0 (what the
// Python fake broker answers; it records kcat's frames, but at a few hundred MB/s would bound the
// run it is measured in). Closes on a frame it cannot read. tls: the broker's own TLS (the TLS
// cost of a hop without the hop), or none for plain TCP.
void ServeProduce(int fd, SSL_CTX* tls) {
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return (void)::close(fd);
    }
  }
  std::vector<char> buf(4 << 20);
  size_t have = 0;
  std::string out;
  for (;;) {
    const ssize_t k =
        ssl ? SSL_read(ssl, buf.data() + have, int(std::min<size_t>(buf.size() - have, INT_MAX)))
            : ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (k <= 0) break;
    have += size_t(k);
    size_t at = 0;
    bool bad = false;
    out.clear();
    while (!bad && have - at >= 4) {
      uint32_t len = 0;
      Cursor(buf.data() + at, 4).U32(len);
      if (len > buf.size() - 4)
        bad = true;
      else if (have - at - 4 < len)
        break;
      else if (!AnswerProduce(buf.data() + at + 4, len, out))
        bad = true;
      else
        at += 4 + len;
    }
    if (bad) break;
    if (!out.empty() &&
        (ssl ? SSL_write(ssl, out.data(), int(out.size()))
             : ::send(fd, out.data(), out.size(), MSG_NOSIGNAL)) != ssize_t(out.size()))
      break;
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
  if (ssl) SSL_free(ssl);
  ::close(fd);
}

class Broker {
 public:
  // fd: a listening socket; cpu: where its threads run (-1: anywhere).
  Broker(int fd, int cpu, SSL_CTX* tls = nullptr) : fd_(fd) {
    accept_ = std::jthread([this, cpu, tls] {
      Pin(cpu);
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns_.emplace_back(ServeProduce, c, tls);
      }
    });
  }
  ~Broker() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::vector<std::jthread> conns_;  // each ends with its client's close
  std::jthread accept_;
};

// A listening socket on 10.77.2.1:port in the namespace ns; -1 on failure.
int Listen(const testnet::NetNs& ns, int port) {
  return ns.Call([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "10.77.2.1", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

SSL_CTX* Context(const SSL_METHOD* method, const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  BIO* b = BIO_new_mem_buf(cert.data(), int(cert.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(key.data(), int(key.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, k);
  X509_free(x);
  EVP_PKEY_free(k);
  return ctx;
}

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  bool Write(const std::string& b) {
    size_t n = 0;
    while (n < b.size()) {
      const int k = ssl ? SSL_write(ssl, b.data() + n, int(b.size() - n))
                        : int(::send(fd, b.data() + n, b.size() - n, MSG_NOSIGNAL));
      if (k <= 0) return false;
      n += size_t(k);
    }
    return true;
  }
  bool ReadN(char* p, size_t len) {
    size_t n = 0;
    while (n < len) {
      const int k = ssl ? SSL_read(ssl, p + n, int(len - n)) : int(::recv(fd, p + n, len - n, 0));
      if (k <= 0) return false;
      n += size_t(k);
    }
    return true;
  }
  bool ReadFrame() {
    std::string hdr(4, '\0');
    if (!ReadN(hdr.data(), 4)) return false;
    std::string body(Get32(hdr, 0), '\0');
    return ReadN(body.data(), body.size());
  }
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// Sets the congestion control cc on every IPv4 route of the namespace (the local table's too, which
// carries the loopback legs), once its addresses and links are in place. Broadcast routes carry no
// TCP and are left as they are.
util::Error SetCongestion(const testnet::NetNs& ns, const std::string& cc) {
  const std::string cmd = "ip -n " + ns.Name() + " -4 -o route show table all";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return util::Error("popen: " + std::string(std::strerror(errno)));
  std::vector<std::vector<std::string>> routes;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    std::istringstream words(line);
    std::vector<std::string> route{"route", "change"};
    for (std::string w; words >> w;)
      if (w != "linkdown") route.push_back(w);  // a state, not a route attribute
    if (route.size() > 2 && route[2] != "broadcast") routes.push_back(std::move(route));
  }
  if (::pclose(f) != 0 || routes.empty()) return util::Error(cmd + ": failed or no routes");
  for (auto& r : routes) {
    r.insert(r.end(), {"congctl", cc});
    if (auto err = ns.Ip(r)) return err;
  }
  return {};
}

// The congestion controls of this process's established TCP sockets (the client's, the proxy's
// and the broker's all live here), comma-separated.
std::string CongestionInUse() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    char* end = nullptr;
    const long fd = std::strtol(e.path().filename().c_str(), &end, 10);
    struct stat st {};
    if (*end || ::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    tcp_info info{};
    socklen_t n = sizeof info;
    if (::getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &n) != 0 ||
        info.tcpi_state != 1 /* established */)
      continue;
    char name[16] = {};  // the kernel's TCP_CA_NAME_MAX
    n = sizeof name;
    if (::getsockopt(int(fd), IPPROTO_TCP, TCP_CONGESTION, name, &n) == 0)
      names.insert(std::string(name, ::strnlen(name, n)));
  }
  std::string out;
  for (const auto& s : names) out += (out.empty() ? "" : ",") + s;
  return out.empty() ? "?" : out;
}

// The CPU time in seconds of this process's threads that may run on `cpu` alone: the proxy's
// reactor thread, pinned apart from the client's and the broker's. 0 when nothing is pinned.
double CpuOfThreadsOn(int cpu) {
  if (cpu < 0) return 0;
  uint64_t ns = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    const pid_t tid = pid_t(std::atoi(e.path().filename().c_str()));
    cpu_set_t set;
    if (::sched_getaffinity(tid, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1 ||
        !CPU_ISSET(cpu, &set))
      continue;
    std::ifstream in(e.path() / "schedstat");
    uint64_t run = 0;
    if (in >> run) ns += run;  // time on the CPU, in ns
  }
  return double(ns) / 1e9;
}

// One path's connection and what has been measured on it. The paths of a frame are measured in
// turns of short slices (Interleaved), so that each sees the same moments of a machine that does
// other work beside: a path measured whole after another would see other moments, and their ratio
// would move with what else ran.
class PathRun {
 public:
  PathRun(const testnet::NetNs& client, int port, SSL_CTX* tls, const std::string& frame,
          int proxyCpu)
      : frame_(frame), proxyCpu_(proxyCpu) {
    c_.fd = client.Call([port] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      inet_pton(AF_INET, "10.77.2.1", &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
      }
      // As a Kafka client and the agent's own client side do: a request's last TLS record is not
      // held back for the ACK of the ones before it.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    });
    ok_ = c_.fd >= 0;
    if (ok_ && tls) {
      c_.ssl = SSL_new(tls);
      SSL_set_fd(c_.ssl, c_.fd);
      ok_ = SSL_connect(c_.ssl) == 1;
    }
  }
  bool Ok() const { return ok_; }

  // n round trips of one request at a time. Latency and Throughput are kept out of line so that a
  // profiler can cut its counts at each (callgrind's --dump-before=*PathRun::Latency*).
  [[gnu::noinline]] void Latency(int n) {
    for (int i = 0; i < n && ok_; i++) {
      const auto t0 = Clock::now();
      ok_ = c_.Write(frame_) && c_.ReadFrame();
      rtts_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }

  // Requests with kWindow in flight for about `slice`, then every answer read: the bytes of the
  // slice over its whole time, the proxy thread's run time over the same.
  [[gnu::noinline]] void Throughput(Clock::duration slice) {
    constexpr int kWindow = 8;
    int inFlight = 0;
    size_t sent = 0;
    const double cpu0 = CpuOfThreadsOn(proxyCpu_);
    const auto start = Clock::now(), end = start + slice;
    while (ok_ && Clock::now() < end) {
      while (ok_ && inFlight < kWindow) {
        ok_ = c_.Write(frame_);
        ++inFlight;
        sent += frame_.size();
      }
      ok_ = ok_ && c_.ReadFrame();
      --inFlight;
    }
    if (ok_) congestion_ = CongestionInUse();  // the path's connections are still open
    while (ok_ && inFlight-- > 0) ok_ = c_.ReadFrame();
    took_ += std::chrono::duration<double>(Clock::now() - start).count();
    cpu_ += CpuOfThreadsOn(proxyCpu_) - cpu0;
    sent_ += sent;
  }

  double P50us() {
    if (rtts_.empty()) return 0;
    std::nth_element(rtts_.begin(), rtts_.begin() + rtts_.size() / 2, rtts_.end());
    return rtts_[rtts_.size() / 2];
  }
  double MBps() const { return took_ > 0 ? double(sent_) / took_ / 1e6 : 0; }
  // The proxy thread's CPU per MB of requests.
  double ProxyUsPerMB() const { return sent_ ? cpu_ * 1e6 / (double(sent_) / 1e6) : 0; }
  const std::string& Congestion() const { return congestion_; }

 private:
  Conn c_;
  const std::string& frame_;
  const int proxyCpu_;
  bool ok_ = false;
  std::vector<double> rtts_;
  size_t sent_ = 0;
  double took_ = 0, cpu_ = 0;
  std::string congestion_ = "?";
};

// Measures the paths in turns: 500 round trips each in slices of 50, then `secs` of throughput
// each in slices of 200 ms.
void Interleaved(std::vector<PathRun*> runs, std::chrono::seconds secs) {
  for (int round = 0; round < 10; round++)
    for (PathRun* r : runs) r->Latency(50);
  constexpr auto kSlice = std::chrono::milliseconds(200);
  const auto slices = std::max<int64_t>(1, secs / kSlice);
  for (int64_t i = 0; i < slices; i++)
    for (PathRun* r : runs) r->Throughput(kSlice);
}

// Whether `word` is among the comma-separated choices, or none of `kind` was chosen.
bool Chosen(const std::string& choices, const std::vector<std::string>& kind,
            const std::string& word) {
  const std::string list = "," + choices + ",";
  auto named = [&](const std::string& w) { return list.find("," + w + ",") != std::string::npos; };
  return named(word) || std::none_of(kind.begin(), kind.end(), named);
}

int Run(std::chrono::seconds secs, const std::string& congestion, const std::string& only) {
  if (!testnet::SkipReason().empty()) {
    std::fprintf(stderr, "skipped: %s\n", testnet::SkipReason().c_str());
    return 0;
  }
  log::Main().RemoveFilter("stdout");  // the proxy logs every request at info
  auto cns = testnet::NetNs::Create();
  auto hns = testnet::NetNs::Create();
  if (cns.err || hns.err) return std::fprintf(stderr, "namespaces failed\n"), 1;
  auto& client = *cns.value;
  auto& host = *hns.value;
  const std::string hn = host.Name();
  auto must = [](util::Error err) {
    if (err) {
      std::fprintf(stderr, "%s\n", err.What().c_str());
      std::exit(1);
    }
  };
  must(
      host.Ip({"link", "add", "hc", "type", "veth", "peer", "name", "c0", "netns", client.Name()}));
  must(host.Ip({"addr", "add", "10.77.1.1/24", "dev", "hc"}));
  must(host.Ip({"link", "set", "hc", "up"}));
  must(host.Ip({"addr", "add", "10.77.2.1/32", "dev", "lo"}));
  must(client.Ip({"addr", "add", "10.77.1.2/24", "dev", "c0"}));
  must(client.Ip({"link", "set", "c0", "up"}));
  must(client.Ip({"route", "add", "default", "via", "10.77.1.1"}));
  must(testnet::Run(
      {"ip", "netns", "exec", hn, "sysctl", "-qw", "net.ipv4.conf.hc.route_localnet=1"}));
  for (const char* port : {"9092", "9094"})
    must(testnet::Run({"ip", "netns", "exec", hn, "iptables", "-t", "nat", "-A", "PREROUTING", "-p",
                       "tcp", "-d", "10.77.2.1", "--dport", port, "-j", "DNAT", "--to-destination",
                       "127.0.0.1:9999"}));
  must(SetCongestion(client, congestion));
  must(SetCongestion(host, congestion));

  nk::testing::TempDir dir;
  // kcat's frames, recorded by the broker inside the host namespace (loopback).
  std::string payload;
  for (int i = 0; i < 64; i++) payload += std::string(1023, char('a' + i % 26)) + "\n";
  const std::string msgs = dir.Write("msgs", payload);
  std::map<std::string, std::string> frames;
  const char* kept = std::getenv("NK_KAFKA_BENCH_FRAMES");
  for (const std::string codec : {"none", "gzip"}) {
    const fs::path keep = kept ? fs::path(kept) / (codec + ".bin") : fs::path();
    if (kept && fs::is_regular_file(fs::symlink_status(keep))) {
      // A frame kept by an earlier run is used only whole: its length field covers the rest.
      std::string f = ReadFile(keep);
      if (f.size() >= 8 && ((uint32_t(uint8_t(f[0])) << 24) | (uint32_t(uint8_t(f[1])) << 16) |
                            (uint32_t(uint8_t(f[2])) << 8) | uint32_t(uint8_t(f[3]))) ==
                               f.size() - 4) {
        frames[codec] = std::move(f);
        continue;
      }
    }
    const std::string out = dir.Path() + "/cap-" + codec;
    const pid_t pid = Spawn({"ip",
                             "netns",
                             "exec",
                             hn,
                             "python3",
                             Script(),
                             out,
                             "--",
                             "-P",
                             "-t",
                             "allowed-b",
                             "-p",
                             "0",
                             "-z",
                             codec,
                             "-l",
                             msgs,
                             "-X",
                             "api.version.request=false",
                             "-X",
                             "broker.version.fallback=0.10.0.0",
                             "-X",
                             "linger.ms=100"});
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().filename().string().find("-00-2.bin") != std::string::npos) {
        // kcat's largest request, so that runs compare the same frame
        std::string f = TwoTopics(ReadFile(e.path()));
        if (f.size() > frames[codec].size()) frames[codec] = std::move(f);
      }
    if (frames[codec].empty())
      return std::fprintf(stderr, "no produce frame (%s)\n", codec.c_str()), 1;
    if (kept) {
      // Written under another name and renamed, so that a run stopped half-way keeps no part.
      fs::create_directories(kept);
      const fs::path part = keep.string() + ".part";
      std::ofstream(part, std::ios::binary | std::ios::trunc) << frames[codec];
      fs::rename(part, keep);
    }
  }

  // The client, the proxy's thread and the broker each on a CPU of their own, when there are three.
  std::vector<int> cpus;
  {
    cpu_set_t set;
    ::sched_getaffinity(0, sizeof set, &set);
    for (int i = 0; i < CPU_SETSIZE; i++)
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
    if (cpus.size() < 3) cpus.assign(3, -1);
  }
  std::vector<std::unique_ptr<Broker>> brokers;
  for (const int port : {9092, 9093, 9094}) {
    const int fd = Listen(host, port);
    if (fd < 0)
      return std::fprintf(stderr, "broker listen %d: %s\n", port, std::strerror(errno)), 1;
    brokers.push_back(std::make_unique<Broker>(fd, cpus[2]));
  }

  nk::testing::TestCA ca;
  auto conns = std::make_shared<ConnRegistry>();
  auto policies = std::make_shared<DecodedPolicyMap>();
  auto proxied = std::make_shared<QVNProxiedState>();
  ServerStoreEnv env;
  env.conns = conns;
  auto store = qvnServerConfigMap::New(env);
  common::CACertInfo info{ca.CertPEM(), "cluster"};
  ApplyServerCACert({store, policies, proxied}, &info);
  for (const auto& [sid, addr] : std::vector<std::pair<std::string, std::string>>{
           {"s1", "10.77.2.1:9092"}, {"s2", "10.77.2.1:9094"}}) {
    auto r = keypair::Server("svc", {sid}, {common::kWorkloadServerName});
    nodekeep::UserProxyCertInfo m;
    m.IP = {addr};
    m.Cert = ca.Sign(r.csr).cert;
    m.Priv = r.key;
    m.ServiceID = sid;
    m.ServiceName = sid + "-svc";
    m.ContainerID = "c-" + sid;
    auto rec = std::make_shared<common::ContainerEventsInfo>();
    rec->ContainerID = m.ContainerID;
    m.Container = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, rec);
    if (auto err = store->AddCertInfo(&m)) return std::fprintf(stderr, "cert store\n"), 1;
  }
  common::SecurityPoliciesInfo p1{.PolicyID = "p1",
                                  .PolicySpec = R"({"metadata":{"name":"kp"},"spec":{
      "options":{"l7_protocol":"kafka"},
      "access":[{"roles":["web"],"rules":{"l7_access":[{"resources":["allowed*"],"actions":["*"]}]}}]}})",
                                  .PolicyVersion = 1};
  common::SecurityPoliciesInfo p2{.PolicyID = "p2",
                                  .PolicySpec = R"({"metadata":{"name":"sp"},"spec":{
      "access":[{"roles":["web"]}]}})",
                                  .PolicyVersion = 1};
  policies->InsertPolicyInfo(&p1);
  policies->InsertPolicyInfo(&p2);

  auto events = util::MakeChan<SecEventPtr>(kSecEventQueueCap);
  std::jthread drain([events] {
    while (events->recv().ok) {
    }
  });
  ProxySettings s;
  s.threads = 1;
  s.addressTransparency = false;
  ProxyServices v;
  v.helpers.serverCerts = store;
  v.helpers.policies = policies;
  v.helpers.conns = conns;
  v.helpers.proxied = proxied;
  v.helpers.dstTrack = std::make_shared<ct::DstTrack>(45s, nullptr, util::Clock::Real());
  v.helpers.ap = std::make_shared<Attachments>();
  v.helpers.svcInfoer = std::make_shared<NoSpecs>();
  v.helpers.fails = std::make_shared<failCache>();
  // Which addresses are local: the host namespace's own, as the agent reads them there.
  v.clients = host.Call([] {
    ClientStoreEnv env;
    env.getInfo = [] {
      nk::host::Info i;
      i.Interfaces = nk::host::GetInterfaces();
      return i;
    };
    return qvnClientInitialize(env);
  });
  auto access = std::make_shared<AccessEvents>(AccessEventSettings{}, util::Clock::Real());
  v.authz = std::make_shared<PolicyEvaluation>(events, access);
  v.l7 = std::make_shared<L7Inspection>(KafkaSettings{events, access, false, nullptr});
  auto proxy = host.Call([&] {
    Pin(cpus[1]);  // the reactor thread starts from this one
    auto p = std::make_unique<Proxy>(s, v);
    if (p->Listen()) std::exit(1);
    p->Start();
    return p;
  });

  // The client's identity: the role "web".
  auto id = keypair::Client("bench", {"bench-name"}, {"3.web"});
  const std::string cert = ca.Sign(id.csr).cert;
  SSL_CTX* tls = Context(TLS_client_method(), cert, id.key);
  // A broker speaking TLS itself: what the TLS of a hop costs without the hop.
  auto sid = keypair::Server("svc", {"s3"}, {common::kWorkloadServerName});
  SSL_CTX* brokerTls = Context(TLS_server_method(), ca.Sign(sid.csr).cert, sid.key);
  {
    const int fd = Listen(host, 9095);
    if (fd < 0) return std::fprintf(stderr, "broker listen 9095: %s\n", std::strerror(errno)), 1;
    brokers.push_back(std::make_unique<Broker>(fd, cpus[2], brokerTls));
  }

  Pin(cpus[0]);
  std::printf("congestion control set on the bench's routes: %s\n", congestion.c_str());
  std::printf("%-6s %-6s %7s %10s %10s %14s  %s\n", "codec", "path", "frame", "p50 (us)", "MB/s",
              "proxy us/MB", "ran with");
  for (const auto& [codec, frame] : frames) {
    std::vector<std::pair<std::string, std::unique_ptr<PathRun>>> runs;
    for (const auto& [path, port] : std::vector<std::pair<std::string, int>>{
             {"direct", 9093}, {"tls", 9095}, {"splice", 9094}, {"kafka", 9092}}) {
      if (!Chosen(only, {"direct", "tls", "splice", "kafka"}, path) ||
          !Chosen(only, {"none", "gzip"}, codec))
        continue;
      runs.emplace_back(path, std::make_unique<PathRun>(
                                  client, port, path == "direct" ? nullptr : tls, frame, cpus[1]));
    }
    std::vector<PathRun*> measured;
    for (auto& [path, r] : runs)
      if (r->Ok()) measured.push_back(r.get());
    Interleaved(measured, secs);
    for (auto& [path, r] : runs) {
      if (!r->Ok())
        std::printf("%-6s %-6s failed\n", codec.c_str(), path.c_str());
      else
        std::printf("%-6s %-6s %7zu %10.0f %10.1f %14.0f  %s\n", codec.c_str(), path.c_str(),
                    frame.size(), r->P50us(), r->MBps(), r->ProxyUsPerMB(),
                    r->Congestion().c_str());
    }
  }
  SSL_CTX_free(tls);
  proxy.reset();
  brokers.clear();
  SSL_CTX_free(brokerTls);
  events->close();
  return 0;
}

}  // namespace
}  // namespace nk::proxy

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  return nk::proxy::Run(std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 3),
                        argc > 2 ? argv[2] : "cubic", argc > 3 ? argv[3] : "");
}
