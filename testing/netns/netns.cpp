#include "testing/netns/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

extern char** environ;

namespace nk::testnet {
namespace {

std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::string NsPath(const std::string& name) { return "/var/run/netns/" + name; }

}  // namespace

util::Error Run(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return util::Error("pipe: " + std::string(strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string output;
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, n);
  }
  close(out[0]);
  if (rc != 0) return util::Error(Joined(argv) + ": " + strerror(rc));
  int status = Wait(pid);
  if (status != 0) {
    return util::Error(Joined(argv) + ": status " + std::to_string(status) + ": " + output);
  }
  return {};
}

util::Error InOwnNetwork(const std::function<void()>& f) {
  return OnNewThread(
      [] {
        if (unshare(CLONE_NEWNET) != 0) {
          return util::Error("unshare a network namespace: " + std::string(strerror(errno)));
        }
        util::Error err;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq r{};
        strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &r) != 0 ||
            (r.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &r) != 0)) {
          err = util::Error("loopback up: " + std::string(strerror(errno)));
        }
        if (s >= 0) close(s);
        return err;
      },
      f);
}

util::Error OnNewThread(const std::function<util::Error()>& enter, const std::function<void()>& f) {
  util::Error err;
  std::exception_ptr thrown;
  std::thread([&] {
    if ((err = enter())) return;
    try {
      f();
    } catch (...) {
      thrown = std::current_exception();
    }
  }).join();
  if (thrown) std::rethrow_exception(thrown);
  return err;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

const std::string& SkipReason() {
  static const std::string reason = [] {
    if (geteuid() != 0) return std::string("needs root to create network namespaces");
    if (Run({"ip", "-V"})) return std::string("the ip tool (iproute2) is missing");
    auto ns = NetNs::Create();
    if (ns.err) return "cannot create a network namespace: " + ns.err.What();
    return std::string();
  }();
  return reason;
}

util::Result<std::unique_ptr<NetNs>> NetNs::Create() {
  static std::atomic<int> counter{0};
  std::string name = "nk-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  if (auto err = Run({"ip", "netns", "add", name})) return {nullptr, err};
  std::unique_ptr<NetNs> ns(new NetNs(name));
  if (auto err = ns->Ip({"link", "set", "lo", "up"})) return {nullptr, err};
  return {std::move(ns), {}};
}

NetNs::~NetNs() { (void)Run({"ip", "netns", "del", name_}); }

util::Error NetNs::Ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-n", name_});
  return Run(args);
}

util::Error NetNs::Enter() const {
  int fd = open(NsPath(name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Error("open " + NsPath(name_) + ": " + strerror(errno));
  int rc = setns(fd, CLONE_NEWNET);
  int e = errno;
  close(fd);
  if (rc != 0) return util::Error("setns " + name_ + ": " + strerror(e));
  return {};
}

void NetNs::Check(const util::Error& err) {
  if (err) throw std::runtime_error(err.What());
}

std::jthread NetNs::Thread(std::function<void(std::stop_token)> f) const {
  // Entering before the thread runs any of f keeps every socket f opens in the namespace.
  return std::jthread([this, f = std::move(f)](std::stop_token st) {
    Check(Enter());
    f(st);
  });
}

pid_t NetNs::Fork(const std::function<int()>& f) const {
  // Opened before the fork so the child needs no allocation to enter.
  int fd = open(NsPath(name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (setns(fd, CLONE_NEWNET) != 0) _exit(127);
    close(fd);
    _exit(f());
  }
  close(fd);
  return pid;
}

Children::Children(const NetNs& ns) : ns_(ns) {
  if (pipe2(quit_, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(strerror(errno)));
}

Children::~Children() {
  close(quit_[1]);
  for (auto [pid, fd] : kids_) {
    if (pid > 0) Wait(pid);
    close(fd);
  }
  close(quit_[0]);
}

void Notify(int fd, char c) { (void)!write(fd, &c, 1); }

pid_t Children::Start(const std::function<void(int notify)>& body) {
  int notify[2];
  if (pipe2(notify, O_CLOEXEC) != 0) return -1;
  const int quit_r = quit_[0], quit_w = quit_[1];
  pid_t pid = ns_.Fork([&] {
    close(notify[0]);
    close(quit_w);
    body(notify[1]);
    char b;
    while (read(quit_r, &b, 1) < 0 && errno == EINTR) {
    }
    return 0;
  });
  close(notify[1]);
  kids_.emplace_back(pid, notify[0]);
  if (pid < 0) return -1;
  return Next(pid) == 'r' ? pid : -1;
}

char Children::Next(pid_t pid) {
  for (auto [p, fd] : kids_) {
    if (p != pid) continue;
    char c = 0;
    ssize_t n;
    while ((n = read(fd, &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 ? c : '\0';
  }
  return '\0';
}

}  // namespace nk::testnet
