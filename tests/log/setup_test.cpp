// The main log as start-up sets it up: console, "nodekeep.log", "ctrl-nodekeep.log", directories
// from the environment, Close.

#include "log/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "tests/log/testing.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::log {
namespace {

namespace fs = std::filesystem;
using testing::BackupTimeWithin;
using testing::Lines;
using testing::PinnedZone;
using testing::ReadFile;
using testing::TempDir;
using testing::Unstamped;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

std::string L(int line) { return std::to_string(line); }

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SORVEL_DIR", dir_.path().c_str(), 1);
    nk::testing::StartupMainLog();
  }
  void TearDown() override {
    nk::testing::StartupMainLog();
    ::unsetenv("SORVEL_DIR");
  }
  fs::path Log() const { return dir_.path() / "nodekeep.log"; }
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string n = e.path().filename().string();
      if (n.starts_with("nodekeep-")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  PinnedZone zone_;
  TempDir dir_;
  const TimePoint from_ = Now();
};

TEST_F(SetupTest, BeforeSetupTheConsoleIsPlainDownToDebug) {
  CaptureStdout();
  int line = __LINE__ + 1;
  Debug("debug %d", 1);
  Trace("trace");
  Fine("not shown");
  Critical("crit");
  Close();
  EXPECT_EQ(Unstamped(GetCapturedStdout(), from_),
            "[T] [DEBG] (TestBody:" + L(line) + ") debug 1\n" + "[T] [TRAC] (TestBody:" +
                L(line + 1) + ") trace\n" + "[T] [CRIT] (TestBody:" + L(line + 3) + ") crit\n");
}

TEST_F(SetupTest, ConsoleIsColouredAndTheFileGetsItsOwnFormat) {
  CaptureStdout();
  auto file = setupLogging(Settings{.console_log_level = "INFO", .file_log_level = "DEBUG"});
  ASSERT_NE(file, nullptr);
  int line = __LINE__ + 1;
  Debug("to the file only");
  Info("to both");
  Close();
  EXPECT_EQ(Unstamped(GetCapturedStdout(), from_),
            "\x1b[32m[T] [INFO] (TestBody:" + L(line + 1) + ") to both\x1b[0m\n");
  EXPECT_EQ(Unstamped(ReadFile(Log()), from_),
            "[T] [DEBG] (TestBody:" + L(line) + ") to the file only\n" +
                "[T] [INFO] (TestBody:" + L(line + 1) + ") to both\n");
}

TEST_F(SetupTest, EachDestinationHasItsOwnThreshold) {
  struct Case {
    const char* console;
    const char* file;
    bool on_console, in_file;
  } cases[] = {
      {"ERR", "DEBUG", false, true},
      {"WARN", "ERR", true, false},
      {"bogus", "INFO", true, true},  // unknown names mean info
  };
  for (const auto& c : cases) {
    fs::remove(Log());
    CaptureStdout();
    setupLogging(Settings{.console_log_level = c.console, .file_log_level = c.file});
    Warn("careful");
    Close();
    std::string console = GetCapturedStdout();
    EXPECT_EQ(console.find("careful") != std::string::npos, c.on_console) << c.console;
    EXPECT_EQ(ReadFile(Log()).find("careful") != std::string::npos, c.in_file) << c.file;
  }
}

TEST_F(SetupTest, EveryStartBeginsANewFile) {
  CaptureStdout();
  setupLogging(Settings{});
  Info("first run");
  Close();
  setupLogging(Settings{});
  Info("second run");
  Close();
  GetCapturedStdout();
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(nodekeep-[-0-9T]+\.[0-9]{3}\.log)")))
      << backups[0];
  EXPECT_TRUE(BackupTimeWithin(backups[0], from_)) << backups[0];
  EXPECT_NE(ReadFile(dir_.path() / backups[0]).find("first run"), std::string::npos);
  auto now = ReadFile(Log());
  EXPECT_EQ(now.find("first run"), std::string::npos);
  EXPECT_NE(now.find("second run"), std::string::npos);
}

TEST_F(SetupTest, RotatesAtLogSizeAndKeepsLogNumOldFiles) {
  CaptureStdout();
  setupLogging(Settings{.console_log_level = "ERR", .log_size = 1, .log_num = 2});
  const std::string pad(100, '.');
  const int n = 30000;  // about 4 MiB
  for (int i = 0; i < n; i++) Info("line %d %s", i, pad);
  Close();
  GetCapturedStdout();
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  // The newest old files and the current one hold the last lines, in order, none cut.
  std::vector<std::string> lines;
  for (const auto& f : {dir_.path() / backups[0], dir_.path() / backups[1], Log()}) {
    std::string text = ReadFile(f);
    EXPECT_LE(text.size(), 1u << 20);
    for (auto& l : Lines(text)) lines.push_back(l);
  }
  ASSERT_GT(lines.size(), 10000u);
  int first = n - static_cast<int>(lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    ASSERT_NE(lines[i].find("line " + std::to_string(first + i) + " " + pad), std::string::npos)
        << i;
  }
}

TEST_F(SetupTest, WithoutFileLogOnlyTheControlStateLogIsWritten) {
  CaptureStdout();
  EXPECT_EQ(setupLogging(Settings{.file_log = false}), nullptr);
  auto [ctrl, err] = dumperInit();
  ASSERT_FALSE(err) << err.What();
  ctrl->Debug("not written");
  ctrl->Info("Connection to drumlin is %s", "CONNECTED");
  ctrl->Close();
  Info("main");
  Close();
  EXPECT_NE(GetCapturedStdout().find("main"), std::string::npos);
  EXPECT_FALSE(fs::exists(Log()));
  EXPECT_EQ(Unstamped(ReadFile(dir_.path() / "ctrl-nodekeep.log"), from_),
            "[T] [INFO] Connection to drumlin is CONNECTED\n");
}

TEST_F(SetupTest, ControlStateLogNeedsAnExistingDirectory) {
  fs::path missing = dir_.path() / "gone";
  ::setenv("SORVEL_DIR", missing.c_str(), 1);
  CaptureStdout();
  auto [ctrl, err] = dumperInit();
  Close();
  std::string path = (missing / "ctrl-nodekeep.log").string();
  EXPECT_EQ(ctrl, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.What(), "open " + path + ": No such file or directory");
  EXPECT_NE(GetCapturedStdout().find("[EROR] (dumperInit:"), std::string::npos);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SetupTest, CreatesTheLogDirectoryWithItsParents) {
  fs::path nested = dir_.path() / "a" / "b";
  ::setenv("SORVEL_DIR", nested.c_str(), 1);
  mode_t old = ::umask(022);
  ASSERT_NE(setupLogging(Settings{}), nullptr);
  ::umask(old);
  Close();
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(nested / "nodekeep.log"));
}

TEST_F(SetupTest, UnusableLocationsLeaveOnlyTheConsole) {
  std::ofstream(dir_.path() / "file") << "x";
  fs::create_directory(dir_.path() / "dir");
  fs::create_directory(dir_.path() / "dir" / "nodekeep.log");
  // A FIFO must not hang start-up; a planted link must not aim the root agent's writes elsewhere.
  fs::create_directory(dir_.path() / "fifo");
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo" / "nodekeep.log").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "link");
  std::ofstream(dir_.path() / "victim") << "keep me";
  fs::create_symlink(dir_.path() / "victim", dir_.path() / "link" / "nodekeep.log");
  struct Case {
    fs::path dir;
    std::string want;
  } cases[] = {
      {dir_.path() / "file" / "sub", "failed to create logging directory " +
                                         (dir_.path() / "file" / "sub").string() + ": mkdir " +
                                         (dir_.path() / "file").string() + ": Not a directory"},
      {dir_.path() / "dir", "open " + (dir_.path() / "dir" / "nodekeep.log").string() +
                                ": Is a directory : error in opening log file:  " +
                                (dir_.path() / "dir" / "nodekeep.log").string()},
      {dir_.path() / "fifo", "open " + (dir_.path() / "fifo" / "nodekeep.log").string() +
                                 ": not a regular file : error in opening log file:  " +
                                 (dir_.path() / "fifo" / "nodekeep.log").string()},
      {dir_.path() / "link", "open " + (dir_.path() / "link" / "nodekeep.log").string() +
                                 ": is a symbolic link, which is not followed : error in opening "
                                 "log file:  " +
                                 (dir_.path() / "link" / "nodekeep.log").string()},
  };
  for (const auto& c : cases) {
    ::setenv("SORVEL_DIR", c.dir.c_str(), 1);
    CaptureStdout();
    EXPECT_EQ(setupLogging(Settings{}), nullptr);
    Info("still logging");
    Close();
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("[EROR] (setupLogging:"), std::string::npos) << out;
    EXPECT_NE(out.find(c.want + "\x1b[0m\n"), std::string::npos) << out;
    EXPECT_NE(out.find("still logging"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(dir_.path() / "victim"), "keep me");
}

TEST_F(SetupTest, CloseWritesEveryQueuedLineThenSendsLaterOnesToStandardError) {
  setupLogging(Settings{.console_log_level = "ERR"});
  for (int i = 0; i < 500; i++) Info("queued %d", i);
  Close();
  auto lines = Lines(ReadFile(Log()));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_NE(lines[499].find("queued 499"), std::string::npos);
  CaptureStderr();
  Info("too late %d", 1);
  Error("too late %d", 2);
  // The console takes errors only; the file takes both.
  EXPECT_EQ(GetCapturedStderr(),
            "LogWriter: channel has been closed. Message is [too late 1]\n"
            "LogWriter: channel has been closed. Message is [too late 2]\n"
            "LogWriter: channel has been closed. Message is [too late 2]\n");
}

TEST(Dirs, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> host_dir, home, sorvel_dir;
    std::string want_host, want_agent;
  } cases[] = {
      {"/h", "/home/u", std::nullopt, "/h", "/h"},
      {std::nullopt, "/home/u", std::nullopt, "/home/u/.sorvel", "/home/u/.sorvel"},
      {"", "/home/u", "", "/home/u/.sorvel", "/home/u/.sorvel"},
      {std::nullopt, std::nullopt, std::nullopt, "/.sorvel", "/.sorvel"},
      {"/h", "/home/u", "/agent", "/h", "/agent"},
  };
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  const char* home = std::getenv("HOME");
  std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
  for (const auto& c : cases) {
    set("SORVEL_HOST_DIR", c.host_dir);
    set("HOME", c.home);
    set("SORVEL_DIR", c.sorvel_dir);
    EXPECT_EQ(AgentDir(), c.want_agent);
    EXPECT_EQ(HostDir(), c.want_host);
    const char* now = std::getenv("SORVEL_HOST_DIR");
    EXPECT_EQ(now ? now : "(unset)", c.want_host);  // set when it was missing
    EXPECT_EQ(MainLogPath(), c.want_agent + "/nodekeep.log");
    EXPECT_EQ(LogDir(), c.want_agent);
  }
  set("HOME", saved_home);
  ::unsetenv("SORVEL_HOST_DIR");
  ::unsetenv("SORVEL_DIR");
}

}  // namespace
}  // namespace nk::log
