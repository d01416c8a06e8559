#pragma once
// Live connections of the proxy per destination "ip:port". When the last one to a destination
// ends and none starts within the grace delay, the destination is forgotten and its clean-up runs
// (removing its entry from the return set). A clean-up that failed is tried again after
// kCleanupRetry, unless the destination is counted again by then (its entry is in use again).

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
  // Called with the destinations removed together (sorted, each once); returns those whose
  // clean-up failed, to be tried again.
  using Cleanup = std::function<std::vector<std::string>(const std::vector<std::string>& dsts)>;
  // How long a failed clean-up waits to be tried again, how often a destination's is tried again,
  // and how many destinations wait so at most: beyond, the clean-up is given up (and logged), so
  // that a clean-up that keeps failing holds no more than this and ends.
  static constexpr util::Duration kCleanupRetry = std::chrono::seconds(5);
  static constexpr uint64_t kMaxCleanupTries = 5;
  static constexpr size_t kMaxRetries = 16384;

  // Throws std::invalid_argument unless delay is positive. cleanup may be empty.
  DstTrack(util::Duration delay, Cleanup cleanup, util::Clock& clock);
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
  // Whether a failed clean-up of dst is still to be done: nothing counts on the destination again.
  bool untracked(const std::string& dst);
  // Queues the failed clean-ups to be tried again.
  void retry(const std::vector<std::string>& failed, const std::map<std::string, uint64_t>& tries);
  void Worker(std::stop_token st);

  const util::Duration delay_;
  const Cleanup cleanup_;
  util::Clock& clock_;
  std::shared_mutex mu_;
  std::map<std::string, EntryPtr> entries_;  // guarded by mu_

  // Removals due, by the clock's monotonic reading; served by one worker task.
  std::mutex pendMu_;
  struct Pending {
    std::string dst;
    EntryPtr entry;  // none: a failed clean-up to be tried again
    uint64_t fall;   // with no entry: the clean-ups of dst that failed so far
  };
  std::multimap<util::Duration, Pending> pending_;  // guarded by pendMu_
  size_t retries_ = 0;                              // guarded by pendMu_: those of pending_
  util::ChanPtr<bool> wake_ = util::MakeChan<bool>(1);
  util::ChanPtr<bool> stop_ = util::MakeChan<bool>(0);
  std::jthread worker_;
};

// The proxy's clean-up: deletes "ip,port" of each destination from the return set within 500 ms
// (one tool run for all of them). The destinations go out of the set are logged as removed; when
// the tool fails, the failure is logged and every destination is returned to be tried again (a
// deletion of an entry no longer there is no error). A text that is no destination is logged and
// dropped.
DstTrack::Cleanup ipsetCleanup(ipset::IPSet tool);

}  // namespace nk::ct
