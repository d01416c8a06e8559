#include "log/setup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace nk::log {

namespace {

constexpr int64_t kMB = 1024 * 1024;
constexpr int kDefaultLogSize = 50;  // MB, for a non-positive log_size
constexpr std::chrono::hours kMaxAge(24 * 28);
constexpr int64_t kCtrlLogBytes = 5 * kMB;
constexpr int kCtrlLogBackups = 2;

// The directory lookups may run on several threads at once, and HostDir writes its default into
// the environment: reads and that write are serialised (setenv beside getenv is a data race).
std::mutex envMu;

std::string Env(const char* name) {
  std::lock_guard lock(envMu);
  const char* v = std::getenv(name);
  return v ? v : "";
}

// mkdir -p with mode 0755 for the directories it creates.
util::Error MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return util::Error(
        fmt::format("mkdir {}: {}", prefix, std::strerror(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

}  // namespace

std::string HostDir() {
  std::string dir = Env("SORVEL_HOST_DIR");
  if (dir.empty()) {
    dir = Env("HOME") + "/.sorvel";
    std::lock_guard lock(envMu);
    ::setenv("SORVEL_HOST_DIR", dir.c_str(), 1);
  }
  return dir;
}

std::string AgentDir() {
  std::string dir = Env("SORVEL_DIR");
  return dir.empty() ? HostDir() : dir;
}

std::string MainLogPath() { return AgentDir() + "/nodekeep.log"; }

std::string LogDir() {
  std::string path = MainLogPath();
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::shared_ptr<IOWriterLogger> setupLogging(const Settings& s) {
  Level file_level = ParseLevel(s.file_log_level);
  Level console_level = ParseLevel(s.console_log_level);
  Logger& main = Main();
  main.AddFilter("stdout", console_level, std::make_shared<ConsoleLogWriter>(kConsoleFormat, true));
  main.RemoveFilter("file");
  if (!s.file_log) return nullptr;

  std::string dir = LogDir();
  if (auto err = MakeDirs(dir)) {
    Error("failed to create logging directory %s: %s", dir, err.What());
    return nullptr;
  }
  std::string path = MainLogPath();
  if (auto err = ProbeFile(path)) {
    Error(err, ": error in opening log file: ", path);
    return nullptr;
  }
  int64_t max_bytes = (s.log_size > 0 ? s.log_size : kDefaultLogSize) * kMB;
  auto file = std::make_shared<RotatingFile>(path, max_bytes, s.log_num, kMaxAge);
  (void)file->Rotate();  // every start begins a new file; a failure keeps appending to the old
  auto w = std::make_shared<IOWriterLogger>(file, kFileFormat);
  main.AddFilter("file", file_level, w);
  return w;
}

util::Result<std::shared_ptr<Logger>> dumperInit() {
  auto logger = std::make_shared<Logger>();
  std::string path = LogDir() + "/ctrl-nodekeep.log";
  if (auto err = ProbeFile(path)) {
    Error("failed to open log file %s: %s", path, err.What());
    return {nullptr, err};
  }
  auto file = std::make_shared<RotatingFile>(path, kCtrlLogBytes, kCtrlLogBackups, kMaxAge);
  logger->AddFilter("ctrlfile", Level::Info, std::make_shared<IOWriterLogger>(file, kCtrlFormat));
  return {logger, {}};
}

}  // namespace nk::log
