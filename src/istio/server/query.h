#pragma once
// The records of the mesh adapter's authorization protocol: one Query per question, answered by
// one Response on the same connection, in the controller's typed record stream. The field names
// are the protocol (the receiving side matches fields by name).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/record.h"
#include "util/error.h"

namespace nk::istio::server {

struct Query {
  std::string ClientSrcIP;                  // as the adapter renders it: "10.0.0.1", "[10 0 0 1]"
  std::string ClientName;
  std::string ClientVersion;
  std::vector<std::string> ClientIdentity;  // service-account texts
  std::string ServerIdentity;
  std::string ServiceName;
  std::string ServiceVersion;
  std::string QueryProtocol;                // "http", "grpc", ...
  std::string QueryType;                    // verb or method
  std::vector<std::string> QueryResources;  // paths, topics, ...
  friend bool operator==(const Query&, const Query&) = default;
};
NK_RECORD(Query, ClientSrcIP, ClientName, ClientVersion, ClientIdentity, ServerIdentity,
          ServiceName, ServiceVersion, QueryProtocol, QueryType, QueryResources)

// The adapter's ErrorCode: 0, or 2 when the decision came with an error.
inline constexpr int64_t kErrorCodeNone = 0;
inline constexpr int64_t kErrorCodeError = 2;

struct Response {
  bool Authorized = false;
  int64_t ErrorCode = 0;  // the adapter's ErrorCode type, a signed integer, embedded by value
  friend bool operator==(const Response&, const Response&) = default;
};
NK_RECORD(Response, Authorized, ErrorCode)

// What decides each query. It may be called from several connections at once.
class Authorizeder {
 public:
  virtual ~Authorizeder() = default;
  // The decision and, when it could not be made properly, an error (answered as ErrorCode 2
  // whatever the decision says).
  virtual std::pair<bool, util::Error> Authorized(const Query& q) = 0;
};

}  // namespace nk::istio::server
