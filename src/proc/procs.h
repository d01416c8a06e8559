#pragma once
// The process-facts module: the /proc readers, the process cache and the application-root search
// (Super) that folds a host process into the program a user would name.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proc/facts.h"
#include "proc/tgidmap.h"
#include "util/chan.h"
#include "util/clock.h"

namespace nk::proc {

// A command chosen more often than this within one window is high-frequency.
inline constexpr int kMaxStartsPerMinute = 10;
inline constexpr int kMaxStartsPerHour = 50;
// An ancestor younger than this is short-lived and never takes a high-frequency child.
inline constexpr std::chrono::seconds kShortLived{60};

struct ProcsOptions {
  util::Clock* clock = nullptr;  // the windows' tickers and "now"; nullptr takes Clock::Real()
};

// True when a level of a path is only a shell or wrapper: a known shell name, a sudo, or a
// program whose arguments after the first are all options (or absent).
bool shell(const std::vector<std::string>& args, std::string_view name);

class Procs {
 public:
  explicit Procs(ProcsOptions opts = {});
  // Stops the high-frequency window task.
  ~Procs();
  Procs(const Procs&) = delete;
  Procs& operator=(const Procs&) = delete;

  // Compiles the Java class pattern, starts the high-frequency window task and reads the boot time
  // and clock-tick rate.
  util::Error Start();
  // Start, or print the error on standard output and end the process with status 1.
  void StartOrExit();

  const Facts& facts() const { return facts_; }
  TgidMap& tgids() { return tgids_; }

  struct SuperResult {
    int32_t super = 0;
    std::string name;
    LabelsPtr labels;  // may be absent
    util::Error err;   // with an error the other fields carry no answer
  };
  // The application root of tgid; ppid 0 when the caller does not know the parent.
  SuperResult Super(int32_t tgid, int32_t ppid);

  bool IsHighFreq(std::string_view name) const;

  // How many window resets the high-frequency task has finished.
  uint64_t WindowResetsForTest() const { return resets_.load(); }

 private:
  SuperResult recordChildOfInit(int32_t tgid);
  void recordPath(const std::vector<processInfo>& path, int32_t super, const std::string& name,
                  const LabelsPtr& labels);
  void countStart(const std::string& name);
  SuperResult highFreqLevel(int32_t tgid, const std::vector<processInfo>& path, size_t level,
                            std::shared_ptr<LabelMap> labels);
  void detectHighFreq();
  // Drops names back under both limits from highFreq, then empties one window's counts.
  void resetWindow(bool hour);

  Facts facts_;
  TgidMap tgids_;
  util::Clock& clock_;

  mutable std::shared_mutex counts_mu_;                   // taken before hf_mu_ when both are held
  std::unordered_map<std::string, int> startsPerMinute_;  // guarded by counts_mu_
  std::unordered_map<std::string, int> startsPerHour_;    // guarded by counts_mu_
  mutable std::shared_mutex hf_mu_;
  std::unordered_set<std::string> highFreq_;  // guarded by hf_mu_

  util::ChanPtr<bool> stop_ = util::MakeChan<bool>(0);
  std::thread detector_;
  std::atomic<uint64_t> resets_{0};
};

}  // namespace nk::proc
