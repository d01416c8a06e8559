#include "util/tasks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace nk::util {
namespace {

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

struct Registry {
  std::mutex mu;
  uint64_t next_id = 1;                // guarded by mu
  std::map<uint64_t, TaskInfo> tasks;  // guarded by mu
};

Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: detached tasks may end during exit
  return *r;
}

thread_local Task* t_current = nullptr;

uint64_t Register(std::string name, pid_t tid) {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  const uint64_t id = r.next_id++;
  r.tasks[id] = TaskInfo{id, std::move(name), "", tid};
  return id;
}

void Deregister(uint64_t id) {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  r.tasks.erase(id);
}

// Backtraces of other threads: the dumping thread names a target thread and signals it; the
// target's handler claims the request, records its frames and releases it. A handler that comes
// too late finds the request withdrawn (or meant for another thread) and does nothing.
constexpr int kMaxFrames = 64;
constexpr auto kThreadAnswerTimeout = std::chrono::milliseconds(500);
constexpr auto kTotalAnswerTimeout = std::chrono::seconds(5);

struct Capture {
  std::atomic<pid_t> target{0};  // tid asked; -tid while its handler writes; 0 when idle
  void* frames[kMaxFrames];
  int n = 0;
};
Capture g_capture;

int DumpSignal() { return SIGRTMIN + 3; }

void OnDumpSignal(int) {
  const int saved_errno = errno;
  const pid_t me = ThreadId();
  pid_t want = me;
  if (g_capture.target.compare_exchange_strong(want, -me)) {
    g_capture.n = backtrace(g_capture.frames, kMaxFrames);
    g_capture.target.store(0, std::memory_order_release);
  }
  errno = saved_errno;
}

bool InstallHandler() {
  static const bool ok = [] {
    // The first backtrace() loads the unwinder, which allocates: never let a handler do that.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = OnDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(DumpSignal(), &sa, nullptr) == 0;
  }();
  return ok;
}

// The frames a handler recorded, less its own and the signal trampoline's.
std::vector<void*> Answer() {
  constexpr int kHandlerFrames = 2;
  const int skip = g_capture.n > kHandlerFrames ? kHandlerFrames : 0;
  return std::vector<void*>(g_capture.frames + skip, g_capture.frames + g_capture.n);
}

// Frames of thread tid, or an empty list when it did not answer before `until`.
std::vector<void*> CaptureThread(pid_t tid, std::chrono::steady_clock::time_point until,
                                 std::string& why) {
  if (tid == ThreadId()) {
    std::vector<void*> frames(kMaxFrames);
    frames.resize(backtrace(frames.data(), kMaxFrames));
    return frames;
  }
  g_capture.target.store(tid, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, DumpSignal()) != 0) {
    why = errno == ESRCH ? "exited" : fmt::format("signal failed: errno {}", errno);
    g_capture.target.store(0);
    return {};
  }
  for (;;) {
    if (g_capture.target.load(std::memory_order_acquire) == 0) return Answer();
    if (std::chrono::steady_clock::now() >= until) {
      pid_t asked = tid;
      if (g_capture.target.compare_exchange_strong(asked, 0)) {
        why = "no answer";
        return {};
      }
      // The handler is writing right now; it is about to finish.
      while (g_capture.target.load(std::memory_order_acquire) != 0) std::this_thread::yield();
      return Answer();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// "binary(_ZN2nk3fooEv+0x1c) [0x5555]" -> "nk::foo()+0x1c (binary)".
std::string Symbolize(const char* line) {
  std::string s(line);
  const size_t open = s.find('('), plus = s.find('+', open), close = s.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return s;
  std::string binary = s.substr(0, open);
  if (const size_t slash = binary.rfind('/'); slash != std::string::npos)
    binary.erase(0, slash + 1);
  const size_t name_end = plus != std::string::npos && plus < close ? plus : close;
  std::string name = s.substr(open + 1, name_end - open - 1);
  const std::string offset = s.substr(name_end, close - name_end);
  int status = 0;
  if (char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status); d != nullptr) {
    if (status == 0) name = d;
    std::free(d);
  }
  if (name.empty()) return s;
  return fmt::format("{}{} ({})", name, offset, binary);
}

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::string ThreadName(pid_t tid) {
  std::ifstream f(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(f, name);
  return name;
}

}  // namespace

Task::Task(std::string name, bool this_thread)
    : id_(Register(std::move(name), this_thread ? ThreadId() : 0)) {
  if (this_thread) {
    outer_ = t_current;
    t_current = this;
    bound_ = true;
  }
}

Task::Task(Adopt, uint64_t id) : id_(id) {
  {
    Registry& r = Reg();
    std::lock_guard lk(r.mu);
    r.tasks[id].tid = ThreadId();
  }
  outer_ = t_current;
  t_current = this;
  bound_ = true;
}

Task::~Task() {
  if (bound_) t_current = outer_;
  Deregister(id_);
}

void Task::SetState(std::string state) {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  if (auto it = r.tasks.find(id_); it != r.tasks.end()) it->second.state = std::move(state);
}

void StartTask(std::string name, std::function<void()> fn) {
  const uint64_t id = Register(name, 0);
  try {
    std::thread([id, name = std::move(name), fn = std::move(fn)] {
      // Thread names are limited to 15 bytes; the registry keeps the whole name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      Task task(Task::Adopt{}, id);
      fn();
    }).detach();
  } catch (...) {
    Deregister(id);
    throw;
  }
}

void SetTaskState(std::string state) {
  if (t_current != nullptr) t_current->SetState(std::move(state));
}

std::vector<TaskInfo> ListTasks() {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  std::vector<TaskInfo> out;
  out.reserve(r.tasks.size());
  for (const auto& [id, t] : r.tasks) out.push_back(t);
  return out;
}

std::string DumpTasks() {
  static std::mutex dump_mu;  // one dump at a time: they share the capture slot
  std::lock_guard lk(dump_mu);

  std::string out;
  const std::vector<TaskInfo> tasks = ListTasks();
  out += fmt::format("tasks: {}\n", tasks.size());
  for (const TaskInfo& t : tasks) {
    out += fmt::format("task {} \"{}\" thread {}: {}\n", t.id, t.name, t.tid,
                       t.state.empty() ? "-" : t.state);
  }

  const std::vector<pid_t> tids = ThreadIds();
  const bool signals = InstallHandler();
  const auto until = std::chrono::steady_clock::now() + kTotalAnswerTimeout;
  out += fmt::format("threads: {}\n", tids.size());
  for (pid_t tid : tids) {
    out += fmt::format("\nthread {} \"{}\":\n", tid, ThreadName(tid));
    std::string why = "no signal handler";
    std::vector<void*> frames;
    if (signals || tid == ThreadId()) {
      const auto now = std::chrono::steady_clock::now();
      frames = CaptureThread(tid, std::min(until, now + kThreadAnswerTimeout), why);
    }
    if (frames.empty()) {
      out += fmt::format("  ({})\n", why);
      continue;
    }
    char** names = backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
    for (size_t i = 0; i < frames.size(); i++) {
      out +=
          fmt::format("  #{} {}\n", i, names ? Symbolize(names[i]) : fmt::format("{}", frames[i]));
    }
    std::free(names);
  }
  return out;
}

}  // namespace nk::util
