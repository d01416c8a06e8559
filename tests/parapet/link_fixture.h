#pragma once
// What the controller-link tests share: the Go fake controller as a child process, and small
// stand-ins for the five managers that record what the link asks of them.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "parapet/client.h"
#include "safe/container.h"
#include "util/clock.h"

namespace nk::parapet::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;

inline std::string FakeControllerPath() {
  const char* bin = std::getenv("NK_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/testing/bin/fake_controller";
}

// A fresh folder under the temporary directory, removed with everything in it when the process
// that made it ends normally (not by a forked child that happens to run exit handlers).
inline std::string TempDir() {
  struct Made {
    std::mutex mu;
    std::vector<std::string> dirs;
    const pid_t owner = ::getpid();
    ~Made() {
      if (::getpid() != owner) return;
      std::error_code ec;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
  };
  static Made made;
  std::string t = (std::filesystem::temp_directory_path() / "nk-link-XXXXXX").string();
  if (!::mkdtemp(t.data())) std::abort();
  std::lock_guard lk(made.mu);
  made.dirs.push_back(t);
  return t;
}

// Runs a program with its standard input and output on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    CloseInput();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  int in() const { return in_; }
  int out() const { return out_; }
  // Closes the program's input once: the number may belong to someone else's file afterwards.
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

 private:
  pid_t pid_;
  int in_, out_;
};

// The fake controller's test CA (with its key) and server certificates, made once.
inline const std::string& Certs() {
  static const std::string dir = [] {
    std::string d = TempDir();
    Child c({FakeControllerPath(), "certs", d});
    char b;
    while (::read(c.out(), &b, 1) > 0) {
    }
    return d;
  }();
  return dir;
}

// The fake controller: its port, the events it reports, and commands to it.
class FakeController {
 public:
  // certs: a folder made by `fake_controller certs`.
  // sign: the fake sends its CA and signs certificate requests (-sign).
  // extra: more arguments of serve; wrap: a command line the fake runs under (e.g. nsenter).
  FakeController(const std::string& certs, const std::string& cert = "good",
                 const std::string& mode = "normal", const std::string& resync = "allow",
                 bool sign = false, const std::vector<std::string>& extra = {},
                 const std::vector<std::string>& wrap = {})
      : child_(Args(certs, cert, mode, resync, sign, extra, wrap)) {
    reader_ = std::thread([this] { ReadLoop(); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return port_ != 0 || done_; });
  }
  ~FakeController() {
    child_.CloseInput();  // the fake ends when its input does
    reader_.join();
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits up to `timeout` for the next event of kind `ev` (earlier events of other kinds are
  // skipped); a null value when none came.
  Json Next(const std::string& ev, std::chrono::milliseconds timeout = 20s) {
    return NextOf({ev}, timeout);
  }
  // The same for the next event of any of the kinds `evs`.
  Json NextOf(std::initializer_list<std::string> evs, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!events_.empty()) {
        Json e = std::move(events_.front());
        events_.pop_front();
        for (const std::string& ev : evs)
          if (e["ev"] == ev) return e;
      }
      if (done_ || !cv_.wait_until(lk, deadline, [&] { return !events_.empty() || done_; }))
        return Json();
    }
  }
  // The next value received whose first message is of kind `kind`.
  Json NextValue(const std::string& kind, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return Json();
      Json e = Next("recv", left);
      if (e.is_null()) return e;
      if (!e["msgs"].empty() && e["msgs"][0]["MsgType"] == kind) return e["msgs"];
    }
  }
  void Command(const std::string& line) {
    std::string l = line + "\n";
    if (::write(child_.in(), l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
  }
  void Send(const Json& list) { Command("send " + list.dump()); }

 private:
  static std::vector<std::string> Args(const std::string& certs, const std::string& cert,
                                       const std::string& mode, const std::string& resync,
                                       bool sign, const std::vector<std::string>& extra,
                                       const std::vector<std::string>& wrap) {
    std::vector<std::string> v = wrap;
    v.insert(v.end(), {FakeControllerPath(), "serve", "-certs", certs, "-cert", cert, "-mode", mode,
                       "-resync", resync});
    if (sign) v.push_back("-sign");
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  }
  void ReadLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(child_.out(), chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        std::string line = buf.substr(0, nl);
        std::lock_guard lk(mu_);
        if (line.starts_with("listening ")) {
          port_ = std::stoi(line.substr(10));
        } else {
          events_.push_back(Json::parse(line, nullptr, false));
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;             // guarded by mu_
  std::deque<Json> events_;  // guarded by mu_
  bool done_ = false;        // guarded by mu_
};

// ---- Managers ----

class FakeLinks : public LinkManager {
 public:
  bool Exists(uint64_t id) override {
    std::lock_guard lk(m);
    return existing.count(id) > 0;
  }
  bool FilteredNodekeepLink(const common::LinksInfo&) override { return false; }
  std::vector<LinkPtr> GetAll() override {
    std::lock_guard lk(m);
    return all;
  }
  bool IgnoreLinks(const std::string& name) override { return name == "ignored"; }
  std::shared_mutex& LinkMutex() override { return mu; }
  void Silence(const std::vector<std::string>& ids) override {
    std::lock_guard lk(m);
    silenced.push_back(ids);
  }
  std::vector<LinkPtr> UnSilence(const std::vector<std::string>& cids) override {
    std::lock_guard lk(m);
    unsilenced.push_back(cids);
    return all;
  }
  void UnSilenceAll() override {}

  std::shared_mutex mu;
  std::mutex m;
  std::set<uint64_t> existing;                       // guarded by m
  std::vector<LinkPtr> all;                          // guarded by m
  std::vector<std::vector<std::string>> silenced;    // guarded by m
  std::vector<std::vector<std::string>> unsilenced;  // guarded by m
};

class FakeContainers : public ContainerManager {
 public:
  std::vector<safe::ContainerPtr> AllContainers() override {
    std::lock_guard lk(m);
    return all;
  }
  util::Result<std::shared_ptr<common::ContainerEventsInfo>> CopyContainer(
      const std::shared_ptr<common::ContainerEventsInfo>& r) override {
    return {std::make_shared<common::ContainerEventsInfo>(*r), {}};
  }
  std::mutex m;
  std::vector<safe::ContainerPtr> all;  // guarded by m
};

class FakeCerts : public CertManager {
 public:
  std::vector<std::shared_ptr<common::TLSInfo>> GetAll() override {
    std::lock_guard lk(m);
    return all;
  }
  std::mutex m;
  std::vector<std::shared_ptr<common::TLSInfo>> all;  // guarded by m
};

class FakeCSR : public CSRManager {
 public:
  bool Ready() override { return ready; }
  void SetReady(bool r) override { ready = r; }
  std::atomic<bool> ready = true;
};

class FakeGen : public GenManager {
 public:
  util::Error AddException(const std::string& rule) override {
    std::lock_guard lk(m);
    exceptions.push_back(rule);
    return {};
  }
  std::string ConfigDir() override { return dir; }
  util::Error DeleteAllExceptions() override {
    std::lock_guard lk(m);
    exceptions.push_back("<delete all>");
    return {};
  }
  void HandleContainerMDs(const std::vector<common::Ref<common::ContainerMDInfo>>& mds) override {
    std::lock_guard lk(m);
    containerMDs += static_cast<int>(mds.size());
  }
  void HandleSecurityMessageInfo(const common::SecurityMessageInfo&, const StatusChan&) override {
    securityMessages++;
  }
  void ReceiveCert(const common::CASignInfo& info) override {
    std::lock_guard lk(m);
    certs.push_back(info.CertPEM);
  }
  void SetAllPoliciesToPermissive() override { permissive++; }
  void SetParapetIP(std::vector<std::string> v) override {
    std::lock_guard lk(m);
    ips = std::move(v);
  }
  std::string ParapetAddr() override {
    std::lock_guard lk(m);
    return addr;
  }
  std::vector<std::string> ParapetIP() override {
    std::lock_guard lk(m);
    return ips;
  }
  uint64_t ParapetPort() override {
    std::lock_guard lk(m);
    return std::stoull(addr.substr(addr.rfind(':') + 1));
  }

  std::string dir;
  std::mutex m;
  std::string addr;                           // guarded by m
  std::vector<std::string> ips{"127.0.0.1"};  // guarded by m
  std::vector<std::string> exceptions;        // guarded by m
  std::vector<std::string> certs;             // guarded by m
  int containerMDs = 0;                       // guarded by m
  std::atomic<int> securityMessages = 0;
  std::atomic<int> permissive = 0;
};

}  // namespace nk::parapet::testing
