#pragma once
// What the agent core and the proxy hand each other: control records on the two rendezvous
// control queues (index 0 the client side, 1 the server side), CA certificates on the two CA
// queues, state-dump answers, and security events for the controller.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/records.h"
#include "safe/container.h"
#include "util/chan.h"

namespace nk::nodekeep {

enum UserProxyMsgType : int64_t {
  USER_PROXY_CERT_INFO = 1,
  USER_PROXY_DELETE_CERT_INFO = 2,
  USER_PROXY_SECURITY_POLICIES_INFO = 3,
  USER_PROXY_SECURITY_DELETE_MESSAGE_INFO = 4,
  USER_PROXY_POLICY_IP_INFO = 5,
  USER_PROXY_DUMP = 6,
  USER_PROXY_NAMEROLES_INFO = 7,
};

struct UserProxyCertInfo {
  bool Client = false;
  bool Server = false;
  std::vector<std::string> IP;  // "ip" or "ip:port"; {"*"} means all
  std::string Cert;
  std::string Priv;  // private key PEM: never logged
  std::string ServiceID;
  std::string ServiceName;
  std::string ContainerID;
  std::string ContainerName;
  safe::ContainerPtr Container;
  bool NetEqualsHost = false;
  bool Nodekeep = false;
  bool DeleteAll = false;
  bool DeleteContainer = false;
  std::string SNI;
};

struct UserProxyNameRolesInfo {
  std::vector<std::string> IPs;
  std::vector<std::string> NameRoles;  // the container name, then the role names
  safe::ContainerPtr Container;
  bool NetEqualsHost = false;
  bool Nodekeep = false;
};

// Stand-ins until the security state lands with its own records: the part of a policy record and
// of a delete message that the proxy's server side reads.
struct SecurityPoliciesInfo {
  std::string PolicyID;
  int64_t PolicyVersion = 0;
  std::string PolicySpec;  // the policy's JSON text, decoded by the proxy
};
inline constexpr int64_t POLICY_TYPE = 1;
struct SecurityDeleteMessageInfo {
  int64_t DelType = 0;
  std::string ID;
};

// One control record; the body that MsgType names is set.
struct UserProxyInfo {
  UserProxyMsgType MsgType = USER_PROXY_DUMP;
  std::shared_ptr<UserProxyCertInfo> CertInfo;
  std::shared_ptr<UserProxyNameRolesInfo> NameRolesInfo;
  std::shared_ptr<SecurityPoliciesInfo> PoliciesInfo;
  std::shared_ptr<SecurityDeleteMessageInfo> DeleteInfo;
};

// One answer to a dump request: a list of text lines.
struct QVNDumpInfo {
  std::vector<std::string> S;
};

using UserProxyInfoPtr = std::shared_ptr<UserProxyInfo>;
using CACertPtr = std::shared_ptr<common::CACertInfo>;
using DumpPtr = std::shared_ptr<QVNDumpInfo>;
using SecEventPtr = std::shared_ptr<common::SecurityEventsInfo>;

inline constexpr size_t kDumpQueueCap = 100;
inline constexpr size_t kSecEventQueueCap = 10000;

// The queues between the agent core and the proxy, made once.
struct ProxyQueues {
  std::array<util::ChanPtr<UserProxyInfoPtr>, 2> proxyDataChan{util::MakeChan<UserProxyInfoPtr>(),
                                                               util::MakeChan<UserProxyInfoPtr>()};
  std::array<util::ChanPtr<CACertPtr>, 2> cacertChan{util::MakeChan<CACertPtr>(),
                                                     util::MakeChan<CACertPtr>()};
  std::array<util::ChanPtr<DumpPtr>, 2> dumpChan{util::MakeChan<DumpPtr>(kDumpQueueCap),
                                                 util::MakeChan<DumpPtr>(kDumpQueueCap)};
  // Takes exactly one value in the life of the process: the proxy listener may start.
  util::ChanPtr<bool> enable = util::MakeChan<bool>(1);
};

// Posts a security event for the controller without ever waiting: when the queue is full the
// event is dropped, and that is logged once until a later post succeeds.
void sendSecEvent(const util::ChanPtr<SecEventPtr>& eventChan, const SecEventPtr& secEvent);

}  // namespace nk::nodekeep
