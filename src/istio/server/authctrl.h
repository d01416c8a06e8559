#pragma once
// The mesh adapter's authorization decisions: the policy attached to the called service, the
// roles the caller's service accounts hold, and the proxy's evaluation of roles, exceptions and
// L7 rules on a connection record made for the one question; every decision after the policy is
// found is reported as an access event.
//
// With several policies attached to one service, the first of the attachment table's list is
// taken: the lowest policy ID in byte order.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/records.h"
#include "common/role/role.h"
#include "istio/server/query.h"
#include "proxy/bridge.h"
#include "proxy/events.h"
#include "proxy/security.h"
#include "proxy/serverstore.h"
#include "util/clock.h"

namespace nk::istio::server {

// What the controller reads of the agent, each under its owner's lock.
struct AuthEnv {
  // The cluster name the controller assigned; "" until it has.
  std::function<std::string()> clusterName;
  // The attachment table (never null).
  std::shared_ptr<const proxy::AttachPolicyMapInfo> attachments;
  // The live policy table: the record filed under an ID, or none.
  std::function<std::shared_ptr<const common::SecurityPoliciesInfo>(const std::string&)> policy;
  // The roles a service account holds (the account's exact text).
  // The roles of an account; its own lines only with the flag, its error lines each taking the
  // function's leave.
  std::function<common::role::RoleList(const std::string&, bool, const std::function<bool()>&)>
      rolesFromServiceAccount;
  // The access events' state and the security-events queue.
  std::shared_ptr<proxy::AccessEvents> events;
  proxy::EventQueue eventChan;
  util::Clock* clock = &util::Clock::Real();
};

// How long a decision called outside the server's loops waits for the address of a client named
// by host name; past it the client address counts as unreadable. The server's loops wait for no
// look-up (NameWait).
inline constexpr util::Duration kResolveBound = std::chrono::milliseconds(250);

// What one query may name: its service accounts, each counted once, at most this many and this
// many bytes together. A query past them is refused with the decision's error.
inline constexpr size_t kMaxIdentities = 64;
inline constexpr size_t kMaxIdentityBytes = 16 * 1024;

// The addresses of clients named by host name. Answers are kept a while (failures a shorter
// while) in a table of bounded size; one lookup per name runs at a time, each on a thread of its
// own that files its answer and frees its slot when the resolver returns, and only a few run at
// once. An answer that has expired is still given while the name is looked up again. A new name
// while every slot is taken has no address at once.
class ClientNames {
 public:
  struct Limits {
    size_t entries = 1024;
    size_t lookups = 4;
    util::Duration found = std::chrono::seconds(30);
    util::Duration failed = std::chrono::seconds(5);
    util::Duration wait = kResolveBound;
  };
  // What Find says of a name: its address, or none; or that its look-up runs and `done` is
  // called when it ends.
  struct Answer {
    std::optional<boost::asio::ip::address> addr;
    bool pending = false;
  };
  explicit ClientNames(Limits limits);
  ClientNames(const ClientNames&) = delete;
  ClientNames& operator=(const ClientNames&) = delete;

  // The one table the decisions of this process share.
  static ClientNames& Shared();

  // The name's address (IPv4 first), or none when it is unknown, failed or not looked up within
  // `wait`. It waits: for callers that hold no loop.
  std::optional<boost::asio::ip::address> Address(const std::string& name);
  // The same without waiting: the answer at hand (an expired address while the name is looked up
  // again), or, for a name not known, its look-up started (when a slot is free and `mayStart`, if
  // given, allows it) or joined, and `done` called (on the look-up's thread) when it ends.
  // Without `done` no look-up is started or waited for.
  Answer Find(const std::string& name, const std::function<bool()>& mayStart,
              std::function<void()> done);

  // Lookups started so far, and those whose resolver has not yet returned.
  uint64_t Started() const;
  size_t InFlight() const;

 private:
  struct State;
  bool Start(const std::string& name);
  std::shared_ptr<State> state_;
};

class istioAuthCtrl final : public Authorizeder {
 public:
  explicit istioAuthCtrl(AuthEnv env);

  using Authorizeder::Authorized;
  std::pair<bool, util::Error> Authorized(const Query& query, const DecisionLines& lines) override;

  struct PolicyObjResult {
    proxy::PolicyPtr obj;
    int64_t version = 0;
    util::Error err;
  };
  // The decoded policy of the live table's record, decoded again when its version changed.
  PolicyObjResult PolicyObj(const std::string& policyID);

 private:
  const AuthEnv env_;
  proxy::DecodedPolicyMap decodedPolicies;  // this controller's own cache
  proxy::QvnConnHelpers helpers_;
};

// The CRUD class of a request: "http" methods and other protocols' verbs (case ignored);
// anything unknown reads, after an error line (inside a decision, one of its error budget).
std::string convertToCRUD(const std::string& protocol, const std::string& verb);

// "[10 0 0 1]" -> "10.0.0.1": the first "[" and "]" removed, the rest's white-space-separated
// pieces joined by ".".
std::string sanitizeIP(const std::string& text);

}  // namespace nk::istio::server
