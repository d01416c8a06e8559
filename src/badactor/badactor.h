#pragma once
// The bad-actor jail: offences ("infractions") of a named actor, here a client IP address, are
// counted; an actor that reaches a rule's limit is jailed for a fixed sentence and released when
// it has served it. What jailing means is left to an Action: the proxy's PunishmentAction puts the
// address into the ipset "SORVELJAIL", which a filter rule at the top of INPUT drops.
//
// Locks: an actor's lock before the jail's.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ipset/ipset.h"
#include "ipt/ipt.h"
#include "util/clock.h"
#include "util/delayed.h"
#include "util/error.h"

namespace nk::badactor {

inline constexpr const char* kJailSet = "SORVELJAIL";
inline constexpr const char* kJailSetType = "hash:ip";
inline constexpr util::Duration kReleaseDeadline = std::chrono::seconds(5);

struct Rule {
  std::string Message;
  int64_t InfractionLimit = 0;
};

class Jail;

class Action {
 public:
  virtual ~Action() = default;
  virtual util::Error WhenJailed(const std::string& name, Jail& jail) = 0;
  virtual util::Error WhenReleased(const std::string& name, Jail& jail) = 0;
};

class actor : public std::enable_shared_from_this<actor> {
 public:
  explicit actor(std::string name) : name_(std::move(name)) {}
  const std::string& getName() const { return name_; }
  // Counts (infraction) or forgives one offence under the actor's lock.
  void apply(bool infraction, const Rule& rule, Jail& jail);
  int64_t Count();

 private:
  const std::string name_;
  std::shared_mutex mu_;
  int64_t infractionCount_ = 0;  // guarded by mu_
};

class Jail {
 public:
  // action may be null.
  Jail(util::Duration sentenceTime, std::shared_ptr<Action> action, util::Clock& clock);
  ~Jail() = default;
  Jail(const Jail&) = delete;
  Jail& operator=(const Jail&) = delete;

  util::Error Infraction(const std::string& name, const Rule& rule);
  util::Error NotInfraction(const std::string& name, const Rule& rule);
  bool IsJailed(const std::string& name);
  bool HasInfraction(const std::string& name);
  std::vector<std::string> JailInmates();
  std::vector<std::string> GetSuspects();
  void Release(const std::string& name);
  void RemoveSuspect(const std::string& name);

 private:
  friend class actor;
  util::Error addToSuspect(const std::shared_ptr<actor>& a);
  util::Error lockedRemoveSuspect(const std::string& name);  // mu_ held
  util::Error imprison(const std::string& name);
  util::Error lockedRelease(const std::string& name);  // mu_ held
  util::Error count(const std::string& name, const Rule& rule, bool infraction);

  const util::Duration sentenceTime_;
  const std::shared_ptr<Action> action_;
  util::Clock& clock_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<actor>> suspectDict_;  // guarded by mu_
  std::map<std::string, util::Clock::Time> jailRecordDict_;    // guarded by mu_
  util::Delayed sentences_{clock_};                            // last: sentences end first
};

// The proxy's action: jailed addresses go into SORVELJAIL, released ones leave it.
class PunishmentAction : public Action {
 public:
  explicit PunishmentAction(std::shared_ptr<const ipset::IPSet> ipset) : ipset_(std::move(ipset)) {}
  util::Error WhenJailed(const std::string& name, Jail& jail) override;
  util::Error WhenReleased(const std::string& name, Jail& jail) override;

 private:
  const std::shared_ptr<const ipset::IPSet> ipset_;
};

// Creates SORVELJAIL, empties it (a new run remembers no sentence, so it keeps nobody in) and puts
// one DROP rule for it at the top of INPUT, removing any copy an earlier run left.
util::Error initPunishment(const ipt::IPTBL& ipt, const ipset::IPSet& ipset);

}  // namespace nk::badactor
