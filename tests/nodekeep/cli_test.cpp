// The `nodekeep` binary run as a real process: exit statuses, texts, and the settings dump.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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

class Nodekeep : public testing::Test {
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
