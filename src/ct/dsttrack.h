#pragma once
// Live connections of the proxy per destination "ip:port". When the last one to a destination
// ends and none starts within the grace delay, the destination is forgotten and its clean-up runs
// (removing its entry from the return set).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ct/ipset.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/error.h"

namespace nk::ct {

class DstEntry {
 public:
  int64_t Incr();
  int64_t Decr();
  int64_t Count();

 private:
  friend class DstTrack;
  // Decr, and how many times the count has fallen below 1 so far (this fall included).
  std::pair<int64_t, uint64_t> DecrCountingFalls();
  uint64_t Falls();

  std::shared_mutex mu_;
  int64_t count_ = 0;   // guarded by mu_
  uint64_t falls_ = 0;  // guarded by mu_
};

class DstTrack {
 public:
  // Called with the destinations removed together (sorted, each once).
  using Cleanup = std::function<void(const std::vector<std::string>& dsts)>;

  // Throws std::invalid_argument unless delay is positive. cleanup may be empty.
  DstTrack(util::Duration delay, Cleanup cleanup, util::Clock& clock = util::Clock::Real());
  ~DstTrack();  // pending removals are dropped
  DstTrack(const DstTrack&) = delete;
  DstTrack& operator=(const DstTrack&) = delete;

  // One more live connection to dst; the new count.
  int64_t Incr(const std::string& dst);
  // One connection fewer; the destination goes after the delay once its count stays 0.
  util::Result<int64_t> Decr(const std::string& dst);
  // As Decr, for a dial that failed: the destination goes at once when its count is 0.
  util::Result<int64_t> DecrNow(const std::string& dst);
  int64_t Count(const std::string& dst);

 private:
  using EntryPtr = std::shared_ptr<DstEntry>;
  util::Result<int64_t> decrDelay(util::Duration delay, const std::string& dst);
  // Removes dst when the map still holds e, its count is 0 and it has not fallen to 0 again since
  // the fall numbered `fall` (a later fall has its own removal due later).
  bool delIfMatchesAndZero(const std::string& dst, const EntryPtr& e, uint64_t fall);
  void Worker(std::stop_token st);

  const util::Duration delay_;
  const Cleanup cleanup_;
  util::Clock& clock_;
  std::shared_mutex mu_;
  std::map<std::string, EntryPtr> entries_;  // guarded by mu_

  // Removals due, by time; served by one worker task.
  std::mutex pendMu_;
  struct Pending {
    std::string dst;
    EntryPtr entry;
    uint64_t fall;
  };
  std::multimap<util::Clock::Time, Pending> pending_;  // guarded by pendMu_
  util::ChanPtr<bool> wake_ = util::MakeChan<bool>(1);
  util::ChanPtr<bool> stop_ = util::MakeChan<bool>(0);
  std::jthread worker_;
};

// The proxy's clean-up: deletes "ip,port" of each destination from the return set within 500 ms
// (one tool run for all of them), logging.
DstTrack::Cleanup ipsetCleanup(ipset::IPSet tool);

}  // namespace nk::ct
