#pragma once
// The interception rule set: a custom chain of one name in the filter and nat tables, two ipsets
// of destinations and the record of the interception lines installed in them; exceptions and
// reject rules beside the lines; the raw and mangle rules that keep the proxy's own connections in
// conntrack zone 1. Installing a line makes new TCP connections to its destinations jump from the
// built-in chains into the custom chain, where a DNAT rule or a set rule sends them to the proxy
// listener on 127.0.0.1:<listen_port>. Connections that carry the proxy's mark 0x40000000 never
// enter the chain.
//
// Interception lines: "X" (an address or a network), "X --dport P", "X --dport LO:HI" and
// "--dport P" (every host address); "--destination-port" is taken for "--dport". Every address,
// network and port is checked before any command runs, so nothing else reaches a command line.
//
// In visibility-only mode every operation that would touch the firewall does nothing and reports
// success; the records (lines, exceptions, flags) work in every mode.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ipset/ipset.h"
#include "ipt/ipt.h"
#include "mkconn/mkconn.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/delayed.h"
#include "util/error.h"

namespace nk::nodekeep::intercept {

// The proxy's own connection mark, as value/mask.
inline constexpr const char* kProxyMark = "0x40000000/0x40000000";
// Capacity of the rebuild-request queue.
inline constexpr size_t kServiceUpdateCap = 100;
// A flow's conntrack entry is deleted this long after its REJECT rule is removed.
inline constexpr util::Duration kConntrackDeleteDelay = std::chrono::milliseconds(497);
// Labels of the agent's own container: the lines key and the exceptions key, and the longest value.
inline constexpr const char* kCIDRsLabel = "com.sorvelops.nodekeep.cidrs";
inline constexpr const char* kExceptionsLabel = "com.sorvelops.nodekeep.exceptions";
inline constexpr size_t kMaxLabelValue = 140;
// The filter chain that guards 127.0.0.0/8 once loopback routing is on for incoming packets.
inline constexpr const char* kLocalnetChain = "SORVELLOCAL";
// How often the live set checks that the loopback guard is still in place.
inline constexpr util::Duration kLocalnetGuardCheck = std::chrono::seconds(30);
// Most copies of one jump rule removed by a clean-up (a bound, should a tool never fail).
inline constexpr int kMaxRuleCopies = 1000;

// An address or a network that is never intercepted; ports is one port, a range LO:HI, or empty
// for every port.
struct Exception {
  std::string cidr;
  std::string ports;
  friend bool operator==(const Exception&, const Exception&) = default;
};

// An ipset hooked into the nat chain: matches are sent to the listener (DNAT) or returned.
struct IpsetDescriptor {
  std::string Name;
  std::string Type;
  bool DNAT = true;
};

// Deletes one flow's conntrack entry by its original tuple (the conntrack package provides it).
class FlowDeleter {
 public:
  virtual ~FlowDeleter() = default;
  virtual util::Error Delete(const std::string& src, uint16_t sport, const std::string& dst,
                             uint16_t dport) = 0;
};

// The container that holds the agent, when it runs in one (the container directory provides it).
class AgentContainer {
 public:
  virtual ~AgentContainer() = default;
  // Empty when the agent does not run in a known container.
  virtual std::string NodekeepContainerID() = 0;
  // Merges labels into the container's record: whether any was new or changed.
  virtual util::Result<bool> AddLabels(const std::string& id,
                                       const std::map<std::string, std::string>& labels) = 0;
  // Sends the container's record to the controller, when the container is known.
  virtual void Report(const std::string& id) = 0;
};

// Puts a temporary REJECT rule on one TCP flow and takes it away (used by the zombie breaker).
using RejectCtrl = mkconn::RejectCtrl;

// What a rule set needs of the agent: its settings and the neighbouring services. The firewall
// tools are at their fixed paths (ipt::kDefaultPath, ipset::kDefaultPath).
struct Settings {
  bool visibilityOnly = true;
  bool accessTier = false;
  bool addressTransparency = true;  // forced off by accessTier
  int64_t listenPort = 9999;
  // The host's IPv4 addresses in a stable order (for "--dport P").
  std::function<util::Result<std::vector<std::string>>()> hostAddrs;
  std::shared_ptr<FlowDeleter> conntrack;     // may be null: no conntrack deletion
  std::shared_ptr<AgentContainer> container;  // may be null: no labels
  util::Clock* clock = &util::Clock::Real();
};

// Where loopback routing for incoming packets is turned on.
inline constexpr const char* kRouteLocalnet = "/proc/sys/net/ipv4/conf/all/route_localnet";

class CIDRMapInfo : public RejectCtrl {
 public:
  // rawMangle 1: this set installs the raw and mangle rules (the live set).
  CIDRMapInfo(Settings settings, int rawMangle, std::string chain, std::string postChain,
              std::string serviceSet, std::string cidrSet, std::string returnSet, int zone);
  ~CIDRMapInfo() override = default;
  CIDRMapInfo(const CIDRMapInfo&) = delete;
  CIDRMapInfo& operator=(const CIDRMapInfo&) = delete;

  // Lines.
  util::Error AddCIDR(const std::string& line);
  util::Error AddCIDRs(const std::vector<std::string>& lines);
  util::Error DelCIDR(const std::string& line);
  std::vector<std::string> CurrentCIDRs();
  void RecordAddCIDR(const std::string& line);
  void RecordDelCIDR(const std::string& line);
  void Init();
  void ReInit(std::string chain, std::string serviceSet, std::string cidrSet);
  void CopyChainCIDRs(CIDRMapInfo& other);
  void SetDidReadFiles(bool flag);
  bool GetDidReadFiles();
  const util::ChanPtr<bool>& GetServiceUpdateCh() const { return serviceUpdateCh_; }

  // Preparation, commit and removal.
  util::Error InitIntercept();
  util::Error CommitIntercept();
  void CleanupIntercept(bool reset);
  util::Error AddSets(const std::vector<IpsetDescriptor>& sets);
  util::Error DelSets(const std::vector<IpsetDescriptor>& sets);
  // The service set and the CIDR set, both sending matches to the listener.
  std::vector<IpsetDescriptor> StandardSets();

  // Address transparency (the live set only, once per process).
  util::Error InitRawMangleTableChains();
  bool GetDidInitRawMangle();
  void SetDidInitRawMangle();

  // Exceptions and reject rules.
  util::Error AddException(const std::string& spec);
  util::Error DelException(const std::string& spec);
  std::vector<std::string> CurrentExceptions();
  // Removes every listed exception but one entry for each text in `keep` (as CurrentExceptions
  // writes it).
  util::Error DeleteAllExceptions(const std::vector<std::string>& keep = {});
  util::Error AddReject(const std::string& src, uint16_t sport, const std::string& dst,
                        uint16_t dport) override;
  util::Error DelReject(const std::string& src, uint16_t sport, const std::string& dst,
                        uint16_t dport) override;
  void SetDeleteConntrack(bool flag);
  void EnhanceNodekeepCIDRsExceptions();

  std::string ChainName();

  // Live replacement. With this set live and `next` the staging set built beside it:
  // CopyExceptionsTo puts this set's exceptions at the head of next's nat chain and returns them;
  // next's NatRules (its nat chain as "-S" lists it) are read once it is committed, before the
  // swap. ActivateNext, holding both sets' locks and the exception operations, swaps the live sets
  // with next's (so the live names hold the new entries), then in one nat table transaction gives
  // the live nat chain next's rules (their set rules naming the live sets) with the exceptions
  // changed since the copy, and empties next's nat chain. A failed transaction swaps the sets
  // back, so the live chains, sets, exceptions and reject rules stay as they were; the caller then
  // removes next. After success this set records next's lines, and next's emptied chains and its
  // sets, now holding the old entries, are left under the names that SwapLeftovers lists, for the
  // caller to remove.
  util::Result<std::vector<Exception>> CopyExceptionsTo(CIDRMapInfo& next);
  util::Result<std::string> NatRules();
  util::Error ActivateNext(CIDRMapInfo& next, const std::vector<Exception>& copied,
                           const std::string& staged);
  struct Leftovers {
    std::string natChain, filterChain;  // next's chains
    std::vector<std::string> sets;      // the old entries, under next's set names
  };
  Leftovers SwapLeftovers(CIDRMapInfo& next);
  // Removes what SwapLeftovers names (when present): the nat chain with its jumps, the filter
  // chain with its jumps, the sets. Every step is tried; the first error is returned.
  util::Error RemoveLeftovers(const Leftovers& l);
  // Takes the exceptions out of the record without touching the firewall (their rules went with
  // the chains), so they can be installed again.
  std::vector<std::string> TakeExceptions();
  // Checks the exception's text (address and ports) as AddException does and lists the exception
  // without touching the firewall, for a set whose chains are not made yet: whoever makes them
  // installs it.
  util::Error RecordException(const std::string& spec);
  // Whether the tool says this set's chain is not there, in the filter or the nat table.
  bool ChainMissing();

 private:
  struct Names {
    std::string chain, postChain, serviceSet, cidrSet, returnSet, zone;
  };
  Names CopyNames();
  std::string Listener() const;
  util::Result<std::string> Ipt(const std::vector<std::string>& args) const {
    return ipt_.Do(args);
  }
  util::Error initCustomChain(const std::string& table, const std::string& chain);
  util::Error addChainInterceptRules(const std::string& table, const std::string& chain);
  util::Error cleanupInterceptTableChain(const std::string& table, const std::string& chain);
  util::Error initRawTableChain(const Names& n);
  util::Error initMangleTableChain(const Names& n);
  util::Error initLocalnetGuard();
  // Puts back what is missing of the guard; true when something was.
  util::Result<bool> ensureLocalnetGuard();
  // After the guard was placed by this set: ensureLocalnetGuard, logging a repair.
  void recheckLocalnetGuard();
  void watchLocalnetGuard();
  // Deletes every copy of a rule (bounded), then inserts one at the head of its chain.
  util::Result<std::string> replaceJump(const std::vector<std::string>& rule);
  util::Error changeCIDR(const std::string& line, bool add);
  util::Error changeException(const std::string& spec, bool add);

  const Settings s_;
  const ipt::IPTBL ipt_;
  const ipset::IPSet ipset_;
  const bool enableInitRawMangle_;

  std::shared_mutex mu_;
  bool didInitRawMangle_ = false;  // guarded by mu_
  bool didReadFiles_ = false;      // guarded by mu_
  std::set<std::string> cidr_;     // guarded by mu_
  Names names_;                    // guarded by mu_
  const util::ChanPtr<bool> serviceUpdateCh_ = util::MakeChan<bool>(kServiceUpdateCap);

  // Held across an exception's firewall commands and its record, and across a swap, so that a swap
  // sees every exception either done or not begun. Taken before mu_.
  std::mutex exceptionOps_;
  std::shared_mutex exceptionMutex_;
  std::vector<Exception> exceptionList_;  // guarded by exceptionMutex_
  // Held across one reject rule's command: two deletes of copies of the same rule at once (the
  // breaker's two passes each add one) would pick the same copy, and the second would fail,
  // leaving the other copy in place.
  std::mutex rejectOps_;
  std::atomic<bool> deleteConntrack_{false};
  std::atomic<bool> guarded_{false};       // this set placed the loopback guard
  std::atomic<bool> guardWatched_{false};  // its periodic check runs

  util::Delayed delayed_{*s_.clock};  // last: its tasks end before the other members go
};

// The process's two rule sets: the live set, whose chain the built-in chains jump to, and the
// staging set built beside it when the lines change.
std::unique_ptr<CIDRMapInfo> NewLiveSet(const Settings& s);
std::unique_ptr<CIDRMapInfo> NewStagingSet(const Settings& s);

// At a clean stop: route_localnet back to the value it had before the agent turned it on.
void RestoreLocalnet();

}  // namespace nk::nodekeep::intercept
