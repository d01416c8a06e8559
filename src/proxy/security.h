#pragma once
// What the proxy's server side reads of the security state: the decoded policy, the attachments of
// policies to services, the registered services by address, the service facts of a container and
// the token roles of a user's device.
//
// STAND-IN: the security state is being built elsewhere. Until it lands, the records below hold
// only the fields the proxy reads, and the interfaces are what the proxy needs of it; the agent
// passes none of them yet. When the security state lands, these become aliases of its own types.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "util/error.h"

namespace nk::proxy {

// STAND-IN for the decoded policy object: its metadata name, options and exception lists.
struct PolicyObject {
  std::string Name;
  std::string L7Protocol;
  bool MixedUsersAndWorkloads = false;
  bool DisableTLSClientAuthentication = false;
  std::vector<std::string> SrcAddr;     // exception "src_addr"
  std::vector<std::string> TLSSrcAddr;  // exception "tls_src_addr"
};
using PolicyPtr = std::shared_ptr<const PolicyObject>;

// STAND-IN decoder of the policy JSON: {"metadata":{"name"}, "spec":{"options":{"l7_protocol",
// "mixed_users_and_workloads", "disable_tls_client_authentication"}, "exception":{"src_addr",
// "tls_src_addr"}}}. Any other shape of these fields is an error; unknown fields are ignored.
util::Result<PolicyPtr> DecodePolicy(std::string_view json);

// The policies attached to a service: parallel lists; enabled means enforcing.
struct AttachedPolicies {
  std::vector<std::string> IDs;
  std::vector<int64_t> Versions;
  std::vector<bool> Enabled;
};
class AttachPolicyMapInfo {
 public:
  virtual ~AttachPolicyMapInfo() = default;
  virtual AttachedPolicies Policies(const std::string& serviceID) = 0;
};

// STAND-IN for the parts of a service specification the proxy reads.
struct HTTPRedirect {
  bool Enabled = false;
  std::string URL;
};
struct HTTPHealthCheck {
  bool Enabled = false;
  std::string Path;
  bool HTTPS = false;
};
struct BackendTarget {
  std::string Name;  // may hold the placeholders {{ .Name }} and {{ .Domain }}
  std::string Port;  // decimal text
};
struct Backend {
  BackendTarget Target;
  std::vector<std::string> Whitelist;
  std::map<std::string, std::string> DNSOverrides;
};
struct ServiceSpec {
  std::string Name;
  std::vector<std::string> TLSSNI;  // "tls_sni"
  std::shared_ptr<const proxy::Backend> Backend;
  std::shared_ptr<const proxy::HTTPRedirect> HTTPRedirect;
  std::shared_ptr<const proxy::HTTPHealthCheck> HTTPHealthCheck;
};
using ServiceSpecPtr = std::shared_ptr<const ServiceSpec>;

// The registered services whose frontend matches an address.
class ServiceInfoer {
 public:
  virtual ~ServiceInfoer() = default;
  virtual std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string& serverAddr) = 0;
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

// STAND-IN for the HTTP layer's token-roles cache and claims decoder.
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
