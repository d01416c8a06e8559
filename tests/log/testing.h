#pragma once
// Helpers shared by the logging tests: a pinned clock and zone, a writer into memory, temp dirs.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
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

// Pins the record clock to FixedTime() and the zone to `tz` for one test.
class PinnedClock {
 public:
  explicit PinnedClock(const char* tz = "XYZ-5:30") {
    SetZone(tz);
    SetNowForTest(&FixedTime);
  }
  ~PinnedClock() { SetNowForTest(nullptr); }
};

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
