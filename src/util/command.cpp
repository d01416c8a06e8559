#include "util/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/select.h"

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

// The end of a command's time: a steady deadline, or a timer on a clock (looked at in slices).
class Deadline {
 public:
  Deadline(Duration d, Clock* clock)
      : end_(SteadyClock::now() + d), timer_(clock ? clock->NewTimer(d) : nullptr) {}
  // How long poll may wait before the deadline must be looked at again.
  int PollMs() const { return timer_ ? kSliceMs : MsLeft(end_); }
  // Whether the deadline has passed (after a poll that timed out).
  bool Passed() {
    if (!timer_) return true;
    if (!passed_) Select(Recv(timer_->C, [&] { passed_ = true; }), Default());
    return passed_;
  }

 private:
  static constexpr int kSliceMs = 50;
  SteadyClock::time_point end_;
  std::unique_ptr<Timer> timer_;
  bool passed_ = false;
};

// Waits for the child; at the deadline kills its process group first.
int Reap(pid_t pid, int pidfd, Deadline& end, bool& killed) {
  if (pidfd >= 0 && !killed) {
    pollfd p{pidfd, POLLIN, 0};
    while (true) {
      int n = ::poll(&p, 1, end.PollMs());
      if (n > 0 || (n < 0 && errno != EINTR)) break;
      if (n == 0 && end.Passed()) {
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

// Starts the tool with `in` as its standard input (-1: /dev/null) and its output and errors going
// into the returned pipe.
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args, int in, Fd& rd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {-1, Error(std::string("pipe: ") + strerror(errno))};
  rd = Fd(p[0]);
  Fd wr(p[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in, 0);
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
  if (rc != 0) return {-1, Error("fork/exec " + path + ": " + strerror(rc))};
  return {pid, {}};
}

// Feeds `input` to the tool through `in` (when open) while gathering its output, until it ends or
// the deadline kills it.
Result<std::string> Collect(pid_t pid, Fd& rd, Fd& in, std::string_view input, Duration deadline,
                            Clock* clock = nullptr) {
  Deadline end(deadline, clock);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string out;
  bool killed = false;
  char buf[16384];
  size_t sent = 0;
  if (in.get() >= 0 && input.empty()) in.Reset();
  while (true) {
    pollfd pf[2] = {{rd.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    int n = ::poll(pf, in.get() >= 0 ? 2 : 1, end.PollMs());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (!end.Passed()) continue;
      killed = true;
      break;
    }
    if (n < 0) break;
    if (in.get() >= 0 && pf[1].revents) {
      // A tool that stops reading (or never starts) is judged by how it ends, not by the input.
      ssize_t w =
          ::send(in.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += size_t(w);
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || sent == input.size()) in.Reset();
    }
    if (!pf[0].revents) continue;
    ssize_t got = ::read(rd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size_t keep = std::min(static_cast<size_t>(got),
                           kMaxCommandOutput - std::min(out.size(), kMaxCommandOutput));
    out.append(buf, keep);
  }
  in.Reset();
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
  Fd rd, in;
  auto pid = Spawn(path, args, -1, rd);
  if (pid.err) return {{}, pid.err};
  return Collect(pid.value, rd, in, {}, deadline);
}

Result<std::string> RunCommand(const std::string& path, const std::vector<std::string>& args,
                               Duration deadline, Clock& clock) {
  Fd rd, in;
  auto pid = Spawn(path, args, -1, rd);
  if (pid.err) return {{}, pid.err};
  return Collect(pid.value, rd, in, {}, deadline, &clock);
}

struct StartedCommand::State {
  pid_t pid = -1;
  Fd rd, in;
  Error err;
  bool done = false;
};

StartedCommand::StartedCommand(const std::string& path, const std::vector<std::string>& args,
                               Duration deadline)
    : s_(std::make_unique<State>()), deadline_(deadline) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    s_->err = Error(std::string("socketpair: ") + strerror(errno));
    return;
  }
  s_->in = Fd(sv[0]);
  Fd theirs(sv[1]);
  // The tool's end reads only, ours writes only.
  (void)::shutdown(sv[0], SHUT_RD);
  (void)::shutdown(sv[1], SHUT_WR);
  auto pid = Spawn(path, args, theirs.get(), s_->rd);
  s_->pid = pid.value;
  s_->err = pid.err;
}

StartedCommand::~StartedCommand() {
  if (s_) (void)Finish({});
}

Result<std::string> StartedCommand::Finish(std::string_view input) {
  if (s_->done) return {{}, Error("command already finished")};
  s_->done = true;
  if (s_->err) return {{}, s_->err};
  return Collect(s_->pid, s_->rd, s_->in, input, deadline_);
}

std::string WithoutOutput(const Error& err, const std::string& output) {
  std::string what = err.What();
  const std::string tail = ": " + Trimmed(output);
  if (tail.size() > 2 && what.ends_with(tail)) what.resize(what.size() - tail.size());
  return what;
}

}  // namespace nk::util
