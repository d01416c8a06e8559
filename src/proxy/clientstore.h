#pragma once
// The client identity store: what the proxy knows of local clients. Per client address (ordinary
// containers) and per container ID (containers in the host's network namespace and the agent's
// own), the client TLS configuration presenting the workload's certificate and the client's
// name-roles list (its name, then its roles); the TLS template made from the controller's CA
// certificate; the pool that verifies TLS backends; and the host's addresses, networks and
// bridges, with an ebtables redirect rule per bridge.
//
// The client path may ask before the agent core has delivered a client's certificate: a lookup
// hands back a Pending whose one-slot queue is filled at once when the answer is stored, and
// otherwise as soon as it is stored, or with "none" when the key is deleted (a roles-only delete
// answers a name-roles waiter with the name alone). A Pending the caller drops before its answer
// leaves nothing behind, and a key keeps at most kMaxWaitersPerKey waiters (the oldest is answered
// "none" to make room).
//
// The client handler applies the agent core's control records and CA certificates to the store,
// one at a time; the host-address watcher refreshes the host facts.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/host.h"
#include "nodekeep/proxyctl.h"
#include "proxy/mtls.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::proxy {

using NameRoleList = std::vector<std::string>;  // empty: none

inline constexpr const char* kUnidentifiedKey = "Unidentified";
inline constexpr const char* kVPNClientKey = "vpn-client";
inline constexpr size_t kMaxWaitersPerKey = 1024;
inline constexpr util::Duration kEbtablesDeadline = std::chrono::seconds(5);
// The bridge firewall tool the redirect rules are set with.
inline constexpr const char* kEbtablesPath = "/sbin/ebtables";
inline constexpr util::Duration kHostRefreshPeriod = std::chrono::seconds(420);

// A waiting lookup. C receives exactly one value (a configuration or a list; null or empty for
// "none"), or is closed without one when err is set. Dropping the Pending before the answer takes
// the waiter out of the store.
template <class T>
class Pending {
 public:
  Pending() = default;
  Pending(util::ChanPtr<T> c, util::Error e, std::function<void()> cancel = {})
      : C(std::move(c)), err(std::move(e)), cancel_(std::move(cancel)) {}
  Pending(Pending&&) = default;
  Pending& operator=(Pending&& o) {
    if (this != &o) {
      Cancel();
      C = std::move(o.C);
      err = std::move(o.err);
      cancel_ = std::move(o.cancel_);
    }
    return *this;
  }
  ~Pending() { Cancel(); }

  util::ChanPtr<T> C;  // null when the lookup was refused outright
  util::Error err;

 private:
  void Cancel() {
    if (cancel_) std::exchange(cancel_, {})();
  }
  std::function<void()> cancel_;
};

// What the store needs of the agent.
struct ClientStoreEnv {
  // The host facts (addresses, public address, networks, interface map).
  std::function<host::Info()> getInfo;
  bool forward = false;  // the forward setting: "vpn-client" identities are kept
  bool useRSA = false;
  // Also keeps the bridge tool's deadline on its clock.
  std::shared_ptr<const PeerCheck> check = std::make_shared<PeerCheck>();
  // The proxy's address-change queues, kept for the host-address watcher.
  util::ChanPtr<bool> ipAdded, ipRemoved;
};

class qvnClientConfigMap : public std::enable_shared_from_this<qvnClientConfigMap> {
 public:
  using ConfigWait = Pending<ConfigPtr>;
  using NameRolesWait = Pending<NameRoleList>;

  explicit qvnClientConfigMap(ClientStoreEnv env);

  // ---- Host facts
  // Reads the host facts again and adjusts the bridge rules; nothing changes when they cannot be
  // read.
  void RefreshHostInfo();
  // An address of the host, or one inside the network of a bridge's address.
  bool IsLocalAddress(const std::string& ip) const;
  bool HostIP(const std::string& ip) const;

  // ---- Template and pools
  void SetTemplate(ConfigPtr tmpl);
  ConfigPtr Template() const;
  void SetNodekeepCertPool(CertPool pool);
  CertPool NodekeepCertPool() const;

  // ---- Control records
  util::Error Add(const nodekeep::UserProxyCertInfo* m);
  util::Error Del(const nodekeep::UserProxyCertInfo* m);
  void AddNameRoleInfo(const nodekeep::UserProxyNameRolesInfo* m);
  std::vector<std::string> DumpInfo() const;

  // ---- Waiting lookups
  ConfigWait ContainerConfig(const std::string& containerID);
  ConfigWait Config(const std::string& ip);
  NameRolesWait ContainerNameRoles(const std::string& containerID);
  NameRolesWait NameRoles(const std::string& ip);

  // ---- Single values
  ConfigPtr UnidentifiedClientConfig() const;
  ConfigPtr VPNClientConfig() const;
  std::string NodekeepContainerID() const;
  ConfigPtr NodekeepClientConfig() const;

  // ---- Bridge rules (run outside the lock)
  void ebtablesAdd(const std::string& bridge) const;
  void ebtablesDel(const std::string& bridge) const;

  const ClientStoreEnv& env() const { return env_; }
  // Waiters registered now, over every table (for tests).
  size_t WaitersForTest() const;

 private:
  template <class T>
  struct Waiter {
    uint64_t id;
    util::ChanPtr<T> ch;
  };
  template <class T>
  using WaitTable = std::unordered_map<std::string, std::vector<Waiter<T>>>;
  enum class Table { Config, ContainerConfig, NameRoles, ContainerNameRoles };

  struct HostFacts {
    std::set<std::string> hostIP;
    std::vector<host::IPNet> networks;
    std::shared_ptr<const host::InterfaceMap> interfaces;
  };
  static HostFacts FactsFrom(const host::Info& info);
  void ebtables(const char* op, const std::string& bridge) const;

  // All under mu_ (write).
  ConfigWait lockedConfigWait(Table t, const std::string& key, const char* what);
  NameRolesWait lockedNameRolesWait(Table t, const std::string& key);
  std::function<void()> Canceller(Table t, const std::string& key, uint64_t id);
  void Forget(Table t, const std::string& key, uint64_t id);
  template <class T>
  void lockedAnswer(WaitTable<T>& waiters, const std::string& key, const T& v);
  void lockedSetConfig(std::unordered_map<std::string, ConfigPtr>& table, WaitTable<ConfigPtr>& w,
                       const std::string& key, ConfigPtr c);
  void lockedSetNameRoles(std::unordered_map<std::string, NameRoleList>& table,
                          WaitTable<NameRoleList>& w, const std::string& key,
                          const NameRoleList& v);
  void lockedCutNameRoles(std::unordered_map<std::string, NameRoleList>& table,
                          WaitTable<NameRoleList>& w, const std::string& key);

  const ClientStoreEnv env_;
  // Refreshes run one at a time; the interface map the last one found is theirs alone.
  std::mutex refreshMu_;
  std::shared_ptr<const host::InterfaceMap> refreshed_;  // guarded by refreshMu_

  mutable std::shared_mutex mu_;
  HostFacts host_;                                                    // guarded by mu_
  ConfigPtr template_;                                                // guarded by mu_
  CertPool nodekeepCertPool_;                                         // guarded by mu_
  std::unordered_map<std::string, ConfigPtr> config_;                 // guarded by mu_
  WaitTable<ConfigPtr> configCh_;                                     // guarded by mu_
  std::unordered_map<std::string, ConfigPtr> containerConfig_;        // guarded by mu_
  WaitTable<ConfigPtr> containerConfigCh_;                            // guarded by mu_
  std::unordered_map<std::string, NameRoleList> nameRoles_;           // guarded by mu_
  WaitTable<NameRoleList> nameRolesCh_;                               // guarded by mu_
  std::unordered_map<std::string, NameRoleList> containerNameRoles_;  // guarded by mu_
  WaitTable<NameRoleList> containerNameRolesCh_;                      // guarded by mu_
  std::string nodekeepContainerID_;                                   // guarded by mu_
  uint64_t nextWaiter_ = 0;                                           // guarded by mu_
};

// Builds the store: reads the host facts (an unreadable host starts with none, filled by the next
// refresh) and adds the rule of every bridge.
std::shared_ptr<qvnClientConfigMap> qvnClientInitialize(ClientStoreEnv env);

// The client handler: takes CA certificates and control records, one at a time, until one of its
// queues is closed (never, in the agent). A missing queue logs "nil chan arg" and returns.
void qvnClientNodekeepHandler(qvnClientConfigMap& store,
                              const util::ChanPtr<nodekeep::CACertPtr>& cacertChan,
                              const util::ChanPtr<nodekeep::UserProxyInfoPtr>& dataChan,
                              const util::ChanPtr<nodekeep::DumpPtr>& dumpChan);

// Applies one CA certificate: a new template and agent pool, or, when the PEM does not parse, the
// old ones kept.
void ApplyClientCACert(qvnClientConfigMap& store, const common::CACertInfo* ca);

// The host-address watcher: RefreshHostInfo on each value of the store's IP-added or IP-removed
// queue and every 420 s, for the life of the process.
void WatchHostAddresses(qvnClientConfigMap& store, util::Clock& clock);

}  // namespace nk::proxy
