#pragma once

// What the HTTP layer knows of one proxied connection, given to it as plain values by the hand-off
// (fixed for the connection's life) and through PolicyView (which a policy change may alter while
// the connection is served).

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "l7parsers/l7.h"

namespace nk::l7http {

// The resolved service's HTTP health check; present only when enabled and with a path.
struct HealthCheck {
  std::string Path;       // compared with the request path, both normalised
  std::string Method;     // empty: GET
  std::string UserAgent;  // empty: any; else the User-Agent header must equal it
};

// The resolved registered service and its OpenID Connect client.
struct ServiceFacts {
  std::string ID;             // the service ID given by the connection
  bool HasSpec = false;       // a service specification was found
  std::string Name;           // the service definition's metadata name
  std::string FQDN;           // GetServiceFQDN(name, "", the definition's cluster)
  bool HTTPEnabled = false;   // "http_settings" "enabled"
  bool OIDCEnabled = false;   // "oidc_settings" "enabled"
  bool HasOIDC = false;       // an OIDC client is configured
  std::string OIDCClientID;   // its "client_id"
  std::string OIDCTrustAuth;  // its "trust_auth"
  std::string OIDCTrustCB;    // its "trust_cb" (the client secret is never handed over)
  // The security state's own records, passed through to the login untouched.
  std::shared_ptr<const l7parsers::ServiceInfo> Spec;
  std::shared_ptr<const l7parsers::OIDCClientInfo> OIDC;
};

struct ConnFacts {
  std::string ConnectionID;          // "cid-N"; every log line carries it
  std::string ClientAddress;         // "ip:port"; empty when unknown
  std::shared_ptr<X509> ClientCert;  // the verified leaf; none on plain connections
  bool TLS = false;                  // the client spoke TLS to the proxy
  std::string ServerName;            // the server name the TLS client sent; empty without
  std::optional<HealthCheck> Health;
  ServiceFacts Service;
};

// The connection's policy as it stands at each request.
class PolicyView {
 public:
  virtual ~PolicyView() = default;
  // true: enforcing; false: permissive (also without a policy).
  virtual bool PolicyEnabled() = 0;
  virtual bool HasPolicy() = 0;
  // The policy's option "mixed_users_and_workloads".
  virtual bool MixedUsersAndWorkloads() = 0;
  // The connection's installed rule check on one request; empty: nothing denied.
  virtual l7parsers::DeniedResources PolicyRuleCheck(const l7parsers::QueryRequestInfo& q) = 0;
};

}  // namespace nk::l7http
