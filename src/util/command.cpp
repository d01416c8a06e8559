#include "util/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace nk::util {
namespace {

using SteadyClock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void Release() { fd_ = -1; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Milliseconds left until `end` for poll, never negative.
int MsLeft(SteadyClock::time_point end) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

Error WithOutput(std::string what, const std::string& output) {
  std::string out = Trimmed(output);
  if (!out.empty()) what += ": " + out;
  return Error(std::move(what));
}

// Waits for the child; at the deadline kills its process group first.
int Reap(pid_t pid, int pidfd, SteadyClock::time_point end, bool& killed) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (true) {
      int n = ::poll(&p, 1, MsLeft(end));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
      if (n == 0) {
        killed = true;
        break;
      }
    }
  }
  if (killed) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// An in-memory file holding `input`, positioned at its start: the tool reads it at its own pace
// and nothing here waits on a pipe's room.
Result<int> InputFile(std::string_view input) {
  Fd fd(::memfd_create("command-input", MFD_CLOEXEC));
  if (fd.get() < 0) return {-1, Error(std::string("memfd_create: ") + strerror(errno))};
  for (size_t done = 0; done < input.size();) {
    ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {-1, Error(std::string("write input: ") + strerror(errno))};
    done += size_t(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return {-1, Error(std::string("lseek input: ") + strerror(errno))};
  }
  const int out = fd.get();
  fd.Release();
  return {out, {}};
}

Result<std::string> Run(const std::string& path, const std::vector<std::string>& args,
                        Duration deadline, const std::string_view* input) {
  const auto end = SteadyClock::now() + deadline;
  Fd in;
  if (input) {
    auto f = InputFile(*input);
    if (f.err) return {{}, f.err};
    in = Fd(f.value);
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {{}, Error(std::string("pipe: ") + strerror(errno))};
  Fd rd(p[0]), wr(p[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in.get() >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that the deadline kills whatever the tool started as well.
  // No signal blocked or ignored by the agent carries over to the tool.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, dflt;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&dflt);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&dflt, sig);
  posix_spawnattr_setsigdefault(&attr, &dflt);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool search = path.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, path.c_str(), &fa, &attr, argv.data(), environ)
                  : posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  wr.Reset();
  if (rc != 0) return {{}, Error("fork/exec " + path + ": " + strerror(rc))};
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::string out;
  bool killed = false;
  char buf[16384];
  pollfd pf{rd.get(), POLLIN, 0};
  while (true) {
    int n = ::poll(&pf, 1, MsLeft(end));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      killed = true;
      break;
    }
    if (n < 0) break;
    ssize_t got = ::read(rd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size_t keep = std::min(static_cast<size_t>(got),
                           kMaxCommandOutput - std::min(out.size(), kMaxCommandOutput));
    out.append(buf, keep);
  }
  int status = Reap(pid, pidfd.get(), end, killed);
  if (killed) {
    return {out, WithOutput("killed at the " + DurationString(deadline) + " deadline", out)};
  }
  if (status < 0) return {out, Error(std::string("wait: ") + strerror(errno))};
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return {out, WithOutput("exit status " + std::to_string(WEXITSTATUS(status)), out)};
  }
  if (WIFSIGNALED(status)) {
    return {out, WithOutput(std::string("signal: ") + strsignal(WTERMSIG(status)), out)};
  }
  return {out, {}};
}

}  // namespace

Result<std::string> RunCommand(const std::string& path, const std::vector<std::string>& args,
                               Duration deadline) {
  return Run(path, args, deadline, nullptr);
}

Result<std::string> RunCommand(const std::string& path, const std::vector<std::string>& args,
                               Duration deadline, std::string_view input) {
  return Run(path, args, deadline, &input);
}

std::string WithoutOutput(const Error& err, const std::string& output) {
  std::string what = err.What();
  const std::string tail = ": " + Trimmed(output);
  if (tail.size() > 2 && what.ends_with(tail)) what.resize(what.size() - tail.size());
  return what;
}

}  // namespace nk::util
