#pragma once
// Destinations of the logger: line layouts, the console, IOWriterLogger on any closable writer and
// the size-rotating file.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "util/error.h"

namespace nk::log {

// Line formats of the main log and of the control-state log.
inline constexpr std::string_view kConsoleFormat = "[%T %D %Z] [%L] (%S) %M";
inline constexpr std::string_view kFileFormat = "[%D %T %z] [%L] (%S) %M";
inline constexpr std::string_view kCtrlFormat = "[%T %d] [%L] %M";

// A closable byte writer.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual util::Error Write(std::string_view bytes) = 0;
  virtual util::Error Close() = 0;
};

// Standard output. Close leaves the descriptor open.
class StdoutWriter : public Writer {
 public:
  util::Error Write(std::string_view bytes) override;
  util::Error Close() override { return {}; }
};

// A line format: "%T" time, "%t" hours:minutes, "%D" year/month/day, "%d" day/month/yy, "%Z" zone
// abbreviation, "%z" zone offset, "%L" level tag, "%S" source (function:line), "%s" the source
// after its last "/", "%M" message. Other text is copied; each line ends with a newline. The date
// and time texts are computed once per second of record time. Not thread-safe.
class Layout {
 public:
  explicit Layout(std::string_view format);
  void Append(const Record& r, std::string& out);

 private:
  enum Code : char { kText = 0 };
  struct Part {
    char code;
    std::string text;
  };
  void UpdateTime(TimePoint t);
  // The text of a time code ('T', 't', 'D', 'd', 'Z', 'z') for the current second.
  std::string_view TimeText(char code) const;

  std::vector<Part> parts_;
  int64_t second_ = INT64_MIN;  // record second the texts below belong to
  std::string hms_, hm_, ymd_, dmy_, zone_, offset_;
  // The line's start up to its first part that changes from record to record of one level within
  // a second (the routine, the message): the first lead_parts_ parts, laid out once a second for
  // each level.
  size_t lead_parts_ = 0;
  std::array<std::string, kLevels> lead_;
  // Routines' bare names by the address of their signature (a source location's, there for as
  // long as the program runs): a connection's lines come from a few dozen routines, interleaved.
  // An open table: a routine takes the first free place from its own, so that two routines never
  // push each other out while there is room; once the places it may take are all held, it
  // replaces the routine in its own.
  struct Named {
    const char* function = nullptr;
    std::string_view bare;
  };
  std::string_view BareName(const char* function);
  static constexpr size_t kNamed = 256;
  static constexpr size_t kNamedProbes = 8;
  std::array<Named, kNamed> named_{};
};

// What a destination writes to: lays records out and writes bytes. The logger's writer task
// collects the lines of every record it has at hand and writes them with one Write.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Appends the record's line(s) to out.
  virtual void Format(const Record& r, std::string& out) = 0;
  // Appends the lines of each record, in order, to out.
  virtual void FormatAll(std::span<const Record> rs, std::string& out) {
    for (const Record& r : rs) Format(r, out);
  }
  virtual util::Error Write(std::string_view bytes) = 0;
  virtual util::Error Close() = 0;
  // Formats the record and writes it; a write error is ignored.
  void LogWrite(const Record& r);
};

// A format in front of any closable writer (the main log file, the control-state log, the Kafka
// log).
class IOWriterLogger : public LogWriter {
 public:
  IOWriterLogger(std::shared_ptr<Writer> w, std::string_view format);
  void Format(const Record& r, std::string& out) override;
  void FormatAll(std::span<const Record> rs, std::string& out) override;  // under one lock
  util::Error Write(std::string_view bytes) override;                     // passes the bytes to w
  util::Error Close() override;                                           // closes w
  void SetFormat(std::string_view format);
  void SetOutput(std::shared_ptr<Writer> w);

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> w_;  // guarded by mu_
  Layout layout_;              // guarded by mu_
};

// The console: standard output, each line in its level's colour when `colour` is set.
class ConsoleLogWriter : public LogWriter {
 public:
  ConsoleLogWriter(std::string_view format, bool colour,
                   std::shared_ptr<Writer> out = std::make_shared<StdoutWriter>());
  void Format(const Record& r, std::string& out) override;
  util::Error Write(std::string_view bytes) override { return out_->Write(bytes); }
  util::Error Close() override { return out_->Close(); }

 private:
  Layout layout_;  // used by the writer task only
  bool colour_;
  std::shared_ptr<Writer> out_;
};

// A file that is renamed once it would grow past max_bytes: the full file becomes
// <stem>-<UTC time of rotation><ext> (see common/constants.h) and a new one is started under the
// configured name. After each rotation old files beyond max_backups or older than max_age are
// removed. Files are created with mode 0644. A write never splits: it starts a new file when it
// would not fit in the current one.
class RotatingFile : public Writer {
 public:
  RotatingFile(std::string path, int64_t max_bytes, int max_backups,
               std::chrono::seconds max_age = std::chrono::hours(24 * 28));
  ~RotatingFile() override;

  util::Error Write(std::string_view bytes) override;
  util::Error Close() override;
  // Starts a new file now; a missing or empty current file is left as it is.
  util::Error Rotate();
  // The name of a file rotated at `t`. A rotation takes the time of the newest old file plus 1 ms
  // when that is not earlier than now, so names always sort in the order of rotation.
  std::string BackupName(TimePoint t) const;

 private:
  struct Backup {
    std::string path;
    TimePoint time;  // of rotation, from the name
  };
  util::Error OpenLocked();
  util::Error RotateLocked();
  std::vector<Backup> ListBackupsLocked() const;

  std::mutex mu_;
  const std::string path_, dir_, stem_, ext_;
  const int64_t max_bytes_;
  const int max_backups_;
  const std::chrono::seconds max_age_;
  int fd_ = -1;       // guarded by mu_
  int64_t size_ = 0;  // guarded by mu_
};

// Opens `path` for appending (a regular file only, no final link followed), creating it with mode
// 0644, and closes it again: proves that the file can be written. The error reads like
// "open <path>: <reason>".
util::Error ProbeFile(const std::string& path);

}  // namespace nk::log
