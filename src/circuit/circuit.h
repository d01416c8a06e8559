#pragma once
// The circuit breaker: when a backend or peer address "ip:port" collects MaxFailures failed
// attempts within MaxFailureInterval, its circuit opens: a filter rule answers new connections
// whose original destination is that address with a TCP reset, so clients fail fast. After
// OpenDuration the rule goes and the address starts afresh. An opening counts only once its rule
// is in place; a rule that cannot be added is tried again after OpenDuration at the earliest, one
// that cannot be removed every kCloseRetry, and one that has vanished counts as removed. The
// firewall tool never runs under the breaker's lock.
//
// In visibility-only mode failures are counted but no firewall rule is touched.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "ipt/ipt.h"
#include "util/clock.h"
#include "util/delayed.h"
#include "util/error.h"

namespace nk::circuit {

// How long a failed close waits before it is tried again.
inline constexpr util::Duration kCloseRetry = std::chrono::seconds(5);
// At most this many circuits are open (or opening) at once; a further address that reaches the
// limit stays closed, and the first such refusal since the last opening is logged. More dead
// backends than that fail as they would without a breaker: taking an open circuit's place would
// trade one address's fast failure for another's and, under a flood of dead addresses, keep the
// firewall tool running without end.
inline constexpr size_t kMaxOpen = 256;
// At most this many addresses have failures remembered. When a new address finds them all taken,
// the eighth of the closed ones that failed least recently are forgotten (an address forgotten so
// starts afresh, as one that stopped failing does); open circuits and openings under way keep
// theirs.
inline constexpr size_t kMaxTracked = 4096;

struct Config {
  std::string Mark;      // connmark value/mask of the agent's own connections
  std::string QvnChain;  // the filter chain of the reject rules
  int64_t MaxFailures = 0;
  util::Duration MaxFailureInterval{};
  util::Duration OpenDuration{};
  util::Error validate() const;
};

struct FailureState {
  int64_t Count = 0;
  std::deque<util::Clock::Time> FailureTimes;  // oldest first
};

// What a breaker needs besides its configuration.
struct Deps {
  std::shared_ptr<const ipt::IPTBL> ipt = std::make_shared<ipt::IPTBL>();
  bool visibilityOnly = true;
  util::Clock* clock = &util::Clock::Real();
};

class Breaker {
 public:
  Breaker(Config config, Deps deps);
  ~Breaker() = default;
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // Records one failure of the address: whether its circuit is open after this call; the error
  // is that of adding the reject rule.
  util::Result<bool> Failed(const std::string& address);
  // Closes the address's circuit (the opening's timer calls it).
  util::Error SetClosed(const std::string& address);
  // Removes the breaker's firewall state: every copy of the INPUT jump, then the chain.
  void Destroy();

  bool IsOpen(const std::string& address);
  // How many addresses have failures remembered. An address whose newest failure is older than
  // MaxFailureInterval is forgotten (at most one interval later) unless its circuit is open; at
  // most kMaxTracked are remembered.
  size_t Tracked();
  const Config& config() const { return c_; }

 private:
  util::Result<std::string> Ipt(const std::vector<std::string>& args) const {
    return d_.ipt->Do(args);
  }
  std::vector<std::string> RejectRule(const char* op, const std::string& ip,
                                      const std::string& port) const;
  util::Error block(const std::string& address);
  void lockedAddOpen(const std::string& address);
  // At most once per MaxFailureInterval: forgets addresses whose newest failure is older than
  // that, and retry times that have passed.
  void lockedSweep(util::Clock::Time now);
  // Room for one more address within kMaxTracked.
  void lockedMakeRoom();
  void closeLater(const std::string& address, util::Duration after);

  const Config c_;
  const Deps d_;
  std::shared_mutex mu_;
  std::map<std::string, FailureState> Failures;  // guarded by mu_
  std::set<std::string> Open;                    // guarded by mu_
  std::set<std::string> opening_;                // reject rule being added; guarded by mu_
  // Addresses whose reject rule could not be added, with the time of the next try; mu_.
  std::map<std::string, util::Clock::Time> retryAt_;
  util::Clock::Time lastSweep_{};    // mu_
  bool capLogged_ = false;           // the cap's refusal logged since the last opening; mu_
  util::Delayed timers_{*d_.clock};  // last: timers end before the rest goes
};

// Validates, then (outside visibility-only mode) clears what an earlier run left, creates the
// chain and appends the INPUT jump. A validation error gives no breaker; a firewall error comes
// with the breaker.
util::Result<std::unique_ptr<Breaker>> NewBreaker(std::string mark, std::string chain,
                                                  int64_t maxFailures, util::Duration interval,
                                                  util::Duration openDuration, Deps deps = {});

}  // namespace nk::circuit
