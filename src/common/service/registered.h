#pragma once
// The registered services of this host: those it serves (held as server, filed by service ID, or
// by name for the services file) and those it reaches as a client (their client CIDR entries give
// interception lines here); the per-service handling report sent to the controller; the
// interception lines of one service; and the address tests that find a service by a frontend or
// backend address.
//
// The rule-set rebuild reads AllServices, builds each service's lines with CIDRs / ClientCIDRs and
// refreshes the report with ServiceHandlingMap::Get / Put; processing asks it to run through a
// RebuildRequester.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/record.h"
#include "common/service/service.h"
#include "util/error.h"

namespace nk::common::service {

using HostTags = std::map<std::string, std::string>;

// Interception lines: "X", "X --dport P", "X --dport LO:HI" or "--dport P".
using Lines = std::vector<std::string>;
struct LinesResult {
  Lines lines;
  std::string reason;  // one reason per address or client entry, joined with ", "
  util::Error err;     // only for a missing specification or frontend list
};
// The server-side lines of a service.
LinesResult CIDRs(const ExpandedServiceInfo& svc);
// The client-side lines of a service on a host with these tags in this cluster ("*": any).
LinesResult ClientCIDRs(const ExpandedServiceInfo& svc, const HostTags& hostTags,
                        const std::string& cluster);

// Asks the live interception rule set to rebuild itself from the registered services; never
// waits.
class RebuildRequester {
 public:
  virtual ~RebuildRequester() = default;
  virtual void ScheduleUpdate() = 0;
};

// How one service is handled on this host; empty members are left out of the report.
struct ServiceHandlingInfo {
  std::string Error;
  std::vector<std::string> ServerCIDRs;
  std::string ServerCIDRReason;
  std::vector<std::string> ServerSNI;
  std::vector<std::string> ClientCIDRs;
  std::string ClientCIDRReason;
  std::shared_ptr<service::Backend> Backend;
  friend bool operator==(const ServiceHandlingInfo&, const ServiceHandlingInfo&) = default;
};
NK_RECORD(ServiceHandlingInfo, Error, ServerCIDRs, ServerCIDRReason, ServerSNI, ClientCIDRs,
          ClientCIDRReason, Backend)
constexpr std::string_view JsonTag(const ServiceHandlingInfo*, std::string_view f) {
  constexpr FieldKey t[] = {{"Error", "error,omitempty"},
                            {"ServerCIDRs", "server_cidrs,omitempty"},
                            {"ServerCIDRReason", "server_cidr_reason,omitempty"},
                            {"ServerSNI", "server_sni,omitempty"},
                            {"ClientCIDRs", "client_cidrs,omitempty"},
                            {"ClientCIDRReason", "client_cidr_reason,omitempty"},
                            {"Backend", "backend,omitempty"}};
  return KeyOf(t, f);
}

// The service-handling report: service ID -> handling. Entries are replaced, never removed.
class ServiceHandlingMap {
 public:
  std::optional<ServiceHandlingInfo> Get(const std::string& serviceID) const;
  void Put(const std::string& serviceID, std::optional<ServiceHandlingInfo> info);
  // One JSON object keyed by service ID (ascending), indented by two blanks per level.
  util::Result<std::string> Dump() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ServiceHandlingInfo> handling_;
};

// Name resolution for backend targets: the addresses of a host name, as text.
using Resolver = std::function<util::Result<std::vector<std::string>>(const std::string& name)>;
// The system resolver.
util::Result<std::vector<std::string>> SystemResolve(const std::string& name);
// `inner` on a task of its own, given up after `limit` ("name lookup of %s timed out"); at most
// `maxPending` lookups may be outstanding at once, further ones fail at once.
Resolver BoundedResolver(Resolver inner, std::chrono::milliseconds limit, size_t maxPending = 8);
// Whether an address is one of this host's (or in a bridge's network); none while the host's
// interface list is not known yet.
using LocalAddressTest = std::function<std::optional<bool>(const std::string& ip)>;

// The addresses of a backend target this host can reach it at.
util::Result<std::vector<std::string>> resolveBackendAddress(const Backend* backend,
                                                             const Resolver& resolve,
                                                             const LocalAddressTest& local);

class ExpandedServiceMapInfo {
 public:
  ExpandedServiceMapInfo(Resolver resolve, LocalAddressTest local)
      : resolve_(std::move(resolve)), local_(std::move(local)) {}

  size_t Len() const;
  ExpandedPtr Get(const std::string& id) const;
  void Insert(const std::string& id, ExpandedPtr svc);
  bool Delete(const std::string& id);
  void InsertAsClient(const std::string& id, ExpandedPtr svc);
  bool DeleteAsClient(const std::string& id);
  bool ServiceEndpointCreated(const std::string& id) const;
  void SetServiceEndpointCreated(const std::string& id, bool v);
  struct All {
    std::vector<std::string> serverIDs;
    std::vector<ExpandedPtr> servers;
    std::vector<std::string> clientIDs;
    std::vector<ExpandedPtr> clients;
  };
  All AllServices() const;
  // Grows with every insertion or deletion of a service held as server: equal readings mean that
  // the set of server services has not changed in between.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

  // The services whose frontend matches "ip:port", as parallel lists.
  struct Candidates {
    std::vector<InfoPtr> specs;
    std::vector<OIDCClientPtr> oidc;
  };
  Candidates CandidateServiceInfo(const std::string& serverAddr) const;
  // The IDs of the services whose frontend matches "ip:port" by naming its address (a frontend of
  // any address on a port does not count).
  std::vector<std::string> CandidateServiceIDs(const std::string& serverAddr) const;
  std::pair<InfoPtr, OIDCClientPtr> GetSvcOIDC(const std::string& id) const;

  util::Result<std::vector<ExpandedPtr>> MatchesFrontendAddress(const std::string& ip,
                                                                const std::string& port) const;
  util::Result<ExpandedPtr> MatchesBackendAddress(const std::string& ip,
                                                  const std::string& port) const;

  // Address tests of one specification.
  bool isServiceFrontendAddress(const std::string& ip, const std::string& port,
                                const Info* spec) const;
  bool isServiceBackendAddress(const std::string& ip, const std::string& port,
                               const Info* spec) const;

 private:
  const Resolver resolve_;
  const LocalAddressTest local_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ExpandedPtr> asClient_;
  std::map<std::string, ExpandedPtr> services_;
  std::map<std::string, bool> serviceEndpointCreated_;
  std::atomic<uint64_t> changes_{0};  // raised under mu_, after the change
};

}  // namespace nk::common::service
