#include "log/log.h"

#include <pthread.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "log/writers.h"

namespace nk::log {

namespace {

constexpr std::array<std::string_view, kLevels> kTags = {"FNST", "FINE", "DEBG", "TRAC",
                                                         "INFO", "WARN", "EROR", "CRIT"};

// Records a destination holds before a caller has to wait.
constexpr size_t kQueueRecords = 32;
// A writer task writes what it has collected once it has this much, or when its queue is empty.
constexpr size_t kBatchBytes = 64 * 1024;

std::atomic<TimePoint (*)()> g_now{nullptr};

// spdlog's levels in the same order; finest and fine share its lowest, debug and trace the next.
spdlog::level::level_enum SpdLevel(Level l) {
  static constexpr std::array<spdlog::level::level_enum, kLevels> map = {
      spdlog::level::trace, spdlog::level::trace, spdlog::level::debug, spdlog::level::debug,
      spdlog::level::info,  spdlog::level::warn,  spdlog::level::err,   spdlog::level::critical};
  return map[static_cast<int>(l)];
}

Level LevelFromTag(std::string_view tag) {
  if (tag.size() == 4) {
    switch (tag[0]) {
      case 'F':
        return tag[1] == 'N' ? Level::Finest : Level::Fine;
      case 'D':
        return Level::Debug;
      case 'T':
        return Level::Trace;
      case 'W':
        return Level::Warning;
      case 'E':
        return Level::Error;
      case 'C':
        return Level::Critical;
    }
  }
  return Level::Info;
}

// Hands the records a destination's writer task takes from the queue to its LogWriter, collecting
// their lines and writing them once the queue is empty or enough has piled up.
class BatchSink final : public spdlog::sinks::sink {
 public:
  BatchSink(LogWriter& w, const std::atomic<uint64_t>& posted) : w_(w), posted_(posted) {}

  void log(const spdlog::details::log_msg& m) override {
    Record r{LevelFromTag({m.logger_name.data(), m.logger_name.size()}), m.time,
             m.source.funcname ? m.source.funcname : "", static_cast<uint32_t>(m.source.line),
             std::string_view(m.payload.data(), m.payload.size())};
    w_.Format(r, buf_);
    // Nothing more on its way: write now rather than keep lines back.
    if (++taken_ == posted_.load(std::memory_order_acquire) || buf_.size() >= kBatchBytes) flush();
  }
  void flush() override {
    if (buf_.empty()) return;
    (void)w_.Write(buf_);  // a write error is ignored
    buf_.clear();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  LogWriter& w_;
  const std::atomic<uint64_t>& posted_;  // records handed to the queue so far
  uint64_t taken_ = 0;  // records taken from it; used by the writer task only, like buf_
  std::string buf_;
};

}  // namespace

// One destination: a writer task behind a queue, feeding one LogWriter. Each level has its own
// spdlog logger named by the level's tag; all of them share the one queue, so records stay in
// order.
class Destination {
 public:
  Destination(const std::string& name, Level threshold, std::shared_ptr<LogWriter> w)
      : name_(name),
        threshold_(threshold),
        writer_(std::move(w)),
        pool_(std::make_shared<spdlog::details::thread_pool>(
            kQueueRecords, 1,
            [thread_name = ("log " + name).substr(0, 15)] {
              pthread_setname_np(pthread_self(), thread_name.c_str());
            })),
        sink_(std::make_shared<BatchSink>(*writer_, posted_)) {
    for (int i = 0; i < kLevels; i++) {
      loggers_[i] = std::make_shared<spdlog::async_logger>(std::string(kTags[i]), sink_, pool_,
                                                           spdlog::async_overflow_policy::block);
      loggers_[i]->set_level(spdlog::level::trace);
    }
  }
  ~Destination() { Close(); }

  const std::string& name() const { return name_; }
  Level threshold() const { return threshold_; }

  void Post(Level l, TimePoint t, const SourceLocation& loc, std::string_view msg) {
    users_.fetch_add(1);
    if (closed_.load()) {
      users_.fetch_sub(1);
      std::fprintf(stderr, "LogWriter: channel has been closed. Message is [%.*s]\n",
                   static_cast<int>(msg.size()), msg.data());
      return;
    }
    posted_.fetch_add(1, std::memory_order_release);
    loggers_[static_cast<int>(l)]->log(
        t, spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
        SpdLevel(l), spdlog::string_view_t(msg.data(), msg.size()));
    users_.fetch_sub(1);
  }

  // Writes every queued record, then closes the writer. Idempotent.
  void Close() {
    if (closed_.exchange(true)) return;
    while (users_.load() != 0) std::this_thread::yield();  // callers already past the check
    pool_.reset();  // the task writes what is queued, then ends
    sink_->flush();
    (void)writer_->Close();
  }

 private:
  const std::string name_;
  const Level threshold_;
  std::shared_ptr<LogWriter> writer_;
  std::atomic<uint64_t> posted_{0};  // records handed to the queue
  std::atomic<int> users_{0};        // callers between the closed check and the queue
  std::atomic<bool> closed_{false};
  std::shared_ptr<spdlog::details::thread_pool> pool_;  // the writer task and its queue
  std::shared_ptr<BatchSink> sink_;
  std::array<std::shared_ptr<spdlog::async_logger>, kLevels> loggers_;
};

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

TimePoint Now() {
  auto now = g_now.load(std::memory_order_relaxed);
  return now ? now() : std::chrono::system_clock::now();
}

void SetNowForTest(TimePoint (*now)()) { g_now.store(now); }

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
    std::atexit([] { Main().Close(); });  // a normal exit writes what is queued
    return l;
  }();
  return *main;
}

void Close() { Main().Close(); }

void ResetForTest() {
  Logger& m = Main();
  m.RemoveFilter("file");
  m.AddFilter("stdout", Level::Debug, std::make_shared<ConsoleLogWriter>(kConsoleFormat, false));
}

}  // namespace nk::log
