#include "ct/ipset.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "log/log.h"
#include "util/gofmt.h"

extern char** environ;

namespace nk::ct {

namespace {

constexpr size_t kMaxOutput = 64 * 1024;

class RealIPSet final : public IPSetTool {
 public:
  util::Result<std::string> Run(const std::vector<std::string>& args,
                                util::Duration timeout) override {
    std::vector<std::string> argv{"ipset"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, timeout);
  }
};

std::string Errno(int e) { return std::strerror(e); }

}  // namespace

std::shared_ptr<IPSetTool> ExecIPSet() { return std::make_shared<RealIPSet>(); }

util::Result<std::string> RunCommand(const std::vector<std::string>& argv, util::Duration timeout) {
  if (argv.empty()) return {{}, util::Error("exec: no command")};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {{}, util::Error("pipe: " + Errno(errno))};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {{}, util::Error(util::gofmt("exec: %q: %s", argv[0], Errno(rc)))};
  }
  std::string output;
  bool killed = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = read(out[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // every writer closed: the child has ended or closed its outputs
    output.append(
        buf, std::min(static_cast<size_t>(r), kMaxOutput - std::min(kMaxOutput, output.size())));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    return {std::move(output), util::Error(util::gofmt("%s: killed after %v", argv[0], timeout))};
  }
  if (WIFSIGNALED(status)) {
    return {std::move(output), util::Error(util::gofmt("signal: %s", strsignal(WTERMSIG(status))))};
  }
  if (WEXITSTATUS(status) != 0) {
    return {std::move(output), util::Error(util::gofmt("exit status %d", WEXITSTATUS(status)))};
  }
  return {std::move(output), {}};
}

util::Error ipsetDel(IPSetTool& tool, const std::string& set, const std::string& entry) {
  if (set.empty() || entry.empty()) return util::Error("nil arg");
  auto [out, err] = tool.Run({"del", set, entry}, kIPSetTimeout);
  if (err) {
    log::Error("PROXY ipset del %s %s failed: output=%s\nerr=%s\n", set, entry, out, err);
    return err;
  }
  log::Info("PROXY Removed ipset %s %s", set, entry);
  return {};
}

std::string IPPortToEntry(const std::string& addr) {
  auto i = addr.rfind(':');
  if (i == std::string::npos || i == 0 || i + 1 == addr.size()) return "";
  return addr.substr(0, i) + "," + addr.substr(i + 1);
}

}  // namespace nk::ct
