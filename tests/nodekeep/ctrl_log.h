#pragma once
// The control-state log where the agent writes it: a folder of the test's own is bound over the
// agent's log folder in a mount namespace, so that the dump opens its real path and the test reads
// what it wrote. The machine's own log folder is never touched.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/setup.h"
#include "testing/netns/mountns.h"
#include "util/error.h"

namespace nk::nodekeep::ctrllog {

class CtrlLogFolder {
 public:
  CtrlLogFolder() {
    char tmpl[] = "/tmp/nk-ctrllog-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
    // A folder whose object is kept for the process's life (a dump task runs on after its test)
    // goes when the process ends.
    if (!dir_.empty()) testnet::RemoveAtExit(dir_);
  }
  ~CtrlLogFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CtrlLogFolder(const CtrlLogFolder&) = delete;
  CtrlLogFolder& operator=(const CtrlLogFolder&) = delete;

  // Runs f (and the threads it starts, for their lives) where the agent's log folder is this
  // folder's. A log folder that does not exist yet is made inside the test's folder, bound over
  // the nearest folder above it that does. With `unopenable`, the log's path is a folder, so the
  // dump cannot open it.
  util::Error Run(const std::function<void()>& f, bool unopenable = false) {
    namespace fs = std::filesystem;
    if (dir_.empty()) return util::Error("no folder for the control log");
    fs::path logDir = log::LogDir(), over = logDir;
    std::error_code ec;
    while (!fs::exists(over, ec)) over = over.parent_path();
    if (over == over.root_path()) return util::Error("no folder to bind over " + logDir.string());
    const std::string file =
        (fs::path(dir_) / fs::relative(logDir, over) / "ctrl-nodekeep.log").lexically_normal();
    {
      // Run may be called on the agent's thread while the test reads on its own.
      std::lock_guard lk(mu_);
      file_ = file;
    }
    fs::create_directories(fs::path(file).parent_path(), ec);
    if (unopenable) fs::create_directory(file, ec);
    if (ec) return util::Error("making " + file + ": " + ec.message());
    return testnet::WithBinds({{dir_, over.string()}}, f);
  }

  // The messages written so far (without their time and level), each as it was logged.
  std::vector<std::string> Messages() const {
    std::string file;
    {
      std::lock_guard lk(mu_);
      file = file_;
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Every record is "[time date] [LEVEL] message\n"; a message may hold line breaks.
    static const std::regex head(R"(^\[[0-9:]+ [0-9/]+\] \[[A-Z]+\] )", std::regex::multiline);
    const std::string all = text.str();
    std::vector<std::string> out;
    size_t at = std::string::npos;
    for (std::sregex_iterator it(all.begin(), all.end(), head), end; it != end; ++it) {
      const size_t start = static_cast<size_t>(it->position());
      if (at != std::string::npos) out.push_back(all.substr(at, start - 1 - at));
      at = start + static_cast<size_t>(it->length());
    }
    if (at != std::string::npos && all.ends_with('\n'))
      out.push_back(all.substr(at, all.size() - 1 - at));
    return out;
  }
  // Waits (up to 10 s) for the n-th message that starts with "End" and returns the messages of
  // that snapshot: the ones after the (n-1)-th "End", up to and with the n-th.
  std::vector<std::string> Snapshot(int n) const {
    std::vector<std::string> snap;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
      snap.clear();
      int ends = 0;
      for (const auto& m : Messages()) {
        if (ends == n - 1) snap.push_back(m);
        if (m.starts_with("End") && ++ends == n) return snap;
      }
      if (std::chrono::steady_clock::now() > until) return snap;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits (up to `limit`) for a message that holds `part`.
  bool Await(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      for (const auto& m : Messages())
        if (m.find(part) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string dir_;
  mutable std::mutex mu_;
  std::string file_;  // guarded by mu_
};

}  // namespace nk::nodekeep::ctrllog
