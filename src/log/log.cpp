#include "log/log.h"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "log/writers.h"

namespace nk::log {

namespace {

constexpr std::array<std::string_view, kLevels> kTags = {"FNST", "FINE", "DEBG", "TRAC",
                                                         "INFO", "WARN", "EROR", "CRIT"};

// Records a destination holds before a caller has to wait: room for several connections' bursts
// (a proxied connection logs some forty lines within a millisecond), so a caller does not wait
// for the writer task and the task wakes once per many lines.
constexpr size_t kQueueRecords = 256;
// A destination's records are written kGather after the first of them was queued, or once this
// many are queued, all with one write. Lines thus reach their file in a few batches per burst
// rather than one write (and one wake-up of the task) per line. An error or worse is written at
// once: it may be the last line before the process ends.
constexpr size_t kWakeAt = kQueueRecords / 2;
constexpr auto kGather = std::chrono::milliseconds(5);
// A queue slot keeps its message buffer for the next record unless it grew past this.
constexpr size_t kKeptMessageBytes = 1024;

}  // namespace

// One destination: a writer task behind a queue of kQueueRecords records, feeding one LogWriter.
// A caller copies its record into a free slot (whose message buffer is reused, so no allocation
// per line). The first record of a batch sets a timer that wakes the task when the batch is due
// (kGather later, at once for an error, a half-full queue or a close): the task sleeps through
// the burst instead of being woken at its first line and waiting again, and the callers never
// signal it themselves. The task takes all queued records at once, lays them out and writes them
// with one write, in the order logged. Without a timer (no descriptor to be had) a caller wakes
// the task at a batch's first record and the task then waits a whole period.
class Destination : public std::enable_shared_from_this<Destination> {
 public:
  using Clock = std::chrono::steady_clock;

  Destination(const std::string& name, Level threshold, std::shared_ptr<LogWriter> w)
      : name_(name),
        threshold_(threshold),
        writer_(std::move(w)),
        timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    task_ = std::thread([this, thread_name = ("log " + name).substr(0, 15)] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      Run();
      std::shared_ptr<Destination> left;  // set when Close stopped waiting for this task
      {
        std::lock_guard lock(mu_);
        ended_ = true;
        left = std::move(left_);
      }
      ended_cv_.notify_all();
    });
  }
  ~Destination() {
    Close();
    if (timer_ >= 0) ::close(timer_);
  }

  const std::string& name() const { return name_; }
  Level threshold() const { return threshold_; }

  void Post(Level l, TimePoint t, const SourceLocation& loc, std::string_view msg) {
    std::unique_lock lock(mu_);
    if (tail_ - head_ == kQueueRecords && !closed_) {
      room_waiters_++;
      room_.wait(lock, [this] { return tail_ - head_ < kQueueRecords || closed_; });
      room_waiters_--;
    }
    if (closed_) {
      if (left_) return;  // its output is stuck; standard error may well be the same pipe
      lock.unlock();
      std::fprintf(stderr, "LogWriter: channel has been closed. Message is [%.*s]\n",
                   static_cast<int>(msg.size()), msg.data());
      return;
    }
    Slot& s = slots_[tail_ % kQueueRecords];
    s.level = l;
    s.time = t;
    s.function = loc.function_name();
    s.line = loc.line();
    if (s.message.capacity() > kKeptMessageBytes && msg.size() <= kKeptMessageBytes) {
      std::string().swap(s.message);
    }
    s.message.assign(msg);
    const size_t queued = ++tail_ - head_;
    Schedule(queued >= kWakeAt || l >= Level::Error ? Due::kNow : Due::kGathered);
  }

  // Stops taking records: the task writes what is queued, then ends. Idempotent.
  void StartClose() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      Schedule(Due::kNow);
    }
    room_.notify_all();
  }

  // Writes every queued record, then closes the writer. A task still writing at `by` (a writer
  // stuck on a pipe nobody reads) is left to itself, keeping this destination alive, and false is
  // returned: a process on its way out must not hang on its log.
  bool Close(Clock::time_point by = Clock::time_point::max()) {
    StartClose();
    std::unique_lock lock(mu_);
    if (left_) return false;  // given up on before
    if (!ended_cv_.wait_until(lock, by, [this] { return ended_; })) {
      if (task_.joinable()) {
        left_ = shared_from_this();
        task_.detach();
      }
      return false;
    }
    if (!task_.joinable()) return true;  // another Close took it
    std::thread task = std::move(task_);
    lock.unlock();
    task.join();
    (void)writer_->Close();
    return true;
  }

 private:
  struct Slot {
    Level level = Level::Info;
    TimePoint time;
    const char* function = "";
    uint32_t line = 0;
    std::string message;
  };

  // When the queued records are to be written: not yet (nothing queued, or the task has them), at
  // the end of the gathering period, at once.
  enum class Due { kNone, kGathered, kNow };

  // Makes the task write the queue at `due` unless it is set to do so earlier. Called with mu_
  // held, so that the timer is set in the order the callers decided.
  void Schedule(Due due) {
    if (due <= due_) return;
    due_ = due;
    if (timer_ < 0) {
      work_.notify_one();
      return;
    }
    itimerspec t{};
    // A zero time would stop the timer: a nanosecond is at once.
    t.it_value.tv_nsec =
        due == Due::kNow ? 1
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(kGather).count();
    if (::timerfd_settime(timer_, 0, &t, nullptr) != 0) {
      // Only a descriptor of ours gone bad gets here; the task would never write again.
      std::fprintf(stderr, "log: setting the writer's timer failed: %s\n", std::strerror(errno));
      std::abort();
    }
  }

  // Waits until queued records are due (or the destination closes).
  void WaitDue(std::unique_lock<std::mutex>& lock) {
    if (timer_ < 0) {
      work_.wait(lock, [this] { return due_ != Due::kNone || closed_; });
      work_.wait_for(lock, kGather, [this] { return due_ == Due::kNow || closed_; });
      return;
    }
    lock.unlock();
    uint64_t expired = 0;
    ssize_t n;
    do {
      n = ::read(timer_, &expired, sizeof expired);
    } while (n < 0 && errno == EINTR);
    // A timer that cannot be read (which cannot happen to a valid one) is not waited on: the
    // task looks at the queue once a period.
    if (n != sizeof expired) std::this_thread::sleep_for(kGather);
    lock.lock();
  }

  void Run() {
    std::string buf;
    std::array<Slot, kQueueRecords> taken;
    std::array<Record, kQueueRecords> records;
    std::unique_lock lock(mu_);
    for (;;) {
      if (!closed_) WaitDue(lock);
      due_ = Due::kNone;  // records queued from now on set the timer again
      if (tail_ == head_) {
        if (closed_) return;
        continue;  // a wake-up for records an earlier look took
      }
      // Take the queued records out, their buffers swapped with the task's spare ones, so the
      // callers have their slots back while the task lays the lines out and writes them.
      const size_t n = tail_ - head_;
      for (size_t i = 0; i < n; i++) std::swap(taken[i], slots_[(head_ + i) % kQueueRecords]);
      head_ = tail_;
      if (room_waiters_ > 0) room_.notify_all();
      lock.unlock();
      for (size_t i = 0; i < n; i++) {
        const Slot& s = taken[i];
        records[i] = Record{s.level, s.time, s.function, s.line, s.message};
      }
      writer_->FormatAll({records.data(), n}, buf);
      (void)writer_->Write(buf);  // a write error is ignored
      if (buf.capacity() > kBatchBufferBytes) {
        std::string().swap(buf);
      } else {
        buf.clear();
      }
      lock.lock();
    }
  }

  static constexpr size_t kBatchBufferBytes = 256 * 1024;

  const std::string name_;
  const Level threshold_;
  std::shared_ptr<LogWriter> writer_;
  std::mutex mu_;
  const int timer_;               // wakes the task when records are due; -1: none to be had
  std::condition_variable work_;  // the task waits here for records when there is no timer
  std::condition_variable room_;  // callers wait here for a free slot
  std::array<Slot, kQueueRecords> slots_;
  uint64_t head_ = 0;     // the oldest record not yet written; moved by the task, guarded by mu_
  uint64_t tail_ = 0;     // records queued so far; guarded by mu_
  Due due_ = Due::kNone;  // when the queued records are due; guarded by mu_
  int room_waiters_ = 0;
  bool closed_ = false;
  bool ended_ = false;                 // the task has written its last record; guarded by mu_
  std::condition_variable ended_cv_;   // Close waits here for the task
  std::shared_ptr<Destination> left_;  // this, while a task Close gave up on runs; guarded by mu_
  std::thread task_;
};

namespace {
struct ThreadMessage {
  std::string text;
  bool busy = false;
  ~ThreadMessage();
};
constinit thread_local bool t_message_gone = false;
thread_local ThreadMessage t_message;
ThreadMessage::~ThreadMessage() { t_message_gone = true; }
}  // namespace

MessageBuffer::MessageBuffer() : text_(&own_) {
  if (t_message_gone) return;
  ThreadMessage& t = t_message;
  if (t.busy) return;
  t.busy = true;
  t.text.clear();
  text_ = &t.text;
  taken_ = true;
}

MessageBuffer::~MessageBuffer() {
  if (!taken_) return;
  ThreadMessage& t = t_message;
  if (t.text.capacity() > kKeptMessageBytes) std::string().swap(t.text);
  t.busy = false;
}

struct Logger::Filters {
  std::vector<std::shared_ptr<Destination>> list;
};

namespace {
std::mutex g_change_mu;  // serialises changes of every logger's destination list
}

std::string_view LevelTag(Level l) { return kTags[static_cast<int>(l)]; }

Level ParseLevel(std::string_view name) {
  if (name == "DEBUG") return Level::Debug;
  if (name == "INFO") return Level::Info;
  if (name == "WARN") return Level::Warning;
  if (name == "ERR") return Level::Error;
  return Level::Info;
}

TimePoint Now() { return std::chrono::system_clock::now(); }

std::string_view BareFunctionName(std::string_view s) {
  if (auto with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // A lambda is named after the function it is written in.
  while (s.ends_with('>')) {
    auto l = s.rfind("::<lambda");
    if (l == std::string_view::npos) break;
    s = s.substr(0, l);
  }
  // Drop the parameter list and whatever follows it (const, noexcept, ...).
  if (auto close = s.rfind(')'); close != std::string_view::npos) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (s[i] == ')') {
        depth++;
      } else if (s[i] == '(' && --depth == 0) {
        s = s.substr(0, i);
        break;
      }
    }
  }
  // Operators keep their symbol: "operator()", "operator<".
  if (auto op = s.rfind("operator"); op != std::string_view::npos &&
                                     (op == 0 || s[op - 1] == ':' || s[op - 1] == ' ') &&
                                     s.find("::", op) == std::string_view::npos) {
    return s.substr(op);
  }
  // Drop template arguments of the function itself.
  if (s.ends_with('>')) {
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == '>') {
        depth++;
      } else if (s[i] == '<' && --depth == 0) {
        s = s.substr(0, i);
        break;
      }
    }
  }
  if (auto sp = s.rfind(' '); sp != std::string_view::npos) s = s.substr(sp + 1);  // return type
  if (auto ns = s.rfind("::"); ns != std::string_view::npos) s = s.substr(ns + 2);
  return s;
}

Logger::Logger() { Publish(std::make_unique<Filters>()); }

Logger::~Logger() { Close(); }

void Logger::Publish(std::unique_ptr<Filters> next) {
  int min = kLevels;
  for (auto& f : next->list) min = std::min(min, static_cast<int>(f->threshold()));
  filters_.store(next.get(), std::memory_order_release);
  published_.push_back(std::move(next));
  min_level_.store(min);
}

void Logger::AddFilter(const std::string& name, Level threshold, std::shared_ptr<LogWriter> w) {
  auto d = std::make_shared<Destination>(name, threshold, std::move(w));
  std::shared_ptr<Destination> old;
  {
    std::lock_guard lock(g_change_mu);
    auto next = std::make_unique<Filters>(*filters_.load());
    auto it = std::find_if(next->list.begin(), next->list.end(),
                           [&](const auto& f) { return f->name() == name; });
    if (it != next->list.end()) {
      old = std::exchange(*it, d);
    } else {
      next->list.push_back(d);
    }
    Publish(std::move(next));
  }
  // The old destination writes what it holds before the caller logs anything more.
  if (old) old->Close();
}

void Logger::RemoveFilter(const std::string& name) {
  std::shared_ptr<Destination> old;
  {
    std::lock_guard lock(g_change_mu);
    auto next = std::make_unique<Filters>(*filters_.load());
    auto it = std::find_if(next->list.begin(), next->list.end(),
                           [&](const auto& f) { return f->name() == name; });
    if (it == next->list.end()) return;
    old = *it;
    next->list.erase(it);
    Publish(std::move(next));
  }
  old->Close();
}

void Logger::Write(Level l, const SourceLocation& loc, std::string_view msg) {
  TimePoint t = Now();
  for (auto& f : filters_.load(std::memory_order_acquire)->list) {
    if (l >= f->threshold()) f->Post(l, t, loc, msg);
  }
}

void Logger::Close() {
  for (auto& f : filters_.load(std::memory_order_acquire)->list) f->Close();
}

bool Logger::Close(std::chrono::milliseconds bound) {
  const auto by = Destination::Clock::now() + bound;
  const auto& list = filters_.load(std::memory_order_acquire)->list;
  for (auto& f : list) f->StartClose();  // every destination drains at once
  bool all = true;
  for (auto& f : list) all = f->Close(by) && all;
  return all;
}

namespace {

Logger* MakeMain() {
  auto* l = new Logger;  // never destroyed: anything may log until the process ends
  l->AddFilter("stdout", Level::Debug, std::make_shared<ConsoleLogWriter>(kConsoleFormat, false));
  return l;
}

}  // namespace

Logger& Main() {
  static Logger* main = [] {
    Logger* l = MakeMain();
    std::atexit([] { Close(); });  // a normal exit writes what is queued
    return l;
  }();
  return *main;
}

bool Close() { return Main().Close(kCloseBound); }

}  // namespace nk::log
