#pragma once
// The agent's levelled logger. A Logger sends each record to its named destinations ("filters"):
// each has a level threshold, a line format and a writer, and its own writer task behind a queue of
// 256 records, so a caller waits only while that queue is full. The process-wide main logger
// starts with an uncoloured console destination at debug level; setupLogging (log/setup.h)
// replaces it and adds the rotating file.
//
//   nk::log::Info("resolved parapet host %s to IP address %+v", host, addrs);
//   return nk::log::Error("invalid console log level %s", level);   // also an error value
//   nk::log::Error(err, ": error in opening log file: ", path);     // value first: its text + "
//   %v"...

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <version>

#include "util/error.h"
#include "util/gofmt.h"

namespace nk::log {

// Where a log call was written. clang 14 over libstdc++ 12 (the fuzz build) has no
// std::source_location; there the older builtins give the same facts, the function's bare name
// standing for its signature.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
};
#endif

enum class Level { Finest, Fine, Debug, Trace, Info, Warning, Error, Critical };
inline constexpr int kLevels = 8;

// The printed tag of a level ("FNST" ... "CRIT").
std::string_view LevelTag(Level l);
// A configuration level name as a threshold: "DEBUG", "INFO", "WARN", "ERR"; anything else is info.
Level ParseLevel(std::string_view name);

// The record clock: the system's wall clock; lines show it in the zone TZ names.
using TimePoint = std::chrono::system_clock::time_point;
TimePoint Now();

// One log record as a destination sees it.
struct Record {
  Level level = Level::Info;
  TimePoint time;
  const char* function = "";  // the calling routine as the compiler names it
  uint32_t line = 0;
  std::string_view message;
};

// The routine's bare name out of a compiler function signature: "void nk::cfg::Config::Load(int)"
// gives "Load", a lambda gives its enclosing function.
std::string_view BareFunctionName(std::string_view signature);

// The first argument of a log call: a format text (used as it is when no arguments follow), or
// any other value whose text starts the message (each further argument then adds " %v").
// Captures where the call was written.
class Fmt {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Fmt(
      const S& s, SourceLocation l = SourceLocation::current())
      : text_(s), loc_(l) {}

  template <class V>
  requires(!std::convertible_to<const V&, std::string_view>)
      Fmt(const V& v, SourceLocation l = SourceLocation::current())
      : value_(&v), value_text_(&ValueText<V>), loc_(l) {}

  const SourceLocation& loc() const { return loc_; }

  template <class... A>
  std::string Message(const A&... a) const {
    std::string m;
    AppendMessage(m, a...);
    return m;
  }
  // The message's text when it is the text written, with no arguments (nothing to format).
  bool Plain() const { return value_text_ == nullptr; }
  std::string_view Text() const { return text_; }
  // Appends the message to out.
  template <class... A>
  void AppendMessage(std::string& out, const A&... a) const {
    if (value_text_ == nullptr) {
      if constexpr (sizeof...(A) == 0) {
        out += text_;  // a text without arguments is not a format
      } else {
        util::gofmt_to(out, text_, a...);
      }
      return;
    }
    out += value_text_(value_);
    ((out += ' ', util::gofmt_to(out, "%v", a)), ...);
  }

 private:
  template <class V>
  static std::string ValueText(const void* p) {
    const V& v = *static_cast<const V*>(p);
    if constexpr (std::is_same_v<V, util::Error>) {
      return v ? v.What() : "<nil>";
    } else {
      return util::gofmt("%v", v);
    }
  }

  std::string_view text_;
  const void* value_ = nullptr;  // lives until the end of the log call's full expression
  std::string (*value_text_)(const void*) = nullptr;
  SourceLocation loc_;
};

class LogWriter;

// The calling thread's buffer a message is formatted in on its way to the logger's queue, which
// copies it: a message costs no allocation of its own. A log call made while another's message is
// being formatted (a value whose text logs) formats in a buffer of its own.
class MessageBuffer {
 public:
  MessageBuffer();
  ~MessageBuffer();
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  std::string& text() { return *text_; }

 private:
  std::string own_;
  std::string* text_;
  bool taken_ = false;  // text_ is the thread's buffer
};

// A levelled logger with named destinations.
class Logger {
 public:
  Logger();
  ~Logger();  // closes
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds the destination `name`, replacing (and closing) one of the same name. Records of level
  // `threshold` and above go to `w` through a writer task of its own.
  void AddFilter(const std::string& name, Level threshold, std::shared_ptr<LogWriter> w);
  // Closes and removes the destination `name`, if any.
  void RemoveFilter(const std::string& name);

  bool Enabled(Level l) const {
    return static_cast<int>(l) >= min_level_.load(std::memory_order_relaxed);
  }
  // Logs a finished message.
  void Write(Level l, const SourceLocation& loc, std::string_view msg);
  // Writes every queued record and closes the writers. Records logged afterwards are printed on
  // standard error.
  void Close();
  // As Close, but returns after `bound` even if a writer is still busy (false then); that writer's
  // task is left to finish on its own.
  bool Close(std::chrono::milliseconds bound);

  template <class... A>
  void Log(Level l, const Fmt& f, const A&... a) {
    if (!Enabled(l)) return;
    if constexpr (sizeof...(A) == 0) {
      if (f.Plain()) return Write(l, f.loc(), f.Text());  // a text without arguments as it is
    }
    MessageBuffer m;
    f.AppendMessage(m.text(), a...);
    Write(l, f.loc(), m.text());
  }
  template <class... A>
  void Finest(const Fmt& f, const A&... a) {
    Log(Level::Finest, f, a...);
  }
  template <class... A>
  void Fine(const Fmt& f, const A&... a) {
    Log(Level::Fine, f, a...);
  }
  template <class... A>
  void Debug(const Fmt& f, const A&... a) {
    Log(Level::Debug, f, a...);
  }
  template <class... A>
  void Trace(const Fmt& f, const A&... a) {
    Log(Level::Trace, f, a...);
  }
  template <class... A>
  void Info(const Fmt& f, const A&... a) {
    Log(Level::Info, f, a...);
  }
  template <class... A>
  void Critical(const Fmt& f, const A&... a) {
    Log(Level::Critical, f, a...);
  }
  // Warn and Error also return the message as an error value.
  template <class... A>
  util::Error Warn(const Fmt& f, const A&... a) {
    return LogError(Level::Warning, f, a...);
  }
  template <class... A>
  util::Error Error(const Fmt& f, const A&... a) {
    return LogError(Level::Error, f, a...);
  }

 private:
  template <class... A>
  util::Error LogError(Level l, const Fmt& f, const A&... a) {
    std::string m = f.Message(a...);
    if (Enabled(l)) Write(l, f.loc(), m);
    return util::Error(std::move(m));
  }
  struct Filters;
  void Publish(std::unique_ptr<Filters> next);

  std::atomic<int> min_level_{kLevels};
  // The current destination list. Lists are replaced, never changed; a replaced list stays until
  // the logger goes, since a caller may still be reading it. Changes happen at set-up only.
  std::atomic<const Filters*> filters_{nullptr};
  std::vector<std::unique_ptr<const Filters>> published_;  // guarded by a lock in log.cpp
};

// The main logger: until setupLogging runs, the console without colour at debug level.
Logger& Main();
// Writes every queued line of the main logger and closes its writers; called before exit. Waits
// at most kCloseBound for them, so a stalled output (a full pipe) cannot keep the process alive;
// false then, and the caller had better write nothing more to standard output or error.
inline constexpr std::chrono::milliseconds kCloseBound{3000};
bool Close();

template <class... A>
void Finest(const Fmt& f, const A&... a) {
  Main().Finest(f, a...);
}
template <class... A>
void Fine(const Fmt& f, const A&... a) {
  Main().Fine(f, a...);
}
template <class... A>
void Debug(const Fmt& f, const A&... a) {
  Main().Debug(f, a...);
}
template <class... A>
void Trace(const Fmt& f, const A&... a) {
  Main().Trace(f, a...);
}
template <class... A>
void Info(const Fmt& f, const A&... a) {
  Main().Info(f, a...);
}
template <class... A>
void Critical(const Fmt& f, const A&... a) {
  Main().Critical(f, a...);
}
template <class... A>
util::Error Warn(const Fmt& f, const A&... a) {
  return Main().Warn(f, a...);
}
template <class... A>
util::Error Error(const Fmt& f, const A&... a) {
  return Main().Error(f, a...);
}

}  // namespace nk::log
