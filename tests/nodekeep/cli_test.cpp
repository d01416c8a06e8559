// The `nodekeep` binary run as a real process: exit statuses, texts, and the settings dump; a
// hostile controller message through the Go fake controller.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/jsonform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "otk-S3cr3t-9f1c";

struct Outcome {
  int status = -1;  // exit status, or -1 when it had to be killed
  std::string out, err;
};

// Runs `argv` with SORVEL_DIR=`logDir` and collects its output; kills it after `limit`.
Outcome RunBinary(std::vector<std::string> argv, const std::string& logDir,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setenv("SORVEL_DIR", logDir.c_str(), 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  auto deadline = Clock::now() + limit;
  bool killed = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (!killed) ::kill(pid, SIGKILL);
      killed = true;
      deadline = Clock::now() + std::chrono::seconds(5);
    }
    if (::poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? o.out : o.err).append(buf, n);
      }
    }
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  o.status = !killed && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return o;
}

std::string Binary() {
  return std::string(std::getenv("NK_BINARY_DIR")) + "/src/nodekeep/nodekeep";
}

// True when this test may make namespaces of its own (root with unshare and nsenter).
bool CanUnshare() {
  return ::geteuid() == 0 &&
         std::system(
             "unshare --mount --pid --net --fork true 2>/dev/null && nsenter --version "
             ">/dev/null 2>&1") == 0;
}

bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) n++;
  return n;
}

// Runs a shell command and returns what it printed.
std::string Shell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A started process the test watches: SORVEL_DIR=`logDir`, standard output and error to `out`,
// optionally a lower soft limit of open files.
class Started {
 public:
  Started(std::vector<std::string> argv, const std::string& logDir, const std::string& out,
          rlim_t softFiles = 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("SORVEL_DIR", logDir.c_str(), 1);
      if (softFiles > 0) {
        struct rlimit rl {};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = softFiles;
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Started() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // The first child of the started process (the agent under unshare), 0 when there is none.
  pid_t Child() const {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadAll(e.path().string() + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid_) return std::stoi(e.path().filename().string());
    }
    return 0;
  }
  // The exit status (128 plus the signal's number for a signal), or -1 after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    int ws = 0;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      }
      ::usleep(20'000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits up to `limit` for `text` to appear in the file at `path`.
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline; ::usleep(100'000)) {
    if (ReadAll(path).find(text) != std::string::npos) return true;
  }
  return false;
}

class Nodekeep : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nk-cli-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    logs_ = dir_ + "/logs";
    fs::create_directories(logs_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Every file the run left in its log directory, joined.
  std::string Logs() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(logs_)) {
      std::ifstream in(e.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  std::string dir_, logs_;
};

TEST_F(Nodekeep, ExitStatusesAndTexts) {
  const std::string prefix = "one_time_key: " + std::string(kSecret) + "\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* config;  // nullptr: no config.yaml
    int status;
    std::string inOut, inErr;
  } cases[] = {
      {"help", {"--help"}, nullptr, 0, "", "Must specify a value for the 'parapet_address'"},
      {"short help", {"-h"}, nullptr, 0, "", "Options:\n  -d, --dir string"},
      {"undefined option", {"--bogus"}, nullptr, 2, "", "--bogus"},
      {"missing value", {"--dir"}, nullptr, 2, "", "Config File:"},
      {"hidden options and a missing file",
       {"--sorvelURL", "u", "--sorvelTLSNoVerify", "--tokenstore", "t", "--sorveloutdir", "o", "-d",
        "DIR/none"},
       nullptr,
       1,
       "Fatal error config file: open DIR/none/config.yaml",
       ""},
      {"config.yaml is a directory",
       {"--dir", "DIR/isdir/"},
       nullptr,
       1,
       "Fatal error config file: ",
       ""},
      {"empty file",
       {"-d", "DIR"},
       "",
       1,
       "",
       "Error: Config file DIR/config.yaml does not specify a valid value for parapet_address\n"},
      {"no controller address",
       {"-d", "DIR"},
       "parapet_address: ''\n",
       1,
       "",
       "does not specify a valid value for parapet_address"},
      {"not YAML", {"-d", "DIR"}, "parapet_address: [\n", 1, "Fatal error config file: ", ""},
      {"duplicate key",
       {"-d", "DIR"},
       "parapet_address: a:1\nParapet_Address: b:1\n",
       1,
       "Fatal error config file: ",
       ""},
      {"bad controller address",
       {"-d", "DIR"},
       "parapet_address: a:b:c\n",
       1,
       "invalid format for Parapet address=a:b:c, correct format is 'ip_addr:port'",
       ""},
      {"bad port",
       {"-d", "DIR"},
       "parapet_address: 127.0.0.1:x\n",
       1,
       "invalid Parapet port number x",
       ""},
      {"bad console level",
       {"-d", "DIR"},
       "parapet_address: 127.0.0.1:1\nconsole_log_level: info\n",
       1,
       "invalid console log level info",
       ""},
      {"bad file level",
       {"-d", "DIR"},
       "parapet_address: 127.0.0.1:1\nfile_log_level: ERROR\n",
       1,
       "invalid file log level ERROR",
       ""},
      {"host tag conflict",
       {"-d", "DIR"},
       "parapet_address: 127.0.0.1:1\nsite_name: a\nhost_tags: {site_name: b}\n",
       1,
       "host tag site_name conflicts with config parameter site_name",
       ""},
  };
  fs::create_directories(dir_ + "/isdir/config.yaml");
  auto subst = [&](std::string s) {
    for (size_t p; (p = s.find("DIR")) != std::string::npos;) s.replace(p, 3, dir_);
    return s;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(dir_ + "/config.yaml");
    if (tc.config) std::ofstream(dir_ + "/config.yaml") << prefix << tc.config;
    std::vector<std::string> argv = {Binary()};
    for (const auto& a : tc.args) argv.push_back(subst(a));
    Outcome o = RunBinary(argv, logs_);
    EXPECT_EQ(o.status, tc.status) << o.out << o.err;
    EXPECT_NE(o.out.find(subst(tc.inOut)), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(subst(tc.inErr)), std::string::npos) << o.err;
    EXPECT_EQ((o.out + o.err + Logs()).find(kSecret), std::string::npos);
    EXPECT_EQ(o.err.find("sorvelURL"), std::string::npos);
  }
}

TEST_F(Nodekeep, SettingsDumpLeavesTheOneTimeKeyOut) {
  // The health port is taken, so start-up ends at the listener, after the dump.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v4(), 0});
  std::ofstream(dir_ + "/config.yaml")
      << "parapet_address: 127.0.0.1:1\none_time_key: " << kSecret
      << "\nfile_log_level: DEBUG\nlisten_port_health: " << taken.local_endpoint().port() << "\n";
  Outcome o = RunBinary({Binary(), "-d", dir_}, logs_);
  EXPECT_EQ(o.status, 1);
  std::string all = o.out + o.err + Logs();
  EXPECT_NE(all.find("all settings: {"), std::string::npos) << all;
  EXPECT_NE(Logs().find("\"ParapetAddress\": \"127.0.0.1:1\""), std::string::npos) << Logs();
  EXPECT_EQ(all.find(kSecret), std::string::npos);
  EXPECT_EQ(all.find("OneTimeKey"), std::string::npos);
}

TEST_F(Nodekeep, FilesNamedByPathMustBeRegularAndAreOpenedWithoutWaiting) {
  // The health port is taken, so a start-up that gets past the files ends at the listener.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v4(), 0});
  const std::string base = "parapet_address: 127.0.0.1:1\nlisten_port_health: " +
                           std::to_string(taken.local_endpoint().port()) + "\n";
  std::ofstream(dir_ + "/victim") << "keep me";
  const std::string config = dir_ + "/config.yaml";
  const std::string log = logs_ + "/nodekeep.log";
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string want;  // on standard output
  } cases[] = {
      {"FIFO at config.yaml", [&] { ::mkfifo(config.c_str(), 0600); },
       "Fatal error config file: open " + config + ": not a regular file"},
      {"link at the CPU profile",
       [&] {
         std::ofstream(config) << base << "cpu_profile: " << dir_ << "/cpu.prof\n";
         fs::create_symlink(dir_ + "/victim", dir_ + "/cpu.prof");
       },
       "open " + dir_ + "/cpu.prof: is a symbolic link, which is not followed"},
      {"FIFO at nodekeep.log",
       [&] {
         std::ofstream(config) << base;
         ::mkfifo(log.c_str(), 0600);
       },
       "open " + log + ": not a regular file : error in opening log file:  " + log},
      {"link at nodekeep.log",
       [&] {
         std::ofstream(config) << base;
         fs::create_symlink(dir_ + "/victim", log);
       },
       "open " + log + ": is a symbolic link, which is not followed : error in opening log file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& p : {config, log, dir_ + "/cpu.prof"}) fs::remove(p);
    tc.plant();
    Outcome o = RunBinary({Binary(), "-d", dir_}, logs_);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.out.find(tc.want), std::string::npos) << o.out;
  }
  std::ifstream in(dir_ + "/victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(Nodekeep, StartsAndAnswersTheHealthCheck) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
  std::vector<std::string> argv;
  struct stat st {};
  if (::stat("/proc/1/ns/pid", &st) != 0) {
    // Process 1's namespaces are hidden from this sandbox; a PID namespace of our own has its own
    // process 1.
    if (::geteuid() != 0 || std::system("unshare --pid --fork --mount-proc true 2>/dev/null") != 0)
      GTEST_SKIP() << "/proc/1/ns is unreadable here and no PID namespace can be made";
    argv = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
  }
  uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::tcp::v4(), 0});
    port = probe.local_endpoint().port();
  }
  std::ofstream(dir_ + "/config.yaml")
      << "parapet_address: 127.0.0.1:1\nkernel: false\n"
      << "public_ip_source: none\nlisten_port_health: " << port << "\n";
  argv.insert(argv.end(), {Binary(), "-d", dir_});
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::setenv("SORVEL_DIR", logs_.c_str(), 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  std::string code;
  std::string cmd =
      "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/health";
  for (int i = 0; i < 150 && code != "200"; i++) {
    ::usleep(100'000);
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[16] = {};
    code.assign(buf, std::fread(buf, 1, sizeof buf - 1, p));
    ::pclose(p);
  }
  EXPECT_EQ(code, "200");
  ::kill(pid, SIGKILL);  // unshare ignores SIGTERM; --kill-child takes the agent down with it
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(Logs().find("Sorvel Nodekeep 1.13.0 Started: rev "), std::string::npos) << Logs();
}

}  // namespace

namespace {

// The agent as the first process of a PID namespace of its own, as scripts/run.sh starts it where
// /proc/1/ns is hidden: there the kernel drops signals that are left to their default action.
TEST_F(Nodekeep, StopsPromptlyOnSignalsAsTheFirstProcessOfItsPIDNamespace) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare to make a PID namespace";
  const struct {
    const char* name;
    int sig;
    bool profile;
    int status;  // as a shell reports it
  } cases[] = {
      {"SIGTERM", SIGTERM, false, 128 + SIGTERM},  // the default action's end
      {"SIGINT with a CPU profile", SIGINT, true, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    std::ofstream(dir_ + "/config.yaml")
        << "parapet_address: 127.0.0.1:1\nkernel: false\npublic_ip_source: none\n"
        << "listen_port_health: 0\n"
        << (tc.profile ? "cpu_profile: " + dir_ + "/cpu.prof\n" : "");
    Started agent(
        {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", Binary(), "-d", dir_}, logs_,
        dir_ + "/out", 256);
    const std::string log = logs_ + "/nodekeep.log";
    ASSERT_TRUE(WaitForText(log, "Sorvel Nodekeep 1.13.0 Started")) << ReadAll(dir_ + "/out");
    pid_t pid = agent.Child();
    ASSERT_GT(pid, 0);
    // The soft limit of open files was raised to the hard limit at start.
    std::string limits = ReadAll("/proc/" + std::to_string(pid) + "/limits");
    std::istringstream in(limits.substr(limits.find("Max open files")));
    std::string w1, w2, w3, soft, hard;
    in >> w1 >> w2 >> w3 >> soft >> hard;
    EXPECT_EQ(soft, hard) << limits;
    EXPECT_NE(soft, "256");

    ASSERT_EQ(::kill(pid, tc.sig), 0);
    EXPECT_EQ(agent.Wait(std::chrono::seconds(5)), tc.status) << ReadAll(dir_ + "/out");
    if (tc.profile) {
      // The last line is in the file: the log was closed after it.
      EXPECT_NE(ReadAll(log).find("stopping CPU profiling\n"), std::string::npos) << ReadAll(log);
      // The profile is complete: the memory map ends it, written when profiling stops (an idle
      // agent may have no sample at all).
      EXPECT_NE(ReadAll(dir_ + "/cpu.prof").find("/nodekeep\n"), std::string::npos);
    }
  }
}

// With mem_profile the running agent serves its profiling pages on localhost:6060, here inside a
// network namespace of its own so that the port is free.
TEST_F(Nodekeep, ServesTheProfilingPagesWithMemProfile) {
  if (!CanUnshare() || !Have("ip") || !Have("curl")) {
    GTEST_SKIP() << "needs root, unshare, nsenter, ip and curl";
  }
  std::ofstream(dir_ + "/config.yaml")
      << "parapet_address: 127.0.0.1:1\nkernel: false\npublic_ip_source: none\n"
      << "listen_port_health: 0\nmem_profile: true\n";
  Started agent({"unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c",
                 "ip link set lo up && exec " + Binary() + " -d " + dir_},
                logs_, dir_ + "/out");
  ASSERT_TRUE(WaitForText(logs_ + "/nodekeep.log", "Sorvel Nodekeep 1.13.0 Started"))
      << ReadAll(dir_ + "/out");
  const std::string in = "nsenter --net=/proc/" + std::to_string(agent.Pid()) + "/ns/net ";
  std::string tasks = Shell(in + "curl -sS http://localhost:6060/debug/pprof/tasks");
  for (const char* task : {"\"detectHighFreq\"", "\"profiling server\"", "\"signal watcher\""}) {
    EXPECT_NE(tasks.find(task), std::string::npos) << task << "\n" << tasks;
  }
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "heap profiles need tcmalloc, which sanitizer builds replace";
#endif
  if (!Have("google-pprof")) GTEST_SKIP() << "google-pprof not installed (google-perftools)";
  std::string heap =
      Shell(in + "google-pprof --text " + Binary() + " http://localhost:6060/debug/pprof/heap");
  // Sampling is on (the agent restarted itself with the period set); how many samples a young
  // agent has is chance.
  EXPECT_NE(heap.find("Adjusting heap profiles for 1-in-524288 sampling rate"), std::string::npos)
      << heap;
  EXPECT_EQ(heap.find("does not have any data"), std::string::npos) << heap;
}

// Start-up failures that must end the process once, with the documented texts: the process facts'
// checks before anything is logged, and the host kernel facts logged once.
TEST_F(Nodekeep, FailuresOfTheProcessAndHostFacts) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare to make a mount namespace";
  std::ofstream(dir_ + "/config.yaml") << "parapet_address: 127.0.0.1:1\n";
  std::ofstream(dir_ + "/stat") << "cpu 1 2 3\nbtime notanumber\n";
  fs::create_directories(dir_ + "/ns");
  fs::create_symlink("pid", dir_ + "/ns/pid");  // a loop: reading it fails, not as missing
  const struct {
    const char* name;
    std::string mount;
    std::string want;  // on standard output, exactly once
    bool logs;         // whether logging had started
  } cases[] = {
      {"boot time", "mount --bind " + dir_ + "/stat /proc/stat", "notanumber", false},
      {"init namespaces", "mount --bind " + dir_ + "/ns /proc/1/ns",
       "failed to determine init namespaces from /proc/1/ns/*: ", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(logs_);
    Outcome o = RunBinary({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                           tc.mount + " && exec " + Binary() + " -d " + dir_},
                          logs_);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(Count(o.out, tc.want), 1u) << o.out;
    EXPECT_EQ(fs::exists(logs_ + "/nodekeep.log"), tc.logs);
  }
}

// One role message from the Go fake controller naming four million service accounts (a role
// definition of about 49 MB, inside a record under the message cap): the real agent refuses the
// role within its JSON budget, holds no more than that budget beside the message while it does,
// gives the memory back, keeps answering its health check and files a small role sent after it.
TEST_F(Nodekeep, RefusesAHugeRoleWithinItsBudgetAndGoesOn) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps memory of its own; resident sizes mean nothing";
#endif
  if (!CanUnshare() || !Have("ip") || !Have("curl")) {
    GTEST_SKIP() << "needs root, unshare, nsenter, ip and curl";
  }
  const std::string fake =
      std::string(std::getenv("NK_BINARY_DIR")) + "/testing/bin/fake_controller";
  ASSERT_EQ(Shell(fake + " certs " + dir_ + " >/dev/null && echo ok"), "ok\n");
  const std::string inst = dir_ + "/install";
  fs::create_directories(inst);
  fs::copy_file(dir_ + "/ca.crt", inst + "/cacert.crt");
  const std::string fifo = dir_ + "/ctl.in", ctlOut = dir_ + "/ctl.out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int ctl = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // held open: the controller reads on
  ASSERT_GE(ctl, 0);
  constexpr uint16_t kHealth = 18099;  // inside the namespace, where every port is free
  // The fake controller's port is known only once it listens: the agent's configuration is written
  // then, inside the namespace.
  const std::string script =
      "ip link set lo up && (" + fake + " serve -certs " + dir_ + " -mode count <" + fifo + " >" +
      ctlOut +
      " 2>&1 &) && for i in $(seq 100); do port=$(sed -n 's/^listening \\([0-9]*\\)$/\\1/p' " +
      ctlOut + "); [ -n \"$port\" ] && break; sleep 0.1; done && printf '" +
      "parapet_address: \"127.0.0.1:%s\"\\npublic_ip_source: none\\nkernel: false\\n" +
      "listen_port_health: " + std::to_string(kHealth) +
      "\\nconsole_log_level: WARN\\nfile_log_level: INFO\\n' \"$port\" >" + inst +
      "/config.yaml && exec " + Binary() + " --dir " + inst;
  Started agent(
      {"unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c", script},
      logs_, dir_ + "/out");
  const std::string log = logs_ + "/nodekeep.log";
  ASSERT_TRUE(WaitForText(log, "Sorvel Nodekeep 1.13.0 Started")) << ReadAll(dir_ + "/out");
  const pid_t pid = agent.Child();
  ASSERT_GT(pid, 0);
  // The controller link is up once the agent's first counts arrived.
  for (int i = 0; i < 300 && Count(ReadAll(ctlOut), "\"ev\":\"count\"") < 3; i++) ::usleep(100'000);
  ASSERT_GE(Count(ReadAll(ctlOut), "\"ev\":\"count\""), 3u) << ReadAll(ctlOut) << ReadAll(log);

  const std::string proc = "/proc/" + std::to_string(pid) + "/status";
  auto mib = [&](const std::string& key) {
    const std::string s = ReadAll(proc);
    const size_t at = s.find(key + ":");
    return at == std::string::npos ? -1 : std::stol(s.substr(at + key.size() + 1)) / 1024;
  };
  const std::string health =
      "nsenter --net=/proc/" + std::to_string(pid) +
      "/ns/net curl -s -o /dev/null -m 5 -w '%{http_code}' http://127.0.0.1:" +
      std::to_string(kHealth) + "/health";
  ASSERT_EQ(Shell(health), "200");
  const long before = mib("VmRSS");

  constexpr size_t kAccounts = 4'000'000;
  size_t spec = std::string(R"({"metadata":{"name":"r"},"spec":{"service_account":[]}})").size();
  for (size_t i = 0; i < kAccounts; i++) spec += std::to_string(i).size() + 3 + (i > 0);
  const std::string send = "security accounts:" + std::to_string(kAccounts) + "\n";
  ASSERT_EQ(::write(ctl, send.data(), send.size()), ssize_t(send.size()));
  const std::string filed = "Role after matches service account sa-after";
  bool answered = true;
  for (int i = 0; i < 600 && ReadAll(log).find(filed) == std::string::npos; i++) {
    if (i % 10 == 5) answered = answered && Shell(health) == "200";
    ::usleep(100'000);
  }
  ::close(ctl);
  const std::string logged = ReadAll(log);
  ASSERT_NE(logged.find(filed), std::string::npos) << logged.substr(logged.size() - 4096);
  EXPECT_NE(logged.find("json: decoding needs more memory than the text's size allows"),
            std::string::npos);
  EXPECT_EQ(logged.find("Role r matches"), std::string::npos);
  EXPECT_TRUE(answered);
  EXPECT_EQ(Shell(health), "200");
  // At its peak the agent held what it held before, the message twice (read and decoded) and the
  // JSON budget's ceiling, and a little besides.
  const long peak = mib("VmHWM");
  const long bound =
      before + long(2 * spec >> 20) + long(nk::common::json_detail::JSONBudget(spec) >> 20) + 32;
  EXPECT_LE(peak, bound) << "peak " << peak << " MiB, before " << before << " MiB";
  // And gives it back.
  long now = mib("VmRSS");
  for (int i = 0; i < 100 && now > before + 64; i++, ::usleep(100'000)) now = mib("VmRSS");
  EXPECT_LE(now, before + 64) << "peak " << peak << " MiB, before " << before << " MiB";
}

}  // namespace
