#pragma once
// The records of the mesh adapter's authorization protocol: one Query per question, answered by
// one Response on the same connection, in the controller's typed record stream. The field names
// are the protocol (the receiving side matches fields by name).

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/record.h"
#include "util/error.h"

namespace nk::istio::server {

struct Query {
  std::string ClientSrcIP;  // as the adapter renders it: "10.0.0.1", "[10 0 0 1]"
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

// How a decision that needs the address of a client named by host name leaves its thread instead
// of waiting for the look-up: it starts the look-up (when `mayStart` allows one more for the
// asking connection), sets `pending` and answers nothing; its caller asks again once `done` has
// been called (on the look-up's thread). Without `done` the decision waits for nothing: a look-up
// not ended counts as no address.
struct NameWait {
  std::function<void()> done;
  std::function<bool()> mayStart;
  bool pending = false;  // set by the decision
};

// Which of one decision's log lines are written: the server writes the lines of a few queries a
// second and a few error lines a second, and counts the others, so that a client flooding it with
// queries cannot flood the log.
struct DecisionLines {
  // The decision's lines, and those of the proxy's checks and access events it runs; each is still
  // written only at a level the log takes.
  bool query = true;
  // Takes one error line of the server's budget: false when it is spent (the line is then counted
  // instead). When not set every error line is written.
  std::function<bool()> error;
  bool Error() const { return !error || error(); }
  // From the server: how the decision waits for a client's name without holding the thread. None:
  // it waits a short while itself (a caller that is no loop of the server).
  NameWait* names = nullptr;
};

// What decides each query. It may be called from several connections at once.
class Authorizeder {
 public:
  virtual ~Authorizeder() = default;
  // The decision and, when it could not be made properly, an error (answered as ErrorCode 2
  // whatever the decision says), writing the lines `lines` lets it write.
  virtual std::pair<bool, util::Error> Authorized(const Query& q, const DecisionLines& lines) = 0;
  std::pair<bool, util::Error> Authorized(const Query& q) { return Authorized(q, DecisionLines{}); }
};

// The entries of a list from a query that its log lines show; the others are counted.
inline constexpr size_t kShownEntries = 16;

// A query as its log lines show it: every text quoted with its control bytes escaped and cut
// short, as other texts from outside are, so that a crafted name stays on its line; of each list
// the first kShownEntries, then how many more there are.
Query Shown(const Query& q);
// A list of texts from outside as log lines show it, the same way.
std::vector<std::string> ShownList(const std::vector<std::string>& list);

}  // namespace nk::istio::server
