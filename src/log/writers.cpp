#include "log/writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/constants.h"
#include "util/file.h"
#include "util/localtime.h"

namespace nk::log {

namespace {

util::Error SysError(std::string_view op, const std::string& path, int err) {
  return util::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

util::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error(fmt::format("write: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Colour sequences by level: finest and fine unchanged, debug magenta, trace cyan, info green,
// warning yellow, error red, critical bright red on white.
constexpr std::string_view kColours[kLevels] = {"",         "",         "\x1b[35m", "\x1b[36m",
                                                "\x1b[32m", "\x1b[33m", "\x1b[31m", "\x1b[91;47m"};
constexpr std::string_view kColourReset = "\x1b[0m";

constexpr size_t kBackupTimeLen = 23;  // 2024-05-01T12-30-45.123

std::string BackupTime(TimePoint t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, common::kRotatedLogTimeLayout, &tm);
  return fmt::format("{}.{:03d}", std::string_view(buf, n), static_cast<int>(ms - secs * 1000LL));
}

// The rotation time written in a backup's name, or false when `ts` is not one.
bool ParseBackupTime(std::string_view ts, TimePoint& out) {
  if (ts.size() != kBackupTimeLen || ts[19] != '.') return false;
  for (size_t i = 20; i < kBackupTimeLen; i++) {
    if (ts[i] < '0' || ts[i] > '9') return false;
  }
  std::string head(ts.substr(0, 19));
  std::tm tm{};
  const char* end = strptime(head.c_str(), common::kRotatedLogTimeLayout, &tm);
  if (end == nullptr || *end != '\0') return false;
  int ms = std::stoi(std::string(ts.substr(20)));
  out = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

util::Error StdoutWriter::Write(std::string_view bytes) { return WriteAll(STDOUT_FILENO, bytes); }

// ---- Layout

Layout::Layout(std::string_view format) {
  static constexpr std::string_view kCodes = "TtDdZzLSsM";
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] == '%' && i + 1 < format.size() && kCodes.find(format[i + 1]) != kCodes.npos) {
      parts_.push_back({format[++i], {}});
      continue;
    }
    if (parts_.empty() || parts_.back().code != kText) parts_.push_back({kText, {}});
    parts_.back().text += format[i];
  }
  static constexpr std::string_view kLeadCodes = "TtDdZzL";
  while (lead_parts_ < parts_.size() &&
         (parts_[lead_parts_].code == kText ||
          kLeadCodes.find(parts_[lead_parts_].code) != kLeadCodes.npos)) {
    lead_parts_++;
  }
}

void Layout::UpdateTime(TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (secs == second_) return;
  second_ = secs;
  std::time_t tt = static_cast<std::time_t>(secs);
  const std::tm tm = util::LocalTime(tt, &zone_);
  hms_ = fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  hm_ = fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
  ymd_ = fmt::format("{:04d}/{:02d}/{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  dmy_ = fmt::format("{:02d}/{:02d}/{:02d}", tm.tm_mday, tm.tm_mon + 1, (tm.tm_year + 1900) % 100);
  long off = tm.tm_gmtoff / 60;
  offset_ =
      fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  for (int l = 0; l < kLevels; l++) {
    std::string& lead = lead_[l];
    lead.clear();
    for (size_t i = 0; i < lead_parts_; i++) {
      const char code = parts_[i].code;
      lead += code == kText ? std::string_view(parts_[i].text)
              : code == 'L' ? LevelTag(static_cast<Level>(l))
                            : TimeText(code);
    }
  }
}

std::string_view Layout::TimeText(char code) const {
  switch (code) {
    case 'T':
      return hms_;
    case 't':
      return hm_;
    case 'D':
      return ymd_;
    case 'd':
      return dmy_;
    case 'Z':
      return zone_;
    case 'z':
      return offset_;
  }
  return {};
}

void Layout::Append(const Record& r, std::string& out) {
  UpdateTime(r.time);
  out += lead_[static_cast<int>(r.level)];
  for (size_t i = lead_parts_; i < parts_.size(); i++) {
    const Part& p = parts_[i];
    switch (p.code) {
      case kText:
        out += p.text;
        break;
      case 'T':
      case 't':
      case 'D':
      case 'd':
      case 'Z':
      case 'z':
        out += TimeText(p.code);
        break;
      case 'L':
        out += LevelTag(r.level);
        break;
      case 'S':
      case 's': {
        size_t start = out.size();
        out += BareName(r.function);
        out += ':';
        const fmt::format_int line(r.line);
        out.append(line.data(), line.size());
        if (p.code == 's') {
          auto slash = std::string_view(out).substr(start).rfind('/');
          if (slash != std::string_view::npos) out.erase(start, slash + 1);
        }
        break;
      }
      case 'M':
        out += r.message;
        break;
    }
  }
  out += '\n';
}

std::string_view Layout::BareName(const char* function) {
  // Fibonacci hashing: the signatures' addresses lie close together in the program's text.
  const size_t home = (reinterpret_cast<uintptr_t>(function) * 0x9E3779B97F4A7C15ull) >> 56;
  static_assert(kNamed == 256);
  for (size_t k = 0; k < kNamedProbes; k++) {
    Named& n = named_[(home + k) % kNamed];
    if (n.function == function) return n.bare;
    if (n.function == nullptr) {
      n = {function, BareFunctionName(function)};
      return n.bare;
    }
  }
  named_[home] = {function, BareFunctionName(function)};
  return named_[home].bare;
}

// ---- LogWriter, IOWriterLogger, ConsoleLogWriter

void LogWriter::LogWrite(const Record& r) {
  std::string line;
  Format(r, line);
  (void)Write(line);
}

IOWriterLogger::IOWriterLogger(std::shared_ptr<Writer> w, std::string_view format)
    : w_(std::move(w)), layout_(format) {}

void IOWriterLogger::Format(const Record& r, std::string& out) {
  std::lock_guard lock(mu_);
  layout_.Append(r, out);
}

void IOWriterLogger::FormatAll(std::span<const Record> rs, std::string& out) {
  std::lock_guard lock(mu_);
  for (const Record& r : rs) layout_.Append(r, out);
}

util::Error IOWriterLogger::Write(std::string_view bytes) {
  std::shared_ptr<Writer> w;
  {
    std::lock_guard lock(mu_);
    w = w_;
  }
  return w->Write(bytes);
}

util::Error IOWriterLogger::Close() {
  std::shared_ptr<Writer> w;
  {
    std::lock_guard lock(mu_);
    w = w_;
  }
  return w->Close();
}

void IOWriterLogger::SetFormat(std::string_view format) {
  std::lock_guard lock(mu_);
  layout_ = Layout(format);
}

void IOWriterLogger::SetOutput(std::shared_ptr<Writer> w) {
  std::lock_guard lock(mu_);
  w_ = std::move(w);
}

ConsoleLogWriter::ConsoleLogWriter(std::string_view format, bool colour,
                                   std::shared_ptr<Writer> out)
    : layout_(format), colour_(colour), out_(std::move(out)) {}

void ConsoleLogWriter::Format(const Record& r, std::string& out) {
  std::string_view colour = colour_ ? kColours[static_cast<int>(r.level)] : "";
  if (colour.empty()) {
    layout_.Append(r, out);
    return;
  }
  out += colour;
  layout_.Append(r, out);
  out.pop_back();  // the reset goes before the newline
  out += kColourReset;
  out += '\n';
}

// ---- RotatingFile

namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string StemOf(const std::string& path) {
  std::string base = BaseOf(path);
  auto dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string ExtOf(const std::string& path) {
  std::string base = BaseOf(path);
  auto dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

}  // namespace

RotatingFile::RotatingFile(std::string path, int64_t max_bytes, int max_backups,
                           std::chrono::seconds max_age)
    : path_(std::move(path)),
      dir_(DirOf(path_)),
      stem_(StemOf(path_)),
      ext_(ExtOf(path_)),
      max_bytes_(max_bytes),
      max_backups_(std::max(max_backups, 0)),
      max_age_(max_age) {}

RotatingFile::~RotatingFile() { (void)Close(); }

util::Error RotatingFile::OpenLocked() {
  auto [fd, err] = util::OpenRegularFile(path_, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (err) return err;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("stat", path_, err);
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

util::Error RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto err = OpenLocked()) return err;
  }
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > max_bytes_) {
    // When the file cannot be rotated the bytes still go to the current one.
    (void)RotateLocked();
    if (fd_ < 0) {
      if (auto err = OpenLocked()) return err;
    }
  }
  auto err = WriteAll(fd_, bytes);
  size_ += static_cast<int64_t>(bytes.size());
  return err;
}

util::Error RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return SysError("close", path_, errno);
  }
  return {};
}

util::Error RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  auto err = RotateLocked();
  if (fd_ < 0 && !err) err = OpenLocked();
  return err;
}

std::string RotatingFile::BackupName(TimePoint t) const {
  return dir_ + "/" + stem_ + "-" + BackupTime(t) + ext_;
}

std::vector<RotatingFile::Backup> RotatingFile::ListBackupsLocked() const {
  std::vector<Backup> out;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return out;
  std::string prefix = stem_ + "-";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() + ext_.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext_)) {
      continue;
    }
    std::string_view ts = name.substr(prefix.size(), name.size() - prefix.size() - ext_.size());
    TimePoint t;
    if (ParseBackupTime(ts, t)) out.push_back({dir_ + "/" + std::string(name), t});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });  // newest first
  return out;
}

util::Error RotatingFile::RotateLocked() {
  // A link planted in the file's place is moved aside like a full file, never followed.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || st.st_size == 0) return {};
  // The new old file must sort after every existing one, also when the clock stood still or went
  // back, or pruning would remove it first.
  auto backups = ListBackupsLocked();
  // Names hold milliseconds: a second rotation within the same one must not reuse the name, which
  // would replace the backup before it.
  TimePoint t = std::chrono::floor<std::chrono::milliseconds>(Now());
  if (!backups.empty() && backups.front().time >= t) {
    t = backups.front().time + std::chrono::milliseconds(1);
  }
  std::string name = BackupName(t);
  if (::rename(path_.c_str(), name.c_str()) != 0) return SysError("rename", path_, errno);
  backups.insert(backups.begin(), {name, t});
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  auto err = OpenLocked();
  // Remove old files beyond the count or the age.
  TimePoint oldest = Now() - max_age_;
  for (size_t i = 0; i < backups.size(); i++) {
    if (i >= static_cast<size_t>(max_backups_) || backups[i].time < oldest) {
      ::unlink(backups[i].path.c_str());
    }
  }
  return err;
}

util::Error ProbeFile(const std::string& path) {
  auto [fd, err] = util::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!err) ::close(fd);
  return err;
}

}  // namespace nk::log
