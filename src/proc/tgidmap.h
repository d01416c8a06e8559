#pragma once
// The process cache: for every process on a path the application-root search has walked, the
// super process it belongs to, and for every super process its name and labels.

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "proc/facts.h"

namespace nk::proc {

class TgidMap {
 public:
  // An empty cache; existence checks go through facts.
  explicit TgidMap(const Facts& facts) : facts_(facts) {}
  TgidMap(const TgidMap&) = delete;
  TgidMap& operator=(const TgidMap&) = delete;

  struct Entry {
    int32_t super = 0;
    std::string name;
    LabelsPtr labels;
    bool found = false;
  };
  struct InitChild {
    int32_t tgid = 0;
    LabelsPtr labels;
    bool found = false;
  };

  // Maps tgid to super and super to itself, and keeps name and labels for super. The labels map is
  // shared, never copied: its owner must not change it afterwards.
  void Add(int32_t tgid, int32_t super, const std::string& name, LabelsPtr labels);
  // The super process of tgid while that super process lives; a dead one's entry is dropped.
  Entry Val(int32_t tgid);
  void Del(int32_t tgid);
  // Every cached process that no longer exists, in no fixed order.
  std::vector<int32_t> ExitedProcesses() const;
  void InitChildAdd(int32_t tgid, const std::string& name);
  InitChild InitChildVal(const std::string& name) const;

 private:
  void EraseLocked(int32_t tgid);

  const Facts& facts_;
  mutable std::shared_mutex mu_;
  std::unordered_map<int32_t, int32_t> data_;               // guarded by mu_
  std::unordered_map<int32_t, std::string> comm_;           // guarded by mu_
  std::unordered_map<int32_t, LabelsPtr> labels_;           // guarded by mu_
  std::unordered_map<int32_t, std::string> initChildComm_;  // guarded by mu_
  std::unordered_map<std::string, int32_t> initChildTgid_;  // guarded by mu_
};

}  // namespace nk::proc
