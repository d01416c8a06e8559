#include "badactor/badactor.h"

#include "ipt/words.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace nk::badactor {

Jail::Jail(util::Duration sentenceTime, std::shared_ptr<Action> action, util::Clock& clock)
    : sentenceTime_(sentenceTime), action_(std::move(action)), clock_(clock) {}

util::Error Jail::Infraction(const std::string& name, const Rule& rule) {
  log::Info("The badactor Infraction for %v", name);
  return count(name, rule, true);
}

util::Error Jail::NotInfraction(const std::string& name, const Rule& rule) {
  return count(name, rule, false);
}

util::Error Jail::count(const std::string& name, const Rule& rule, bool infraction) {
  std::shared_ptr<actor> a;
  {
    std::shared_lock lk(mu_);
    if (jailRecordDict_.contains(name)) {
      return util::Error(util::gofmt("actor [%v] is jailed", name));
    }
    auto it = suspectDict_.find(name);
    a = it == suspectDict_.end() ? std::make_shared<actor>(name) : it->second;
  }
  // Applied after the jail's lock is released: the actor's lock comes first.
  a->apply(infraction, rule, *this);
  return {};
}

bool Jail::IsJailed(const std::string& name) {
  std::shared_lock lk(mu_);
  return jailRecordDict_.contains(name);
}

bool Jail::HasInfraction(const std::string& name) {
  std::unique_lock lk(mu_);
  return suspectDict_.contains(name);
}

std::vector<std::string> Jail::JailInmates() {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : jailRecordDict_) out.push_back(name);
  return out;
}

std::vector<std::string> Jail::GetSuspects() {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : suspectDict_) out.push_back(name);
  return out;
}

void Jail::Release(const std::string& name) {
  std::unique_lock lk(mu_);
  (void)lockedRelease(name);
}

void Jail::RemoveSuspect(const std::string& name) {
  std::unique_lock lk(mu_);
  (void)lockedRemoveSuspect(name);
}

util::Error Jail::addToSuspect(const std::shared_ptr<actor>& a) {
  std::unique_lock lk(mu_);
  if (suspectDict_.contains(a->getName())) {
    return util::Error(util::gofmt("actor [%v] is already in the SuspectList", a->getName()));
  }
  suspectDict_[a->getName()] = a;
  return {};
}

util::Error Jail::lockedRemoveSuspect(const std::string& name) {
  if (suspectDict_.erase(name) == 0) {
    return util::Error(util::gofmt("actor [%v] is not in the SuspectList", name));
  }
  return {};
}

util::Error Jail::imprison(const std::string& name) {
  std::unique_lock lk(mu_);
  log::Info("badactor: Imprison");
  if (jailRecordDict_.contains(name)) {
    return util::Error(util::gofmt("actor [%v] is already in prison", name));
  }
  jailRecordDict_[name] = clock_.Now() + sentenceTime_;
  if (action_) {
    log::Info("badactor:action");
    (void)action_->WhenJailed(name, *this);
  }
  sentences_.After("serveSentence " + name, sentenceTime_, [this, name] { Release(name); });
  return {};
}

util::Error Jail::lockedRelease(const std::string& name) {
  if (jailRecordDict_.erase(name) == 0) {
    return util::Error(util::gofmt("actor [%v] is not in prison", name));
  }
  if (action_) (void)action_->WhenReleased(name, *this);
  return {};
}

int64_t actor::Count() {
  std::shared_lock lk(mu_);
  return infractionCount_;
}

void actor::apply(bool infraction, const Rule& rule, Jail& jail) {
  std::unique_lock lk(mu_);
  log::Info("badactor apply");
  if (!infraction) {
    jail.RemoveSuspect(name_);
    infractionCount_ = 0;
    return;
  }
  if (infractionCount_ == 0) (void)jail.addToSuspect(shared_from_this());
  infractionCount_++;
  if (infractionCount_ >= rule.InfractionLimit) {
    log::Info("badactor exceeded infractioncount");
    (void)jail.imprison(name_);
    jail.RemoveSuspect(name_);
    infractionCount_ = 0;
  }
}

util::Error PunishmentAction::WhenJailed(const std::string& name, Jail&) {
  log::Info("%v is a badactor and is about to be jailed", name);
  if (!ipt::IsIPv4(name)) return util::Error(util::gofmt("invalid address %q", name));
  return ipset_->Add(kJailSet, name);
}

util::Error PunishmentAction::WhenReleased(const std::string& name, Jail&) {
  log::Info("%v is a badactor and is about to be released", name);
  if (!ipt::IsIPv4(name)) return util::Error(util::gofmt("invalid address %q", name));
  return ipset_->DelTimeout(kReleaseDeadline, kJailSet, name);
}

util::Error initPunishment(const ipt::IPTBL& ipt, const ipset::IPSet& ipset) {
  if (auto err = ipset.Create(kJailSet, kJailSetType)) {
    return util::Error(util::gofmt("ipset create %s %s: %s", kJailSet, kJailSetType, err.What()));
  }
  if (auto err = ipset.Flush(kJailSet)) {
    return util::Error(util::gofmt("ipset flush %s: %s", kJailSet, err.What()));
  }
  log::Info("Created the SORVELJAIL ipset");
  const std::vector<std::string> rule = {"-p",     "tcp", "-m", "set", "--match-set",
                                         kJailSet, "src", "-j", "DROP"};
  std::vector<std::string> del = {"-t", "filter", "-D", "INPUT"};
  del.insert(del.end(), rule.begin(), rule.end());
  for (int i = 0; i < 1000 && !ipt.Do(del).err; i++) {
  }
  std::vector<std::string> ins = {"-t", "filter", "-I", "INPUT"};
  ins.insert(ins.end(), rule.begin(), rule.end());
  if (auto r = ipt.Do(ins); r.err) {
    return util::Error(util::gofmt("Failed to add iptables rule %s", r.value));
  }
  log::Info("created the SORVELJAIL rule for the iptable");
  return {};
}

}  // namespace nk::badactor
