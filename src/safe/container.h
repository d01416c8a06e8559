#pragma once
// The agent's own record of one container: the reported record wrapped with a read/write lock,
// the kind of container, the registered service assigned to it and the labels it had when the
// record was made. The container map owns these records; other tasks hold shared references.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/records.h"

namespace nk::common::service {
struct Info;  // a service specification, owned by the security state
}

namespace nk::safe {

using Labels = std::map<std::string, std::string>;

class ContainerEventsInfo {
 public:
  // Read-side view of the record's lock, for std::lock_guard and friends.
  class ReadLocker {
   public:
    void lock() { mu_.lock_shared(); }
    void unlock() { mu_.unlock_shared(); }

   private:
    friend class ContainerEventsInfo;
    explicit ReadLocker(std::shared_mutex& mu) : mu_(mu) {}
    std::shared_mutex& mu_;
  };

  ContainerEventsInfo(common::ContainerType type,
                      std::shared_ptr<common::ContainerEventsInfo> reported);
  ContainerEventsInfo(const ContainerEventsInfo&) = delete;
  ContainerEventsInfo& operator=(const ContainerEventsInfo&) = delete;

  // The record's lock, for callers that read or change fields of the reported record directly.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  ReadLocker RLocker() { return ReadLocker(mu_); }

  // The reported record, shared (not copied); its fields are guarded by this record's lock.
  common::ContainerEventsInfo* operator->() const { return reported_.get(); }
  common::ContainerEventsInfo& operator*() const { return *reported_; }
  const std::shared_ptr<common::ContainerEventsInfo>& Reported() const { return reported_; }

  const common::ContainerType CType;

  // A deep copy of the reported record, taken under the read lock: what is handed to another task.
  common::ContainerEventsInfo Copy() const;

  void SetServiceInfo(std::shared_ptr<const common::service::Info> info);
  void DelServiceInfo();
  std::shared_ptr<const common::service::Info> ServiceInfo() const;

  // A fresh copy of ContainerIPs; nullopt when the list is empty.
  std::optional<std::vector<std::string>> CopyContainerIPs() const;
  // The label's value, or "" and false.
  std::pair<std::string, bool> GetLabel(const std::string& key) const;
  // Copies every label in, overwriting; true when a key was new or got a different value.
  bool AddLabels(const Labels& labels);
  // As AddLabels, skipping the keys that `blacklist` maps to true (nullptr skips nothing).
  bool AddLabelsWithBlacklistKeys(const Labels& labels,
                                  const std::map<std::string, bool>* blacklist);
  // Deletes every label whose key begins with `prefix`; true when one was deleted.
  bool StripLabels(const std::string& prefix);
  // Puts one label back to its value when the record was made (deleting it when it had none);
  // true when that changed the labels.
  bool RestoreLabel(const std::string& key);
  // True, changing nothing, when `ip` is already listed. Otherwise adds it and returns false: a
  // list of one empty entry becomes the list of `ip`, any other list gets `ip` appended.
  bool AppendIP(const std::string& ip);

 private:
  Labels& LabelsLocked();

  mutable std::shared_mutex mu_;
  const std::shared_ptr<common::ContainerEventsInfo> reported_;  // fields guarded by mu_
  std::shared_ptr<const common::service::Info> service_;         // guarded by mu_
  const Labels initialLabels_;
};

using ContainerPtr = std::shared_ptr<ContainerEventsInfo>;

// The locked record around `reported`; nullptr for a null `reported`. A reported record without
// labels gets an empty label map.
ContainerPtr NewContainerEventsInfo(common::ContainerType type,
                                    std::shared_ptr<common::ContainerEventsInfo> reported);

}  // namespace nk::safe
