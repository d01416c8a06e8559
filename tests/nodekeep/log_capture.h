#pragma once
// Collects what the main logger writes, as "TAG message" lines, for tests that check log lines.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "log/log.h"
#include "log/writers.h"

namespace nk::testing {

// Puts the main logger's destinations back as the process starts with them (the console without
// colour at debug level, no file), for tests that changed them (setupLogging, a closed log).
inline void StartupMainLog() {
  log::Main().RemoveFilter("file");
  log::Main().AddFilter("stdout", log::Level::Debug,
                        std::make_shared<log::ConsoleLogWriter>(log::kConsoleFormat, false));
}

class LogCapture {
 public:
  // Takes the lines of `threshold` and above.
  explicit LogCapture(log::Level threshold = log::Level::Finest)
      : threshold_(threshold), w_(std::make_shared<Writer>()) {
    log::Main().AddFilter("capture", threshold, w_);
  }
  ~LogCapture() { log::Main().RemoveFilter("capture"); }

  // Every line so far, once every line logged before this call has arrived.
  std::string Sync() {
    static std::atomic<int> seq{0};
    std::string marker = "--sync " + std::to_string(seq++) + "--";
    log::Main().Log(std::max(threshold_, log::Level::Info), "%s", marker);
    Wait(marker);
    return Text();
  }
  // Waits (up to 10 s) for a line holding `part`; true when it came.
  bool Wait(const std::string& part, int times = 1) {
    std::unique_lock lk(w_->mu);
    return w_->cv.wait_for(lk, std::chrono::seconds(10),
                           [&] { return CountIn(w_->data, part) >= times; });
  }
  int Count(const std::string& part) { return CountIn(Sync(), part); }
  std::string Text() {
    std::lock_guard lk(w_->mu);
    return w_->data;
  }

 private:
  struct Writer : log::LogWriter {
    void Format(const log::Record& r, std::string& out) override {
      out.append(log::LevelTag(r.level)).append(" ").append(r.message).append("\n");
    }
    util::Error Write(std::string_view bytes) override {
      std::lock_guard lk(mu);
      data.append(bytes);
      cv.notify_all();
      return {};
    }
    util::Error Close() override { return {}; }
    std::mutex mu;
    std::condition_variable cv;
    std::string data;
  };
  static int CountIn(const std::string& s, const std::string& part) {
    int n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + part.size())) n++;
    return n;
  }
  const log::Level threshold_;
  std::shared_ptr<Writer> w_;
};

}  // namespace nk::testing
