#pragma once
// The bridge between the agent core and the proxy: control records and their kinds, the queues
// between the two (index 0 the client side, 1 the server side), the Kafka inspection log.
//
// The control and CA queues are rendezvous queues: a sender waits until that side's handler
// takes the record, also while the proxy is still starting. A sender never waits for a proxy that
// has ended: once the proxy's entry has returned (it refused its arguments or its set-up failed)
// and no handler of a side runs, records for that side are dropped (one error line per run of
// drops); they are delivered again as soon as a handler runs.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "log/log.h"
#include "safe/container.h"
#include "util/chan.h"

namespace nk::proxy {

enum UserProxyMsgType : int64_t {
  DUMMY_USER_PROXY_MSG_TYPE = 0,
  USER_PROXY_CERT_INFO = 1,
  USER_PROXY_DELETE_CERT_INFO = 2,
  USER_PROXY_SECURITY_POLICIES_INFO = 3,
  USER_PROXY_SECURITY_DELETE_MESSAGE_INFO = 4,
  USER_PROXY_POLICY_IP_INFO = 5,
  USER_PROXY_DUMP = 6,
  USER_PROXY_NAMEROLES_INFO = 7,
  MAX_SIZE_USER_PROXY_MSG_TYPE = 8,
};

// The kind's name; another value gives "UserProxyMsgType(<n>)".
std::string String(UserProxyMsgType t);

// The body of certificate records (kinds 1 and 2).
struct UserProxyCertInfo {
  bool Client = false;
  bool Server = false;
  std::vector<std::string> IP;  // "ip" or "ip:port"; {"*"} means all
  std::string Cert;
  std::string Priv;  // private key PEM: never logged
  std::string ServiceID;
  std::string ServiceName;
  std::string ContainerID;  // or "vpn-client", "vpn-server"
  std::string ContainerName;
  safe::ContainerPtr Container;
  bool NetEqualsHost = false;
  bool Nodekeep = false;
  bool DeleteAll = false;
  bool DeleteContainer = false;  // the container is gone (not only its roles changed)
  std::string SNI;
};

struct UserProxyNameRolesInfo {
  std::vector<std::string> IPs;
  std::vector<std::string> NameRoles;  // the container name, then the role names
  safe::ContainerPtr Container;
  bool NetEqualsHost = false;
  bool Nodekeep = false;
};

// Part of the protocol; nothing sends it.
struct UserProxyPolicyIPInfo {
  std::vector<std::string> IPs;
  std::string PolicyID;
  bool Enabled = false;
};

// One control record; exactly the body that MsgType names is set (none for a dump request).
struct UserProxyInfo {
  UserProxyMsgType MsgType = DUMMY_USER_PROXY_MSG_TYPE;
  std::shared_ptr<proxy::UserProxyCertInfo> UserProxyCertInfo;
  std::shared_ptr<const common::SecurityPoliciesInfo> SecurityPoliciesInfo;
  std::shared_ptr<const common::SecurityDeleteMessageInfo> SecurityDeleteMessageInfo;
  std::shared_ptr<proxy::UserProxyPolicyIPInfo> UserProxyPolicyIPInfo;
  std::shared_ptr<proxy::UserProxyNameRolesInfo> UserProxyNameRolesInfo;
};

// One answer to a dump request: a list of text lines.
struct QVNDumpInfo {
  std::vector<std::string> S;
};

using UserProxyInfoPtr = std::shared_ptr<UserProxyInfo>;
using CACertPtr = std::shared_ptr<common::CACertInfo>;
using DumpPtr = std::shared_ptr<QVNDumpInfo>;
using SecEventPtr = std::shared_ptr<common::SecurityEventsInfo>;

inline constexpr int kClientSide = 0;
inline constexpr int kServerSide = 1;
inline constexpr size_t kDumpQueueCap = 100;
inline constexpr size_t kSecEventQueueCap = 10000;

// The queues between the agent core and the proxy, made once and never closed.
class ProxyQueues {
 public:
  std::array<util::ChanPtr<UserProxyInfoPtr>, 2> proxyDataChan{util::MakeChan<UserProxyInfoPtr>(),
                                                               util::MakeChan<UserProxyInfoPtr>()};
  std::array<util::ChanPtr<CACertPtr>, 2> cacertChan{util::MakeChan<CACertPtr>(),
                                                     util::MakeChan<CACertPtr>()};
  std::array<util::ChanPtr<DumpPtr>, 2> dumpChan{util::MakeChan<DumpPtr>(kDumpQueueCap),
                                                 util::MakeChan<DumpPtr>(kDumpQueueCap)};
  // Takes exactly one value in the life of the process: the proxy listener may start.
  util::ChanPtr<bool> enable = util::MakeChan<bool>(1);

  // Hands a control record to the handler of `side`, waiting while it is busy; false when no
  // handler of the side runs (the record is dropped).
  bool Send(int side, UserProxyInfoPtr rec) const;
  // The same for a CA certificate.
  bool SendCA(int side, CACertPtr ca) const;

  // Marks a handler of one side as running for its lifetime. Every task that drains a side's
  // control and CA queues holds one.
  class Handler {
   public:
    Handler(const ProxyQueues& q, int side) : q_(q), side_(side) { q_.handlers_[side_]++; }
    ~Handler() { q_.handlers_[side_]--; }
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

   private:
    const ProxyQueues& q_;
    const int side_;
  };
  bool HandlerRunning(int side) const { return handlers_[side].load() > 0; }
  // The proxy's entry has returned: its handlers will not start.
  void ProxyEnded() const { ended_ = true; }

 private:
  template <class T>
  bool Deliver(int side, const util::ChanPtr<T>& ch, T v, std::string_view what) const;

  mutable std::array<std::atomic<int>, 2> handlers_{};
  mutable std::array<std::atomic<bool>, 2> dropping_{};  // a run of drops has been logged
  mutable std::atomic<bool> ended_{false};               // the proxy's entry has returned
};

// The policies attached to a service, index by index: ID, the version recorded when the
// attachment was applied (0 when none), and whether the attachment is enforcing.
struct PolicyList {
  std::vector<std::string> ids;
  std::vector<int64_t> versions;
  std::vector<bool> enforcing;
};

// What the proxy reads of the policy attachments; an empty list means no policy is attached.
class AttachPolicyMapInfo {
 public:
  virtual ~AttachPolicyMapInfo() = default;
  virtual PolicyList Policies(const std::string& serviceID) const = 0;
};

// Posts a security event for the controller without ever waiting: when the queue is full the
// event is dropped, and that is logged once until a later post succeeds. Without `lines` a posted
// event has no line.
void sendSecEvent(const util::ChanPtr<SecEventPtr>& eventChan, const SecEventPtr& secEvent,
                  bool lines = true);

// A policy record, as the controller sent it, for the server side to decode.
void sendProxyServerPolicy(const ProxyQueues& q,
                           std::shared_ptr<const common::SecurityPoliciesInfo> policy);
// Withdraws a policy from the server side. Nothing for an empty ID.
void sendProxyServerDeletePolicy(const ProxyQueues& q, const std::string& policyID);

// The certificate and the chain, each trimmed of surrounding white space, joined by a newline and
// ended by one; "" for an empty certificate.
std::string concatPEMs(std::string_view cert, std::string_view chain);

// The Kafka inspection log: "kafka.log" in `dir`, created with mode 0644 when missing, rotated at
// `sizeMB` megabytes keeping `backups` old files for at most 28 days. Its level is read from the
// file log level: "DEBUG", "WARN" or "ERR" exactly, anything else info.
util::Result<std::shared_ptr<log::Logger>> kafkaLogger(const std::string& dir,
                                                       const std::string& fileLogLevel, int sizeMB,
                                                       int backups);

}  // namespace nk::proxy
