#pragma once
// Child processes and raw sockets for the HTTP layer's tests: programs started without a shell,
// their standard output captured, an inherited listening socket for the Python peers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nk::l7http::test {

// A listening socket on 127.0.0.1 at a free port, inheritable by a child.
inline int ListenInheritable(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("listen");
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A child running argv from PATH with its standard output on a pipe; killed and reaped with the
// object unless Wait has reaped it.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[1], 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    out_ = p[0];
  }
  ~Proc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // Reads the output to its end (within `limit`) and reaps the child: (exit status, output).
  std::pair<int, std::string> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pf{out_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

inline std::pair<int, std::string> Run(const std::vector<std::string>& argv) {
  return Proc(argv).Wait();
}

// A blocking client socket to 127.0.0.1:port that reads everything until the peer closes.
class Raw {
 public:
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect");
    }
  }
  ~Raw() { ::close(fd_); }
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early
      off += static_cast<size_t>(n);
    }
  }
  // Everything until the end of the stream, or until nothing comes for `quiet`.
  std::string ReadAll(std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(quiet.count())) <= 0) {
        timed_out_ = true;
        break;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until `marker` has been seen (or the stream ends).
  std::string ReadUntil(const std::string& marker) {
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 10000) <= 0 || ::recv(fd_, &c, 1, 0) != 1) break;
      out += c;
    }
    return out;
  }
  bool TimedOut() const { return timed_out_; }

 private:
  int fd_ = -1;
  bool timed_out_ = false;
};

// A backend on 127.0.0.1 that records every byte it receives and answers by script: for each
// (end, answer) step in turn it waits until the bytes received on the connection hold `end` after
// the previous step's, then sends `answer`. Each connection is served by a thread of its own and
// runs the script from its start.
class RawBackend {
 public:
  using Script = std::vector<std::pair<std::string, std::string>>;
  explicit RawBackend(Script script) : script_(std::move(script)) {
    fd_ = ListenInheritable(port_);
    th_ = std::thread([this] { run(); });
  }
  ~RawBackend() {
    stop_ = true;
    th_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  RawBackend(const RawBackend&) = delete;
  RawBackend& operator=(const RawBackend&) = delete;

  uint16_t Port() const { return port_; }
  // All bytes received so far, over every connection.
  std::string Received() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }
  void serve(int c) {
    std::string conn;  // this connection's bytes
    size_t step = 0, from = 0;
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      while (step < script_.size()) {
        size_t at = conn.find(script_[step].first, from);
        if (at == std::string::npos) break;
        from = at + script_[step].first.size();
        const std::string& a = script_[step++].second;
        for (size_t off = 0; off < a.size();) {
          ssize_t n = ::send(c, a.data() + off, a.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
      pollfd pf{c, POLLIN, 0};
      if (::poll(&pf, 1, 50) == 0) continue;
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      conn.append(buf.data(), static_cast<size_t>(n));
      std::lock_guard l(mu_);
      got_.append(buf.data(), static_cast<size_t>(n));
    }
  }

  Script script_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string got_;  // guarded by mu_
  std::thread th_;
  std::vector<std::thread> conns_;  // used by th_ alone until it has been joined
};

}  // namespace nk::l7http::test
