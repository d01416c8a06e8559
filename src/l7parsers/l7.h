#pragma once

// The contract between the proxy's connection paths and the layer-7 inspectors: what the HTTP
// layer needs of a proxied connection (QVNConn), how it reports decisions (AuthHandler), how it
// opens the backend (Dialer), the records of one request and one response, and the interface of
// a protocol parser that works on the two byte streams of a connection (Kafka).

#include <openssl/x509.h>

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/records.h"
#include "stream/stream.h"
#include "util/error.h"

namespace nk::l7parsers {

// Records of the security state, opaque at this level: the policy object attached to a service,
// a service specification with its HTTP health check, its OpenID Connect client, and the store
// of trust scores.
struct PolicyObject;
struct ServiceInfo;
struct HTTPHealthCheck;
struct OIDCClientInfo;
class TrustScoreMap;

// One L7 request as the rule check sees it.
struct QueryRequestInfo {
  int64_t RequestID = 0;  // Kafka correlation ID, -1 unknown; 0 for HTTP
  std::string QueryType;  // the Kafka request name; empty for HTTP
  std::vector<common::CRUDType> QueryCRUDType;
  std::vector<std::string> QueryResources;  // HTTP: the escaped URL path; Kafka: topics
  std::vector<uint8_t> Request;             // the raw Kafka frame; empty for HTTP
  std::vector<std::string> ExtraRoles;      // roles granted by the web login
  std::vector<std::shared_ptr<common::TrustScoreInfo>> UserTrustScores;
  std::vector<std::shared_ptr<common::TrustScoreInfo>> DeviceTrustScores;
  std::vector<std::shared_ptr<common::TrustScoreInfo>> AppTrustScores;
  std::any Blob;  // the parser's own data travelling with the request
};

// One L7 response.
struct ResponseInfo {
  int64_t ResponseID = -1;  // Kafka correlation ID, -1 when it cannot be read
  std::vector<uint8_t> Response;
};

struct ProtocolInfo {
  std::string Protocol;
};

// Denied resource -> reason (an empty reason is allowed). Empty: nothing denied.
using DeniedResources = std::map<std::string, std::string>;

// What the HTTP layer needs of one proxied client connection: a complete byte stream (TLS, when
// the client speaks it, already terminated by the proxy) with the connection's identity and
// policy.
class QVNConn : public stream::Stream {
 public:
  Kind kind() const override { return Kind::Wrapper; }
  // "ip:port"; empty when unknown.
  virtual std::string ClientAddress() = 0;
  // The client's verified leaf certificate; none on plain connections and without one.
  virtual std::shared_ptr<X509> GetClientCertificate() = 0;
  // "cid-" and a number; every L7 log line carries it.
  virtual std::string GetConnectionID() = 0;
  virtual common::AccessTrustScoreInfo GetTrustScores(TrustScoreMap* scores) = 0;
  // The resolved service's health check, only when enabled and with a path.
  virtual std::shared_ptr<const HTTPHealthCheck> GetHTTPHealthCheck() = 0;
  // true: the attached policy is enforcing; false: permissive, also without a policy.
  virtual bool PolicyEnabled() = 0;
  virtual std::shared_ptr<const PolicyObject> PolicyObj() = 0;
  // Runs the installed L7 rule check on one request; nothing denied without one.
  virtual DeniedResources PolicyRuleCheck(const QueryRequestInfo& q) = 0;
  struct Service {
    std::string ID;
    std::shared_ptr<const ServiceInfo> Info;
    std::shared_ptr<const OIDCClientInfo> OIDC;
  };
  virtual Service GetServiceInfo() = 0;
  // The client's TLS session (server name, handshake state); none on plain connections.
  virtual SSL* TLSState() = 0;
};

// How the L7 layer reports its decisions; never blocks, and may have either kind switched off.
class AuthHandler {
 public:
  virtual ~AuthHandler() = default;
  virtual void AuthEvent(const std::string& reason, const common::AccessTrustScoreInfo* ts) = 0;
  virtual void AuthEventReq(const std::string& reason, const common::RequestInfo& req,
                            const common::AccessTrustScoreInfo* ts) = 0;
  // true when the connection's policy is not enforcing.
  virtual bool Permissive() = 0;
  virtual void UnauthEvent(const std::string& reason, const common::AccessTrustScoreInfo* ts) = 0;
  virtual void UnauthEventReq(const std::string& reason, const common::RequestInfo& req,
                              const common::AccessTrustScoreInfo* ts) = 0;
};

// Opens the backend connection when it is first needed.
class Dialer {
 public:
  virtual ~Dialer() = default;
  struct Result {
    std::unique_ptr<stream::Stream> conn;
    util::Error err;
  };
  virtual boost::asio::awaitable<Result> Dial() = 0;
};

// The process-wide HTTP statistics table travels by reference from the agent core to the HTTP
// layer.
class HttpStatsTable;
struct L7StatsData {
  HttpStatsTable* L7HttpStatsMap = nullptr;
};

// Queues between a parser's readers and the connection's pumps, on the connection's strand; a
// closed queue ends its reader.
using RequestQueue = boost::asio::experimental::channel<void(boost::system::error_code,
                                                             std::vector<QueryRequestInfo>)>;
using ResponseQueue =
    boost::asio::experimental::channel<void(boost::system::error_code, std::vector<ResponseInfo>)>;

// An L7 protocol parser over the two byte streams of a proxied connection.
class L7ParsersInterface {
 public:
  virtual ~L7ParsersInterface() = default;
  // The reason text of unauthorised-access events of this protocol.
  virtual std::string GetProtocolAuthMessage() = 0;
  // Protocol detection on a buffered view of the stream; none without error when unknown.
  virtual std::pair<std::optional<ProtocolInfo>, util::Error> GetProtocolInfo(std::istream& in) = 0;
  // Reads requests until the stream ends or a read fails, sending each as a list; closes the
  // queue on every outcome and returns what ended the reading.
  virtual boost::asio::awaitable<util::Error> GetQueryRequestData(stream::Stream& client,
                                                                  RequestQueue& out) = 0;
  // The same for responses.
  virtual boost::asio::awaitable<util::Error> GetResponseData(stream::Stream& backend,
                                                              ResponseQueue& out) = 0;
  // The response to send in place of the backend's, reporting the removed resources as refused.
  virtual std::pair<std::vector<uint8_t>, util::Error> InsertUnauthorizedResponse(
      const ResponseInfo& resp, const QueryRequestInfo& req, const DeniedResources& denied) = 0;
  // The request to send in place of the one received, without the unauthorised resources.
  virtual std::pair<std::vector<uint8_t>, util::Error> SpliceUnauthQueries(
      const QueryRequestInfo& req, const DeniedResources& denied) = 0;
};

// The CRUD class of an HTTP method (any letter case): GET HEAD OPTIONS TRACE read, POST PATCH
// CONNECT update, PUT create, DELETE delete; anything else "INVALID" with "unknown method".
std::pair<common::CRUDType, util::Error> CRUD(std::string_view method);

}  // namespace nk::l7parsers
