// Outside tools run without a shell, with their output gathered and a deadline that kills them.
#include "util/command.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <csignal>

namespace nk::util {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, ArgumentsReachTheToolUnchanged) {
  auto [out, err] = RunCommand("printf", {"%s|", "a b", "$(id)", ";", "*", "-j ACCEPT"}, 5s);
  ASSERT_FALSE(err) << err.What();
  EXPECT_EQ(out, "a b|$(id)|;|*|-j ACCEPT|");
}

TEST(RunCommand, OutputAndErrorsTogetherInTheError) {
  auto [out, err] = RunCommand("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, 5s);
  EXPECT_EQ(out, "out\nerr\n");
  EXPECT_EQ(err.What(), "exit status 3: out\nerr");
  EXPECT_EQ(RunCommand("/bin/false", {}, 5s).err.What(), "exit status 1");
}

// A started tool waits for its input; one that ends without reading it is judged by its end
// (and writing to it raises no signal); a tool that cannot start says so at Finish.
TEST(StartedCommand, WaitsForItsInputAndEndsAsRunCommand) {
  StartedCommand cat("cat", {}, 5s);
  auto [out, err] = cat.Finish("swap a b\n");
  ASSERT_FALSE(err) << err.What();
  EXPECT_EQ(out, "swap a b\n");
  EXPECT_EQ(cat.Finish("again").err.What(), "command already finished");
  // Every byte, also beyond what a socket buffer holds, while the tool's output is read.
  std::string big(1 << 20, 'x');
  big[12345] = '\0';
  EXPECT_EQ(StartedCommand("wc", {"-c"}, 5s).Finish(big).value, std::to_string(big.size()) + "\n");
  EXPECT_EQ(StartedCommand("cat", {}, 5s).Finish(big).value.size(), big.size());
  EXPECT_EQ(StartedCommand("wc", {"-c"}, 5s).Finish("").value, "0\n");

  EXPECT_FALSE(StartedCommand("true", {}, 5s).Finish(big).err);
  EXPECT_EQ(StartedCommand("/bin/sh", {"-c", "exit 4"}, 5s).Finish(big).err.What(), "exit status 4");
  EXPECT_EQ(StartedCommand("/nonexistent/ipset", {"restore"}, 5s).Finish("x").err.What(),
            "fork/exec /nonexistent/ipset: No such file or directory");
  { StartedCommand unused("cat", {}, 5s); }  // ends with an empty input, nothing waits
}

TEST(RunCommand, MissingToolIsAnError) {
  auto r = RunCommand("/nonexistent/iptables", {"-L"}, 5s);
  EXPECT_EQ(r.err.What(), "fork/exec /nonexistent/iptables: No such file or directory");
}

TEST(RunCommand, DeadlineKillsTheToolAndWhatItStarted) {
  for (const char* script : {"sleep 30", "sleep 30 & sleep 30; echo never"}) {
    auto start = std::chrono::steady_clock::now();
    auto [out, err] = RunCommand("/bin/sh", {"-c", std::string("echo started; ") + script}, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.What(), "killed at the 300ms deadline: started") << script;
    EXPECT_LT(took, 3s) << script;
  }
}

TEST(RunCommand, ToolStartsWithNoSignalBlockedOrIgnored) {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [out, err] = RunCommand("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, 5s);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_DFL);
  ASSERT_FALSE(err) << err.What();
  ASSERT_EQ(out.substr(0, 25), "SigBlk:\t0000000000000000\n");
  const auto ignored = std::stoull(out.substr(out.find("SigIgn:") + 8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
}

TEST(RunCommand, OutputIsCapped) {
  auto [out, err] = RunCommand("/bin/sh", {"-c", "head -c 5000000 /dev/zero"}, 10s);
  ASSERT_FALSE(err) << err.What();
  EXPECT_EQ(out.size(), kMaxCommandOutput);
}

}  // namespace
}  // namespace nk::util
