#pragma once
// The agent core's side of the connection-owner callback: finds the local container or host
// process behind a connection the proxy intercepted, and records the links the proxy derives from
// the connections it carries.
//
// Callback runs two searches. The fast path asks the link registry for the kernel link of the
// tuple and its source container, answering as soon as the kernel has reported both. The slow path
// starts only when no answer came within 100 ms: it asks the kernel's socket diagnostics which
// process holds the connection's socket (through conntrack first when the connection was
// redirected to the proxy's listener), then finds that process's container, making a process
// container for a host process that has none. The whole search ends within 10 s.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conntrack/query.h"
#include "host/findmatch.h"
#include "nodekeep/containers/map.h"
#include "nodekeep/links/certmap.h"
#include "nodekeep/links/linkmap.h"
#include "proc/procs.h"
#include "proxy/callback.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/duration.h"

namespace nk::nodekeep {

inline constexpr util::Duration kSlowPathDelay = std::chrono::milliseconds(100);
inline constexpr util::Duration kCallbackBound = std::chrono::seconds(10);

struct CallbackEnv {
  std::shared_ptr<containers::NamespaceContainerMap> containers;
  std::shared_ptr<links::LinkMap> links;
  std::shared_ptr<links::LinkCertMap> certs;
  proc::Procs* procs = nullptr;  // the process cache and application-root search; none: no cache
  // The controller client's sends.
  std::function<void(const safe::ContainerPtr&)> sendContainer;
  std::function<void(const parapet::LinkPtr&)> sendLink;
  std::function<void(std::shared_ptr<common::TLSInfo>)> sendTLS;
  // Role and service assignment of a new or changed process container.
  std::function<void(const safe::ContainerPtr&)> assignServiceAndRoles;
  // The role table's roles of a service-account name; none: no roles.
  std::function<proxy::RolesResult(const std::string&)> rolesFromServiceAccount;
  int64_t listenPort = 9999;
  bool forward = false;
  bool hostOnly = true;
  util::Clock* clock = &util::Clock::Real();
};

class proxyCallback : public proxy::ProxyCallback {
 public:
  explicit proxyCallback(CallbackEnv env);

  proxy::CallbackResult Callback(const std::string& addrTuple, const std::string& connID) override;
  std::optional<proxy::CallbackResult> AnswerAtOnce(const std::string& addrTuple) override;
  void DeleteClientConn(const std::string& addrTuple) override;
  void DeleteClientConnNoTLS(const std::string& addrTuple) override;
  void DeleteConn(const std::string& addrTuple) override;
  void RecordClientConn(const std::string& addrTuple, uint16_t tlsVersion, uint16_t cipherSuite,
                        const X509* clientCert, const X509* serverCert, const std::string& clientID,
                        const std::string& clientName, const std::string& serverID) override;
  void RecordClientConnNoTLS(const std::string& addrTuple) override;
  void RecordConn(const std::string& addrTuple, uint16_t tlsVersion, uint16_t cipherSuite,
                  const X509* clientCert, const X509* serverCert, const std::string& clientID,
                  const std::string& clientName, const std::string& serverContainerID) override;
  proxy::RolesResult RolesFromServiceAccount(const std::string& uri) override;

  // What one search path delivers.
  struct PathResult {
    safe::ContainerPtr container;
    util::Error err;
    bool errCallback = false;
  };
  using Quit = std::shared_ptr<util::Chan<bool>>;
  PathResult fastpath(const std::string& tuple, const std::string& connID, const Quit& quit);
  PathResult slowpath(const std::string& tuple, const std::string& connID, const Quit& quit,
                      std::vector<std::string>& trace);

 private:
  void recordTLS(uint64_t id, const common::TLSInfo& tls, const char* kind);

  // Shared with the search paths, which may outlive the call that started them.
  const std::shared_ptr<const CallbackEnv> env_;
};

}  // namespace nk::nodekeep
