#include "circuit/circuit.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "ipt/words.h"
#include "log/log.h"
#include "util/command.h"
#include "util/gofmt.h"

namespace nk::circuit {
namespace {

// "ip:port" with a valid IPv4 address and port, or an error.
util::Error Split(const std::string& address, std::string& ip, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    log::Error("Failed to split ip:port %s", address);
    return util::Error(util::gofmt("address %s: missing port in address", address));
  }
  ip = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (!ipt::IsIPv4(ip) || !ipt::ParsePort(port)) {
    log::Error("Failed to split ip:port %s", address);
    return util::Error(util::gofmt("invalid address %q", address));
  }
  return {};
}

}  // namespace

util::Error Config::validate() const {
  if (Mark.empty() || QvnChain.empty()) return util::Error("empty string");
  if (MaxFailures <= 0) return util::Error(util::gofmt("Invalid MaxFailures %d <= 0", MaxFailures));
  if (MaxFailureInterval == util::Duration::zero() || OpenDuration == util::Duration::zero()) {
    return util::Error("Uninitialized duration");
  }
  return {};
}

Breaker::Breaker(Config config, Deps deps) : c_(std::move(config)), d_(std::move(deps)) {}

util::Result<std::unique_ptr<Breaker>> NewBreaker(std::string mark, std::string chain,
                                                  int64_t maxFailures, util::Duration interval,
                                                  util::Duration openDuration, Deps deps) {
  Config c{std::move(mark), std::move(chain), maxFailures, interval, openDuration};
  if (auto err = c.validate()) {
    log::Error("Invalid configuration: %s", err.What());
    return {nullptr, err};
  }
  auto b = std::make_unique<Breaker>(c, deps);
  if (deps.visibilityOnly) return {std::move(b), {}};
  b->Destroy();
  if (auto err = deps.ipt->CreateChain("filter", c.QvnChain)) {
    log::Error("Failed to create filter chain %s: %s", c.QvnChain, err.What());
    return {std::move(b), err};
  }
  auto r = deps.ipt->Do({"-t", "filter", "-A", "INPUT", "-p", "tcp", "-m", "connmark", "!",
                         "--mark", c.Mark, "-j", c.QvnChain});
  if (r.err) {
    log::Error("Failed to add input chain rule for mark %s custom chain %s: %s", c.Mark, c.QvnChain,
               r.value);
  }
  return {std::move(b), r.err};
}

void Breaker::Destroy() {
  if (d_.visibilityOnly) return;
  const std::vector<std::string> jump = {"-t",    "filter", "-D",       "INPUT", "-p",
                                         "tcp",   "-m",     "connmark", "!",     "--mark",
                                         c_.Mark, "-j",     c_.QvnChain};
  for (int i = 0; i < 1000 && !Ipt(jump).err; i++) {
  }
  (void)d_.ipt->DeleteChain("filter", c_.QvnChain);
}

std::vector<std::string> Breaker::RejectRule(const char* op, const std::string& ip,
                                             const std::string& port) const {
  return {"-t",
          "filter",
          op,
          c_.QvnChain,
          "-p",
          "tcp",
          "-m",
          "conntrack",
          "--ctorigdst",
          ip,
          "--ctorigdstport",
          port,
          "-j",
          "REJECT",
          "--reject-with",
          "tcp-reset"};
}

bool Breaker::IsOpen(const std::string& address) {
  std::shared_lock lk(mu_);
  return Open.contains(address);
}

util::Result<bool> Breaker::Failed(const std::string& address) {
  std::unique_lock lk(mu_);
  const auto now = d_.clock->Now();
  lockedSweep(now);
  if (!Failures.contains(address)) lockedMakeRoom();
  FailureState& st = Failures[address];
  st.Count++;
  st.FailureTimes.push_back(now);
  // Only the newest MaxFailures times decide an opening: older ones are let go at once, so an
  // address that keeps failing while open (or while its opening waits) holds no more than that.
  while (st.Count > c_.MaxFailures) {
    st.FailureTimes.pop_front();
    st.Count--;
  }
  if (Open.contains(address)) return {true, {}};
  // An opening under way, or one whose rule could not be added less than OpenDuration ago: the
  // firewall is asked at most once per address in that time.
  if (opening_.contains(address)) return {false, {}};
  if (auto it = retryAt_.find(address); it != retryAt_.end()) {
    if (now < it->second) return {false, {}};
    retryAt_.erase(it);
  }
  while (st.Count >= c_.MaxFailures) {
    if (now - st.FailureTimes.front() <= c_.MaxFailureInterval) {
      // Each open circuit is a rule in the chain every packet to INPUT walks, and a firewall
      // command at its opening and its closing: past kMaxOpen the address keeps failing as it
      // would without the breaker.
      if (!d_.visibilityOnly && Open.size() + opening_.size() >= kMaxOpen) {
        if (!capLogged_) {
          capLogged_ = true;
          log::Warn("%d circuits open, %s and any other address stay closed until one closes",
                    kMaxOpen, address);
        }
        return {false, {}};
      }
      capLogged_ = false;
      // The circuit opens only once its reject rule is in place. The tool runs without the lock,
      // so that other addresses are not held up by it.
      opening_.insert(address);
      lk.unlock();
      util::Error err = block(address);
      lk.lock();
      opening_.erase(address);
      if (err) {
        retryAt_[address] = d_.clock->Now() + c_.OpenDuration;
        return {false, err};
      }
      lockedAddOpen(address);
      return {true, {}};
    }
    st.FailureTimes.pop_front();
    st.Count--;
  }
  return {false, {}};
}

void Breaker::lockedSweep(util::Clock::Time now) {
  if (now >= lastSweep_ && now - lastSweep_ < c_.MaxFailureInterval) return;  // or set back
  lastSweep_ = now;
  // An address whose newest failure is older than the interval can open only after MaxFailures
  // new ones: it starts afresh as well without its state. Open circuits and openings under way keep
  // theirs (their closing drops it).
  std::erase_if(Failures, [&](const auto& kv) {
    const auto& [address, st] = kv;
    return (st.FailureTimes.empty() || now - st.FailureTimes.back() > c_.MaxFailureInterval) &&
           !Open.contains(address) && !opening_.contains(address);
  });
  std::erase_if(retryAt_, [&](const auto& kv) { return kv.second <= now; });
}

void Breaker::lockedMakeRoom() {
  if (Failures.size() < kMaxTracked) return;
  // Forgetting an eighth at a time keeps the cost of a new address, under a flood of them, to a
  // few steps on average. The addresses with the fewest failures go first, then the quietest: a
  // flood of addresses failing once does not push out one that keeps failing slowly.
  struct Entry {
    size_t failures;
    util::Clock::Time last;
    std::map<std::string, FailureState>::iterator it;
  };
  std::vector<Entry> closed;
  closed.reserve(Failures.size());
  for (auto it = Failures.begin(); it != Failures.end(); ++it) {
    if (Open.contains(it->first) || opening_.contains(it->first)) continue;
    const auto& times = it->second.FailureTimes;
    closed.push_back({times.size(), times.empty() ? util::Clock::Time{} : times.back(), it});
  }
  const size_t drop = std::min(closed.size(), std::max<size_t>(kMaxTracked / 8, 1));
  std::nth_element(closed.begin(), closed.begin() + static_cast<std::ptrdiff_t>(drop), closed.end(),
                   [](const Entry& a, const Entry& b) {
                     return std::tie(a.failures, a.last) < std::tie(b.failures, b.last);
                   });
  for (size_t i = 0; i < drop; i++) Failures.erase(closed[i].it);
}

size_t Breaker::Tracked() {
  std::shared_lock lk(mu_);
  return Failures.size();
}

util::Error Breaker::block(const std::string& address) {
  if (d_.visibilityOnly) return {};
  std::string ip, port;
  if (auto err = Split(address, ip, port)) return err;
  auto r = Ipt(RejectRule("-A", ip, port));
  if (r.err) log::Error("Failed to block %s: %s", address, r.value);
  return r.err;
}

void Breaker::lockedAddOpen(const std::string& address) {
  if (d_.visibilityOnly) return;
  Open.insert(address);
  closeLater(address, c_.OpenDuration);
}

void Breaker::closeLater(const std::string& address, util::Duration after) {
  timers_.After("close circuit " + address, after, [this, address] {
    if (auto err = SetClosed(address)) {
      log::Error("Failed to set to closed state %s: %s", address, err.What());
      closeLater(address, kCloseRetry);
    }
  });
}

util::Error Breaker::SetClosed(const std::string& address) {
  if (d_.visibilityOnly) return {};
  std::string ip, port;
  if (auto err = Split(address, ip, port)) return err;
  if (!IsOpen(address)) return {};
  // Without the lock, as for an opening; the address stays open until its rule is gone. A rule
  // that is no longer there (a firewall reload) closes the circuit as its deletion would. Only the
  // tool's "not there" (status 1) says so: a check that failed otherwise (the xtables lock, the
  // deadline) proves nothing, and closing then could leave the rule rejecting for good.
  if (auto check = Ipt(RejectRule("-C", ip, port)); !check.err) {
    auto r = Ipt(RejectRule("-D", ip, port));
    if (r.err) {
      log::Error("Failed to remove %s from %s: %s", address, c_.QvnChain, r.value);
      return r.err;
    }
  } else if (util::WithoutOutput(check.err, check.value) == "exit status 1") {
    log::Warn("reject rule of %s is no longer in %s, closing its circuit", address, c_.QvnChain);
  } else {
    log::Error("Failed to check %s in %s: %s", address, c_.QvnChain, check.err.What());
    return check.err;
  }
  std::unique_lock lk(mu_);
  Failures.erase(address);
  Open.erase(address);
  return {};
}

}  // namespace nk::circuit
