#pragma once
// Builds a fake /proc tree in a temporary directory: per process the files comm, cmdline, environ,
// stat and ns/{pid,net,ipc,uts}, and the host-wide stat file with its boot time.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nk::proc::testing {

struct FakeProcess {
  int32_t pid = 0;
  int32_t ppid = 1;
  std::string comm;
  std::vector<std::string> args;  // written NUL-terminated
  std::vector<std::string> env;   // written NUL-terminated
  int64_t start_ticks = 0;
};

class FakeProc {
 public:
  // A tree whose /proc/stat names the given boot time.
  explicit FakeProc(int64_t btime = 1700000000) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fakeproc.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    Write("stat", "cpu  1 2 3 4\nintr 0\nbtime " + std::to_string(btime) + "\nprocesses 9\n");
  }
  ~FakeProc() {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  const std::string& root() const { return root_; }

  static std::string StatLine(int32_t pid, const std::string& comm, int32_t ppid, int64_t ticks) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    // cutime cstime priority nice threads itrealvalue starttime vsize rss ...
    return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) +
           " 1 1 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 1 0 " + std::to_string(ticks) +
           " 1000 10 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  }

  void Add(const FakeProcess& p) {
    std::string dir = std::to_string(p.pid);
    std::filesystem::create_directories(root_ + "/" + dir + "/ns");
    Write(dir + "/comm", p.comm + "\n");
    Write(dir + "/cmdline", Nul(p.args));
    Write(dir + "/environ", Nul(p.env));
    Write(dir + "/stat", StatLine(p.pid, p.comm, p.ppid, p.start_ticks));
    for (const char* ns : {"pid", "net", "ipc", "uts"}) Write(dir + "/ns/" + ns, ns);
  }
  void Add(const std::vector<FakeProcess>& ps) {
    for (const auto& p : ps) Add(p);
  }
  // Writes one file below the root (relative path), replacing it.
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ + "/" + rel, std::ios::binary | std::ios::trunc) << content;
  }
  void Remove(const std::string& rel) { std::filesystem::remove_all(root_ + "/" + rel); }

  static std::string Nul(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p + '\0';
    return out;
  }

 private:
  std::string root_;
};

}  // namespace nk::proc::testing
