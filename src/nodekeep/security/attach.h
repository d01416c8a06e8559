#pragma once
// The attachment table: which policies are attached to which services, each attachment enforcing
// (unauthorised connections are closed) or permissive (they proceed and are reported), with the
// policy version recorded when an attachment of the policy was last applied. One process-wide
// instance; the security-message task writes it, the proxy's connections read it.

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "proxy/bridge.h"
#include "util/error.h"

namespace nk::nodekeep::security {

struct PolicyAttachment {
  std::string PolicyID;
  std::string ServiceID;
  bool Enabled = false;  // enforcing
  friend auto operator<=>(const PolicyAttachment&, const PolicyAttachment&) = default;
};

class AttachPolicyMapInfo : public proxy::AttachPolicyMapInfo {
 public:
  // Empties the table, recorded versions included.
  void Init();
  // Attaches the policy to the service with this flag (replacing the other flag) and records the
  // version for the policy.
  void Insert(const std::string& policyID, int64_t version, const std::string& serviceID,
              bool enforcing);
  // Detaches the policy from the service, both flags; the recorded version stays.
  void Delete(const std::string& policyID, const std::string& serviceID);
  proxy::PolicyList Policies(const std::string& serviceID) const override;
  // The services the policy is attached to, with their flags.
  std::pair<std::vector<std::string>, std::vector<bool>> ServiceIDs(
      const std::string& policyID) const;
  int64_t PolicyVersion(const std::string& policyID) const;
  std::vector<PolicyAttachment> AllAttachments() const;
  bool AttachmentExists(const std::string& policyID, const std::string& serviceID,
                        bool enforcing) const;
  // Grows with every change of the table: equal readings mean no attachment changed in between.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }
  // The control-state dump; with `changesOnly`, only when the table changed since the last one.
  void Dump(log::Logger& out, const std::string& prefix, bool changesOnly);

 private:
  mutable std::shared_mutex mu_;
  // guarded by mu_
  std::map<std::string, std::set<std::string>> policyIDs_;   // service ID -> policy IDs
  std::map<std::string, std::set<std::string>> serviceIDs_;  // policy ID -> service IDs
  std::map<std::string, int64_t> policyVersion_;
  std::set<PolicyAttachment> allAttachments_;
  bool dirty_ = false;
  std::atomic<uint64_t> changes_{0};  // raised under mu_, after the change
};

// "true" or "false" in any case; anything else is false and the error
// "invalid TRUE/FALSE value <text>".
util::Result<bool> toBool(std::string_view text);

}  // namespace nk::nodekeep::security
