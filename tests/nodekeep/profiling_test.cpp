// The profiling server: its pages read by google-pprof and curl, its bounds, and the task that
// prints why it stopped.

#include "nodekeep/profiling.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;

// Runs a shell command and returns what it printed on standard output and error.
std::string Shell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

bool Have(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Work the CPU profile must show by name.
__attribute__((noinline)) double BusyLoopForProfile(std::atomic<bool>& stop) {
  double x = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 1; i < 100000; i++) x += std::sqrt(static_cast<double>(i));
  }
  return x;
}

// Memory the heap profile must show by name.
__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> AllocateForHeapProfile() {
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 4096; i++) {
    kept.emplace_back(new char[16384]);
    kept.back()[0] = static_cast<char>(i);
  }
  return kept;
}

// A plain TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Profiling : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("curl")) GTEST_SKIP() << "curl not installed";
    // google-pprof keeps what it fetches under $HOME/pprof unless told otherwise.
    std::filesystem::path pprofDir = std::filesystem::current_path() / "pprof";
    std::filesystem::create_directories(pprofDir);
    ::setenv("PPROF_TMPDIR", pprofDir.c_str(), 1);
    auto r = startProfilingServer(io_, "127.0.0.1:0");
    ASSERT_FALSE(r.err) << r.err.What();
    port_ = r.value;
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // "<status> <body>" of a request made with curl and extra arguments.
  std::string Curl(const std::string& path, const std::string& args = "") const {
    return Shell("curl -sS --max-time 20 -w ' %{http_code}' " + args + " '" + Url(path) + "'");
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(Profiling, PagesAndRefusals) {
  const struct {
    std::string path, args, want;  // want: a part of the body, then the status
  } cases[] = {
      {"/debug/pprof/", "", "/debug/pprof/heap"},
      {"/debug/pprof/", "", " 200"},
      {"/debug/pprof/tasks", "", "threads: "},
      {"/debug/pprof/tasks", "", " 200"},
      {"/debug/pprof/nope", "", "404 page not found\n 404"},
      {"/debug/pprof/heap", "-X DELETE", "only GET is served\n 405"},
      {"/debug/pprof/profile?seconds=0", "", " 400"},
      {"/debug/pprof/profile?seconds=601", "", " 400"},
      {"/debug/pprof/profile?seconds=1x", "", " 400"},
      // A body is never read, nor a head beyond 8 KiB: the connection is closed unanswered.
      {"/debug/pprof/heap", "-X GET -d x", " 000"},
      {"/debug/pprof/", "-H 'X-Big: " + std::string(9000, 'a') + "'", " 000"},
  };
  for (const auto& tc : cases) {
    std::string got = Curl(tc.path, tc.args);
    EXPECT_NE(got.find(tc.want), std::string::npos)
        << tc.path << " " << tc.args.substr(0, 40) << ": " << got.substr(0, 200);
  }
  std::string tasks = Curl("/debug/pprof/tasks");
  EXPECT_NE(tasks.find("tasks: "), std::string::npos) << tasks;
}

TEST_F(Profiling, CPUProfileReadByPprof) {
  if (!Have("google-pprof")) GTEST_SKIP() << "google-pprof not installed (google-perftools)";
  std::atomic<bool> stop{false};
  std::thread busy([&] { BusyLoopForProfile(stop); });
  // The profiler's interval timer runs while a profile is taken.
  auto profiling = [] {
    itimerval timer{};
    ::getitimer(ITIMER_PROF, &timer);
    return timer.it_interval.tv_sec != 0 || timer.it_interval.tv_usec != 0;
  };
  auto second = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000 && !profiling(); i++) std::this_thread::sleep_for(10ms);
    return Curl("/debug/pprof/profile?seconds=1");  // while the first runs
  });
  // The work is needed only while the profile is taken, not while pprof reads the symbols.
  std::thread ended([&] {
    for (bool seen = false; !stop; std::this_thread::sleep_for(10ms)) {
      const bool now = profiling();
      if (seen && !now) stop = true;
      seen = seen || now;
    }
  });
  // Five seconds leave the second request time to start and connect on a loaded machine.
  std::string out =
      Shell("google-pprof --text --seconds=5 " + Self() + " " + Url("/debug/pprof/profile"));
  stop = true;
  busy.join();
  ended.join();
  EXPECT_NE(out.find("Total: "), std::string::npos) << out;
  EXPECT_NE(out.find("BusyLoopForProfile"), std::string::npos) << out;
  EXPECT_NE(second.get().find("CPU profiling is already in use\n 409"), std::string::npos);
  // Profiling can start again once the first has finished.
  EXPECT_NE(Curl("/debug/pprof/profile?seconds=1", "-o /dev/null").find("200"), std::string::npos);
}

TEST_F(Profiling, HeapProfileReadByPprof) {
  if (!HeapProfilesAvailable()) {
    GTEST_SKIP() << "heap profiles need tcmalloc, which sanitizer builds replace";
  }
  if (!Have("google-pprof")) GTEST_SKIP() << "google-pprof not installed (google-perftools)";
  ASSERT_NE(std::getenv("TCMALLOC_SAMPLE_PARAMETER"), nullptr) << "set by the test's CMake entry";
  auto kept = AllocateForHeapProfile();
  std::string out = Shell("google-pprof --text " + Self() + " " + Url("/debug/pprof/heap"));
  EXPECT_NE(out.find("Total: "), std::string::npos) << out;
  EXPECT_NE(out.find("AllocateForHeapProfile"), std::string::npos) << out;
}

TEST_F(Profiling, IdleConnectionsAreCappedAndTimedOut) {
  std::vector<int> idle;
  for (int i = 0; i < 8; i++) {
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // all eight accepted
  EXPECT_EQ(Curl("/debug/pprof/").find(" 200"), std::string::npos) << "a ninth is refused";
  // The idle ones are closed by the server once the request time-out has passed.
  char c;
  ASSERT_EQ(::recv(idle[0], &c, 1, 0), 0);
  // Once the server has seen the others close too, their places are free again.
  for (int fd : idle) ::close(fd);
  std::string again;
  for (int i = 0; i < 100 && again.find(" 200") == std::string::npos; i++) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    again = Curl("/debug/pprof/");
  }
  EXPECT_NE(again.find(" 200"), std::string::npos) << again;
}

TEST_F(Profiling, LongChunkLinesAndTrailersEndOnlyTheirConnection) {
  const std::string big(70'000, 'x');
  for (const std::string& request : {
           "GET /debug/pprof/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + big,
           "GET /debug/pprof/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + big,
       }) {
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_LE(n, 0) << "the connection is closed without an answer";
    ::close(fd);
  }
  EXPECT_NE(Curl("/debug/pprof/").find(" 200"), std::string::npos);
}

TEST(ProfilingAddress, LoopbackOnly) {
  boost::asio::io_context io;
  const struct {
    const char* address;
    const char* err;  // empty: listens
  } cases[] = {
      {"localhost:0", ""},
      {"[::1]:0", ""},
      {"0.0.0.0:0", "listen tcp 0.0.0.0:0: not a loopback address"},
      {"localhost", "listen tcp localhost: missing port in address"},
  };
  for (const auto& tc : cases) {
    auto r = startProfilingServer(io, tc.address);
    if (*tc.err == '\0' && r.err && std::string(tc.address).find("::1") != std::string::npos) {
      continue;  // a host without IPv6
    }
    EXPECT_EQ(r.err.What(), tc.err) << tc.address;
  }
}

TEST(ProfilingTask, PrintsWhyItStoppedOnStandardError) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto running = [] {
    for (const auto& t : util::ListTasks())
      if (t.name == "profiling server") return true;
    return false;
  };
  ::testing::internal::CaptureStderr();
  StartProfilingServerTask(address);
  for (int i = 0; i < 2000 && running(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "listen tcp " + address + ": Address already in use\n");
}

}  // namespace
}  // namespace nk::nodekeep
