#pragma once
// The proxied-connection map: what conntrack knows about the proxy's own zone-1 connections (fed by
// the zone-1 tracker), waiters for a connection's record, and the clean-up of return-set entries
// that no connection uses any more.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "conntrack/conn.h"
#include "ct/ipset.h"
#include "util/chan.h"
#include "util/clock.h"

namespace nk::ct {

// A reply source released longer ago than this leaves the return set at the next collection.
inline constexpr util::Duration kReleasedGrace = std::chrono::seconds(10);
// A waiter nobody collected is dropped after this long (the proxy waits 200 ms).
inline constexpr util::Duration kWaiterBound = std::chrono::seconds(10);

class IPSetMap {
 public:
  using ConnChan = util::ChanPtr<conntrack::Conn>;

  IPSetMap(util::Clock& clock, ipset::IPSet ipset);

  // Empties the data tables; registered waiters stay.
  void Initialize();
  // A zone-1 flow opening or open.
  void Add(const conntrack::Conn& c);
  // A zone-1 flow closed.
  void Del(const conntrack::Conn& c);
  // The record of the ESTABLISHED flow whose original source is `origSrc` ("ip:port"), on a queue
  // of capacity 1: already there when known, else delivered when it is added. Returns at once. A
  // later call for the same key replaces the waiter. A caller that gives up calls Forget; a waiter
  // left behind is dropped after kWaiterBound. With `origDst` ("ip:port") only a flow to that
  // original destination counts: the record of an earlier flow from a reused source port stays
  // until conntrack deletes it.
  ConnChan Conn(const std::string& origSrc, const std::string& origDst = "");
  // Removes the waiter `ch` of `origSrc` if it is still registered.
  void Forget(const std::string& origSrc, const ConnChan& ch);
  // Conn, a wait of at most `wait` and Forget: the record, or nothing.
  std::optional<conntrack::Conn> Await(const std::string& origSrc, util::Duration wait,
                                       const std::string& origDst = "");

  // One pass of the return-set clean-up: reply sources released more than kReleasedGrace ago are
  // forgotten and, with doDelete, their "ip,port" entries deleted from the return set.
  void GCIPSet(bool doDelete);

  size_t WaitersForTest();

 private:
  struct Waiter {
    ConnChan ch;
    util::Clock::Time since;
    std::string origDst;  // empty: any
  };
  // The data tables that Initialize replaces.
  struct Data {
    std::map<std::string, std::set<std::string>> replyDests;
    std::map<std::string, util::Clock::Time> deletedReplySources;
    std::map<std::string, conntrack::Conn> conns;
  };
  void SweepWaitersLocked(util::Clock::Time now);

  util::Clock& clock_;
  const ipset::IPSet ipset_;
  std::shared_mutex mu_;
  std::map<std::string, Waiter> notify_;                         // guarded by mu_
  std::deque<std::pair<util::Clock::Time, std::string>> order_;  // guarded by mu_: by age
  Data data_;                                                    // guarded by mu_
};

}  // namespace nk::ct
