#pragma once
// What the proxy's server side reads of the security state: the decoded policy, the attachments of
// policies to services, the registered services by address, the service facts of a container and
// the token roles of a user's device.
//
// The policy object and its decoder are the security state's own; so is the attachment interface
// (proxy/bridge.h). The service specification and the service finder below hold what the proxy
// reads of the registered services; the agent fills them from its own (AgentServiceInfoer). The
// token-roles source is the agent's token cache and role table (AgentTokenRoles).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/policy/policy.h"
#include "common/records.h"
#include "proxy/bridge.h"
#include "util/error.h"

namespace nk::proxy {

// The decoded policy object, as the security state defines it.
using PolicyObject = common::policy::Object;
using PolicyPtr = std::shared_ptr<const PolicyObject>;

// Decodes a policy record's JSON text.
inline util::Result<PolicyPtr> DecodePolicy(std::string_view json) {
  return common::policy::Decode(json);
}

// The policies attached to a service: AttachPolicyMapInfo in proxy/bridge.h.

// The parts of a service specification the proxy reads.
struct HTTPRedirect {
  bool Enabled = false;
  std::string URL;
};
struct HTTPHealthCheck {
  bool Enabled = false;
  std::string Path;
  bool HTTPS = false;
  std::string UserAgent;                 // "user_agent": contained, any case; empty accepts all
  std::vector<std::string> FromAddress;  // "from_address": IPs or CIDRs; empty accepts all
  std::string Method;                    // "method": not used by the probe tests
};
struct BackendTarget {
  std::string Name;                // may hold the placeholders {{ .Name }} and {{ .Domain }}
  std::string Port;                // decimal text
  bool TLS = false;                // the backend speaks TLS
  bool TLSInsecure = false;        // its certificate is not verified
  bool ClientCertificate = false;  // verified against the agent pool; the agent's own is sent
};
struct Backend {
  BackendTarget Target;
  std::vector<std::string> Whitelist;
  std::map<std::string, std::string> DNSOverrides;
};
struct ServiceSpec {
  std::string Name;
  std::string FQDN;                 // "name.<cluster>.qvn" of the definition's cluster
  bool HTTPEnabled = false;         // "http_settings" "enabled"
  bool OIDCEnabled = false;         // its "oidc_settings" "enabled"
  std::vector<std::string> TLSSNI;  // "tls_sni"
  std::shared_ptr<const proxy::Backend> Backend;
  std::shared_ptr<const proxy::HTTPRedirect> HTTPRedirect;
  std::shared_ptr<const proxy::HTTPHealthCheck> HTTPHealthCheck;
  // The registered specification this was made from as "%+v" prints it (field names and values),
  // for the connection's log line; empty when it was made from none.
  std::string Text;
};
using ServiceSpecPtr = std::shared_ptr<const ServiceSpec>;

// What the proxy reads of a service's OpenID Connect client. The client secret is not handed to
// the proxy at all.
struct OIDCClient {
  std::string TrustAuth;  // "trust_auth"
  std::string TrustCB;    // "trust_cb"
  std::string ClientID;   // "client_id"
};
using OIDCClientPtr = std::shared_ptr<const OIDCClient>;

// The registered services: those whose frontend matches an address, and one by its ID.
class ServiceInfoer {
 public:
  virtual ~ServiceInfoer() = default;
  virtual std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string& serverAddr) = 0;
  struct SvcOIDC {
    ServiceSpecPtr spec;
    OIDCClientPtr oidc;
  };
  // The registered service with that ID and its OpenID Connect client; both none when the ID is
  // not registered. A finder that files no service by ID (a test's) keeps this default.
  virtual SvcOIDC GetSvcOIDC(const std::string& /*serviceID*/) { return {}; }
  // The IDs of the registered services whose frontend names the server address (not one of any
  // address on a port), for services without a filed certificate there; a finder that files no
  // service keeps this default.
  virtual std::vector<std::string> CandidateServiceIDs(const std::string& /*serverAddr*/) {
    return {};
  }
  // Whether a registered service held as server on this host is under an enforcing attachment.
  // Asked for every plain connection whose fate conntrack did not tell in time, on an event
  // loop: a read of what is known, not a walk. A finder that files no service keeps this default.
  virtual bool AnyEnforcing() { return false; }
};

// The roles a claims token maps to: parallel lists, recomputed after RolesExpire.
struct TokenRoles {
  std::vector<std::string> RoleNames;
  std::vector<std::string> RoleIDs;
  std::vector<int64_t> RoleVersions;
  std::chrono::system_clock::time_point RolesExpire;
};
using TokenRolesPtr = std::shared_ptr<const TokenRoles>;
using DeviceInfoPtr = std::shared_ptr<const common::DeviceInfo>;

// The HTTP layer's token-roles cache and claims decoder, as the server side reads them.
class TokenRolesSource {
 public:
  virtual ~TokenRolesSource() = default;
  struct Cached {
    TokenRolesPtr roles;  // none: a miss
    DeviceInfoPtr device;
  };
  virtual Cached Lookup(const std::string& token) = 0;
  // Stores both; the roles expire 5 minutes from now.
  virtual void Insert(const std::string& token, TokenRoles roles, DeviceInfoPtr device) = 0;
  struct Computed {
    TokenRoles roles;
    DeviceInfoPtr device;
    util::Error err;
  };
  virtual Computed SimpleRolesFromTokenClaims(const std::string& token) = 0;
};

}  // namespace nk::proxy
