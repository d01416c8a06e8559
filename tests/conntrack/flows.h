#pragma once
// Real TCP flows for conntrack tests, made with plain socket calls on the calling thread (inside a
// test namespace), and commands run inside that namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testing/netns/netns.h"
#include "util/command.h"

namespace nk::testflows {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of a FIN (no TIME_WAIT on this side).
  void Abort() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Reset();
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in Addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

inline std::string Text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

inline std::string LocalText(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return Text(a);
}

// A listening socket on ip:port (port 0: any); invalid on failure.
inline Fd Listen(const std::string& ip, uint16_t port = 0) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Addr(ip, port);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.get(), 4096) != 0) {
    return Fd();
  }
  return s;
}

// A socket bound to ip:0, not yet connected (its port is known before the SYN).
inline Fd Bound(const std::string& ip) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Addr(ip, 0);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

inline bool Connect(const Fd& s, const std::string& ip, uint16_t port) {
  sockaddr_in a = Addr(ip, port);
  return connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

inline Fd Dial(const std::string& ip, uint16_t port) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return Connect(s, ip, port) ? std::move(s) : Fd();
}

inline Fd Accept(const Fd& l, std::string* peer = nullptr) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  Fd c(accept4(l.get(), reinterpret_cast<sockaddr*>(&a), &n, SOCK_CLOEXEC));
  if (peer) *peer = Text(a);
  return c;
}

// "ip netns exec <ns> <argv...>": the command's output and error.
inline util::Result<std::string> InNs(const testnet::NetNs& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"netns", "exec", ns.Name()});
  return util::RunCommand("ip", argv, std::chrono::seconds(10));
}

// Puts TCP flows to or from `port` into conntrack zone 1 (both directions are sent locally).
inline util::Error ZoneOne(const testnet::NetNs& ns, uint16_t port) {
  for (const char* dir : {"--dport", "--sport"}) {
    auto r = InNs(ns, {"iptables", "-t", "raw", "-A", "OUTPUT", "-p", "tcp", dir,
                       std::to_string(port), "-j", "CT", "--zone", "1"});
    if (r.err) return util::Error(r.err.What() + ": " + r.value);
  }
  return {};
}

// Whether a tool is on the search path.
inline bool Have(const std::string& tool) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (access((p.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace nk::testflows
