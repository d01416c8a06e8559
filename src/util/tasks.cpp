#include "util/tasks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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

// Names for code addresses, read when a dump is asked for. The executable exports no symbols
// (that would map megabytes of dynamic symbol tables into every agent), so its own functions are
// looked up in the symbol table of /proc/self/exe; shared libraries answer through dladdr.
class Symbols {
 public:
  Symbols() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* self) {
          static_cast<Symbols*>(self)->bias_ = info->dlpi_addr;
          return 1;  // the first entry is the executable
        },
        this);
    ReadExecutable();
  }
  Symbols(const Symbols&) = delete;
  Symbols& operator=(const Symbols&) = delete;
  ~Symbols() {
    if (map_ != MAP_FAILED) munmap(map_, size_);
  }

  // "nk::foo()+0x1c (binary)"; "binary+0x5555" or the bare address when nothing names it.
  std::string Name(void* frame) const {
    const auto pc = reinterpret_cast<uintptr_t>(frame);
    Dl_info info{};
    const bool found = dladdr(frame, &info) != 0;
    std::string binary = found && info.dli_fname ? info.dli_fname : "";
    if (const size_t slash = binary.rfind('/'); slash != std::string::npos)
      binary.erase(0, slash + 1);
    std::string name;
    uintptr_t start = 0;
    if (found && info.dli_sname != nullptr) {
      name = info.dli_sname;
      start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    } else if (const Func* f = Find(pc - bias_)) {
      name = strtab_ + f->name;
      start = f->addr + bias_;
    }
    if (name.empty() && found && !binary.empty())
      return fmt::format("{}+{:#x}", binary, pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
    if (name.empty()) return fmt::format("{}", frame);
    int status = 0;
    if (char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status); d != nullptr) {
      if (status == 0) name = d;
      std::free(d);
    }
    return fmt::format("{}+{:#x} ({})", name, pc - start, binary);
  }

 private:
  struct Func {
    uintptr_t addr;
    uintptr_t size;
    uint32_t name;
  };

  const Func* Find(uintptr_t addr) const {
    auto it = std::upper_bound(funcs_.begin(), funcs_.end(), addr,
                               [](uintptr_t a, const Func& f) { return a < f.addr; });
    if (it == funcs_.begin()) return nullptr;
    --it;
    return addr < it->addr + it->size ? &*it : nullptr;
  }

  // Every check below guards against a file that is not what the headers say.
  void ReadExecutable() {
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      size_ = static_cast<size_t>(st.st_size);
      map_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    close(fd);
    if (map_ == MAP_FAILED) return;
    const auto* base = static_cast<const char*>(map_);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shentsize != sizeof(Elf64_Shdr) || eh->e_shoff > size_ ||
        eh->e_shnum > (size_ - eh->e_shoff) / sizeof(Elf64_Shdr))
      return;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    const auto inside = [&](const Elf64_Shdr& s) {
      return s.sh_offset <= size_ && s.sh_size <= size_ - s.sh_offset;
    };
    for (size_t i = 0; i < eh->e_shnum; i++) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_entsize != sizeof(Elf64_Sym) || !inside(sh[i]) ||
          sh[i].sh_link >= eh->e_shnum || !inside(sh[sh[i].sh_link]))
        continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (strs.sh_size == 0 || base[strs.sh_offset + strs.sh_size - 1] != '\0') continue;
      strtab_ = base + strs.sh_offset;
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
        if (ELF64_ST_TYPE(syms[k].st_info) == STT_FUNC && syms[k].st_size > 0 &&
            syms[k].st_name < strs.sh_size)
          funcs_.push_back({syms[k].st_value, syms[k].st_size, syms[k].st_name});
      }
      break;
    }
    std::sort(funcs_.begin(), funcs_.end(),
              [](const Func& a, const Func& b) { return a.addr < b.addr; });
  }

  uintptr_t bias_ = 0;
  void* map_ = MAP_FAILED;
  size_t size_ = 0;
  const char* strtab_ = nullptr;
  std::vector<Func> funcs_;
};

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
  std::optional<Symbols> symbols;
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
    if (!symbols) symbols.emplace();
    for (size_t i = 0; i < frames.size(); i++)
      out += fmt::format("  #{} {}\n", i, symbols->Name(frames[i]));
  }
  return out;
}

}  // namespace nk::util
