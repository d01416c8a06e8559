#pragma once
// What the proxy asks of the agent core about the connections it carries: which local container
// or host process opened a connection, and the recording of the links it derives from the
// connections it carries. The agent core implements it; the proxy holds it from its start.
//
// Every connection is named by its address tuple: source "ip:port", "/", destination "ip:port".

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/records.h"
#include "safe/container.h"
#include "util/error.h"

namespace nk::proxy {

// What Callback answers.
struct CallbackResult {
  bool handled = false;          // false: the client is not local (or the tuple is unusable)
  safe::ContainerPtr container;  // the owner, when found
  std::shared_ptr<common::LinksInfo> link;  // always none
  util::Error err;
  // err says that conntrack knows the connection only in a state other than established ("<tuple>
  // closed"): the proxy drops it instead of treating its client as unidentified.
  bool errCallback = false;
};

struct RolesResult {
  std::vector<std::string> names;
  std::vector<int64_t> versions;
  std::vector<std::string> ids;
};

class ProxyCallback {
 public:
  virtual ~ProxyCallback() = default;
  // Who owns the connection; returns within 10 s. `connID` names the connection in log lines.
  virtual CallbackResult Callback(const std::string& addrTuple, const std::string& connID) = 0;
  // Callback's answer when it needs no search and can be had from memory at once; none when
  // Callback must be asked. Called on the proxy's event loop, so it never blocks: the proxy asks
  // Callback on its blocking pool only when this gives none (two thread wake-ups per connection).
  virtual std::optional<CallbackResult> AnswerAtOnce(const std::string& /*addrTuple*/) {
    return std::nullopt;
  }
  virtual void DeleteClientConn(const std::string& addrTuple) = 0;
  virtual void DeleteClientConnNoTLS(const std::string& addrTuple) = 0;
  virtual void DeleteConn(const std::string& addrTuple) = 0;
  // The derived CONNECT link of an outgoing connection carried over TLS to the peer agent. Both
  // leaf certificates are required.
  virtual void RecordClientConn(const std::string& addrTuple, uint16_t tlsVersion,
                                uint16_t cipherSuite, const X509* clientCert,
                                const X509* serverCert, const std::string& clientID,
                                const std::string& clientName, const std::string& serverID) = 0;
  virtual void RecordClientConnNoTLS(const std::string& addrTuple) = 0;
  // The derived ACCEPT link of an incoming connection; the client certificate may be none.
  virtual void RecordConn(const std::string& addrTuple, uint16_t tlsVersion, uint16_t cipherSuite,
                          const X509* clientCert, const X509* serverCert,
                          const std::string& clientID, const std::string& clientName,
                          const std::string& serverContainerID) = 0;
  // The roles of a service account named by its URI (the text after its last "/").
  virtual RolesResult RolesFromServiceAccount(const std::string& uri) = 0;
};

}  // namespace nk::proxy
