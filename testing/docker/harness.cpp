#include "testing/docker/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nk::testdocker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Which(const std::string& name, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Debian's docker.io client (another "docker" earlier in PATH may be of another version).
std::string DockerCLI() { return Which("docker", {"/usr/bin", "/usr/local/bin"}); }
std::string Dockerd() { return Which("dockerd", {"/usr/sbin", "/usr/bin", "/usr/local/sbin"}); }

// Runs argv without a shell; output (stdout only) into out. Returns the exit status.
int Capture(const std::vector<std::string>& argv, std::string& out, std::string& err_out) {
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(outp[1]);
  ::close(errp[1]);
  std::thread errs([&] {
    char b[4096];
    ssize_t n;
    while ((n = ::read(errp[0], b, sizeof b)) > 0) err_out.append(b, static_cast<size_t>(n));
  });
  char b[4096];
  ssize_t n;
  while ((n = ::read(outp[0], b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
  errs.join();
  ::close(outp[0]);
  ::close(errp[0]);
  return testnet::Wait(pid);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// True once the daemon answers GET /_ping on its socket.
bool Pings(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socket.c_str(), sizeof sa.sun_path - 1);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = "GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      std::string resp;
      char b[512];
      ssize_t n;
      while ((n = ::read(fd, b, sizeof b)) > 0) resp.append(b, static_cast<size_t>(n));
      ok = resp.starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

// Mount points below dir, deepest first.
std::vector<std::string> MountsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point.starts_with(dir + "/")) out.push_back(point);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

std::string DockerHost::SkipReason() {
  if (::geteuid() != 0) return "a real Docker daemon needs root";
  if (Dockerd().empty()) return "dockerd not found (Debian package docker.io)";
  if (DockerCLI().empty()) return "docker client not found (Debian package docker.io)";
  if (::access("/bin/busybox", X_OK) != 0) return "/bin/busybox not found (busybox-static)";
  if (::access("/usr/bin/tar", X_OK) != 0 && ::access("/bin/tar", X_OK) != 0)
    return "tar not found";
  if (!fs::exists("/sys/fs/cgroup/devices") && !fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
    return "no devices cgroup: dockerd cannot start containers here";
  }
  return testnet::SkipReason();
}

std::unique_ptr<DockerHost> DockerHost::Start() {
  std::unique_ptr<DockerHost> h(new DockerHost());
  h->Launch();
  return h;
}

void DockerHost::Launch() {
  auto ns = testnet::NetNs::Create();
  if (ns.err) throw std::runtime_error("netns: " + ns.err.What());
  ns_ = std::move(ns.value);
  char tmpl[] = "/tmp/nkdk.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  socket_ = dir_ + "/docker.sock";
  std::ofstream(dir_ + "/daemon.json") << "{}\n";
  StartDaemon();

  // The image: a root holding busybox and the commands the tests run.
  fs::create_directories(dir_ + "/image/bin");
  fs::copy_file("/bin/busybox", dir_ + "/image/bin/busybox");
  for (const char* cmd : {"sh", "sleep", "cat", "true", "echo"}) {
    fs::create_symlink("busybox", dir_ + "/image/bin/" + cmd);
  }
  std::string out, err;
  std::string tar = ::access("/usr/bin/tar", X_OK) == 0 ? "/usr/bin/tar" : "/bin/tar";
  if (Capture({tar, "-C", dir_ + "/image", "-cf", dir_ + "/image.tar", "."}, out, err) != 0) {
    throw std::runtime_error("tar: " + err);
  }
  Docker({"import", dir_ + "/image.tar", kImage});
  image_id_ = Docker({"image", "inspect", "--format", "{{.Id}}", kImage});
}

void DockerHost::StartDaemon() {
  std::string tag = "nk" + fs::path(dir_).extension().string().substr(1);

  const std::vector<std::string> argv = {Dockerd(),
                                         "--config-file",
                                         dir_ + "/daemon.json",
                                         "--data-root",
                                         dir_ + "/data",
                                         "--exec-root",
                                         dir_ + "/exec",
                                         "--pidfile",
                                         dir_ + "/docker.pid",
                                         "--host",
                                         "unix://" + socket_,
                                         "--bridge=none",
                                         "--iptables=false",
                                         "--ip6tables=false",
                                         "--ip-masq=false",
                                         "--storage-driver=vfs",
                                         "--containerd-namespace",
                                         tag,
                                         "--containerd-plugins-namespace",
                                         tag + "p",
                                         "--shutdown-timeout",
                                         "2"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string log = dir_ + "/dockerd.log";
  pid_ = ns_->Fork([&] {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 126;
    ::setsid();
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(args[0], args.data());
    return 127;
  });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!Pings(socket_)) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      Shutdown();
      throw std::runtime_error("dockerd ended at start: " +
                               text.substr(text.size() > 2000 ? text.size() - 2000 : 0));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Shutdown();
      throw std::runtime_error("dockerd did not answer within 60 s");
    }
    std::this_thread::sleep_for(50ms);
  }
}

void DockerHost::StopDaemon() {
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int status;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
}

void DockerHost::RestartDaemon() {
  if (pid_ > 0) StopDaemon();
  StartDaemon();
}

std::string DockerHost::Docker(const std::vector<std::string>& args) const {
  // The client's own settings stay in the test directory, away from the caller's home.
  std::vector<std::string> argv = {DockerCLI(), "--config", dir_ + "/cli", "--host",
                                   "unix://" + socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out, err;
  int rc = Capture(argv, out, err);
  if (rc != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("docker" + line + " failed (" + std::to_string(rc) + "): " + err);
  }
  return Trim(out);
}

std::string DockerHost::Run(const std::string& name, const std::vector<std::string>& cmd,
                            const std::vector<std::string>& options) const {
  std::vector<std::string> args = {"run", "-d", "--network", "none", "--name", name};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(kImage);
  args.insert(args.end(), cmd.begin(), cmd.end());
  return Docker(args);
}

void DockerHost::Shutdown() {
  if (pid_ > 0) {
    try {
      std::string ids = Docker({"ps", "-aq"});
      std::istringstream in(ids);
      std::vector<std::string> rm = {"rm", "-f"};
      for (std::string id; in >> id;) rm.push_back(id);
      if (rm.size() > 2) Docker(rm);
    } catch (const std::exception&) {
      // the daemon is stopped below whatever its containers' state
    }
    StopDaemon();
  }
  if (!dir_.empty()) {
    for (const auto& m : MountsBelow(dir_)) ::umount2(m.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
  ns_.reset();
}

DockerHost::~DockerHost() { Shutdown(); }

}  // namespace nk::testdocker
