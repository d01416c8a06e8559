#pragma once
// What the agent core hands the proxy's client and server sides about workload identities:
// certificates and keys, a container's name and roles, withdrawals, and role-binding events for
// the controller. Each send on a control queue waits until that side's handler takes the record.

#include <string>
#include <utility>
#include <vector>

#include "nodekeep/proxyctl.h"
#include "nodekeep/security/events.h"
#include "safe/container.h"

namespace nk::nodekeep {

using proxy::sendProxyServerDeletePolicy;
using proxy::sendProxyServerPolicy;
using security::EventPolicyAttach;
using security::EventPolicyDetach;
using security::EventRoleBind;
using security::EventRoleUnbind;

// The facts of a container that go with its client records.
struct ProxyContainerFacts {
  bool netEqualsHost = false;  // it shares the host's network namespace
  bool nodekeep = false;       // it is the agent's own container
};

// The container's ID and name, read under its read lock.
std::pair<std::string, std::string> IDAndName(const safe::ContainerPtr& c);

// The client certificate of a container, presented for its outgoing connections. Nothing without
// a container.
void sendProxyClientCert(ProxyQueues& q, const safe::ContainerPtr& c, ProxyContainerFacts facts,
                         std::vector<std::string> ips, const std::string& cert,
                         const std::string& key);

// The client certificate of the forward-mode identity "vpn-client".
void sendProxyVPNClientCert(ProxyQueues& q, const std::string& cert, const std::string& key);

// The container's name and role names. Nothing without a container.
void sendProxyClientNameRoles(ProxyQueues& q, const safe::ContainerPtr& c,
                              ProxyContainerFacts facts, const std::vector<std::string>& roles);

// A server certificate presented on `ips`. `chain`, when not empty, is appended to the
// certificate (full_server_cert_chain with a CA that has a non-root part).
void sendProxyServerCert(ProxyQueues& q, const std::vector<std::string>& ips,
                         const std::string& cert, const std::string& key,
                         const std::string& serviceID, const std::string& serviceName,
                         const safe::ContainerPtr& c, const std::string& chain);

// The server certificate of the forward-mode identity "vpn-server".
void sendProxyVPNServerCert(ProxyQueues& q, const std::string& cert, const std::string& key,
                            const std::string& serviceID, const std::string& serviceName,
                            const std::string& chain);

// Withdraws the server certificate bound to `ips`.
void sendProxyDeleteServerCert(ProxyQueues& q, const std::vector<std::string>& ips,
                               const std::string& serviceID, const std::string& serviceName,
                               const safe::ContainerPtr& c);

// Withdraws the container's client certificate bound to `ips`; `deleteContainer` when the
// container is gone, not only its roles changed.
void sendProxyClientDeleteCertContainer(ProxyQueues& q, const safe::ContainerPtr& c,
                                        ProxyContainerFacts facts, std::vector<std::string> ips,
                                        bool deleteContainer);

}  // namespace nk::nodekeep
