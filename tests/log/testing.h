#pragma once
// Helpers shared by the logging tests: a pinned zone, checks of the real clock's time stamps, a
// writer into memory, temp dirs.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/writers.h"

namespace nk::log::testing {

// 2024-03-05 07:08:09.250 UTC.
inline TimePoint FixedTime() {
  return std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(7) +
         std::chrono::minutes(8) + std::chrono::seconds(9) + std::chrono::milliseconds(250);
}

inline void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Pins the zone to `tz` for one test (the record clock stays the system's).
class PinnedZone {
 public:
  explicit PinnedZone(const char* tz = "XYZ-5:30") { SetZone(tz); }
};

inline int64_t Seconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Replaces the time stamp that leads each line (after a colour code) with "[T]": the console, file
// or control-state layout in the pinned zone "XYZ-5:30" (UTC+5:30). A stamp in none of them, one
// outside [from, now] or one earlier than the line before fails the test.
inline std::string Unstamped(const std::string& text, TimePoint from) {
  struct Layout {
    std::regex re;
    int year, month, day;  // groups; the time is always 3, 4, 5 after the colour code's 1
    bool twoDigitYear;
  };
  static const Layout layouts[] = {
      {std::regex(R"(^(\x1b\[[0-9;]*m)?\[(\d\d):(\d\d):(\d\d) (\d{4})/(\d\d)/(\d\d) XYZ\])"), 5, 6,
       7, false},
      {std::regex(R"(^(\x1b\[[0-9;]*m)?\[(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) \+0530\])"), 2,
       3, 4, false},
      {std::regex(R"(^(\x1b\[[0-9;]*m)?\[(\d\d):(\d\d):(\d\d) (\d\d)/(\d\d)/(\d\d)\])"), 7, 6, 5,
       true},
  };
  const int64_t lo = Seconds(from), hi = Seconds(std::chrono::system_clock::now());
  int64_t last = lo;
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    const Layout* l = nullptr;
    for (const auto& c : layouts) {
      if (std::regex_search(line, m, c.re)) {
        l = &c;
        break;
      }
    }
    if (!l) {
      ADD_FAILURE() << "no time stamp in: " << line;
      out += line + "\n";
      continue;
    }
    const int time = l == &layouts[1] ? 5 : 2;
    auto num = [&](int g) { return std::stoi(m[g].str()); };
    std::tm tm{};
    tm.tm_year = (l->twoDigitYear ? 2000 + num(l->year) : num(l->year)) - 1900;
    tm.tm_mon = num(l->month) - 1;
    tm.tm_mday = num(l->day);
    tm.tm_hour = num(time);
    tm.tm_min = num(time + 1);
    tm.tm_sec = num(time + 2);
    const int64_t at = ::timegm(&tm) - (5 * 3600 + 30 * 60);
    EXPECT_GE(at, last) << "a stamp before the start or the line before: " << line;
    EXPECT_LE(at, hi) << "a stamp after now: " << line;
    last = at;
    out += m[1].str() + "[T]" + line.substr(m.length(0)) + "\n";
  }
  return out;
}

// Whether the name holds a backup time ("2024-03-05T07-08-09.250", UTC) within [from, now] to the
// second.
inline bool BackupTimeWithin(const std::string& name, TimePoint from) {
  static const std::regex re(R"((\d{4})-(\d\d)-(\d\d)T(\d\d)-(\d\d)-(\d\d)\.\d{3})");
  std::smatch m;
  if (!std::regex_search(name, m, re)) return false;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1].str()) - 1900;
  tm.tm_mon = std::stoi(m[2].str()) - 1;
  tm.tm_mday = std::stoi(m[3].str());
  tm.tm_hour = std::stoi(m[4].str());
  tm.tm_min = std::stoi(m[5].str());
  tm.tm_sec = std::stoi(m[6].str());
  const int64_t at = ::timegm(&tm);
  return at >= Seconds(from) && at <= Seconds(std::chrono::system_clock::now());
}

class MemoryWriter : public Writer {
 public:
  util::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    data_ += bytes;
    writes_++;
    return {};
  }
  util::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::string data_;
  int writes_ = 0;
  bool closed_ = false;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A fresh directory below the system's temp directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nklog-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nk::log::testing
