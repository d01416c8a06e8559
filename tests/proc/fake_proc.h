#pragma once
// Builds a fake /proc tree: per process the files comm, cmdline, environ, stat and
// ns/{pid,net,ipc,uts}, and the host-wide stat file with its boot time. The tree is written at
// /proc itself, on a thread of OnFakeProc's, where /proc is a folder of the test's own.

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/netns/mountns.h"

namespace nk::proc::testing {

// Runs f (and the threads it starts) where /proc is an empty folder of the test's own: a mount
// namespace of f's thread. There host names are looked up in a hosts file that names only
// localhost (testnet::WithHosts): a Marathon address of a fake environment is not found, and never
// asked of a name server. The test is skipped where that cannot be made.
inline void OnFakeProc(const std::function<void()>& f) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fakeproc.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) GTEST_SKIP() << "no folder for a fake /proc";
  testnet::RemoveAtExit(tmpl);  // a death test's child exits inside f
  util::Error inner;
  auto err = testnet::WithHosts({}, [&] { inner = testnet::WithBinds({{tmpl, "/proc"}}, f); });
  if (!err) err = inner;
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  if (err) GTEST_SKIP() << err.What();
}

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
  // A tree whose /proc/stat names the given boot time, in place of what /proc held before. Made
  // anywhere but on a thread of OnFakeProc's, it throws.
  explicit FakeProc(int64_t btime = 1700000000) {
    Clear();
    Write("stat", "cpu  1 2 3 4\nintr 0\nbtime " + std::to_string(btime) + "\nprocesses 9\n");
  }
  ~FakeProc() { Clear(); }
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
    CheckFake();
    std::ofstream(root_ + "/" + rel, std::ios::binary | std::ios::trunc) << content;
  }
  void Remove(const std::string& rel) {
    CheckFake();
    std::filesystem::remove_all(root_ + "/" + rel);
  }
  void Clear() {
    CheckFake();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, ec);
      std::filesystem::remove_all(e.path(), ec);
    }
  }

  static std::string Nul(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p + '\0';
    return out;
  }

 private:
  // Every change is refused on a thread where /proc is the real one (not OnFakeProc's).
  void CheckFake() const {
    struct statfs st {};
    if (::statfs(root_.c_str(), &st) != 0 || st.f_type == PROC_SUPER_MAGIC)
      throw std::logic_error("a fake /proc is changed only where /proc is the test's folder");
  }

  const std::string root_ = "/proc";
};

}  // namespace nk::proc::testing
