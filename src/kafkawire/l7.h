#pragma once
// The records and parser interface the Kafka parser shares with the proxy's L7 layer.
//
// JOIN LATER: the L7 layer's own interface package is not in the tree yet. These definitions hold
// only what the Kafka parser and its bridge need; when that package lands they move there (or
// become aliases of its types) and this header goes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "util/chan.h"
#include "util/error.h"

namespace nk::kafkawire {

struct ReqRespShareInfo;

// A blocking byte stream (one direction of a proxied connection). Read returns the bytes read
// (at least 1), or 0 with ec clear at the end of the stream, or 0 with ec set on a failure.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual size_t Read(char* p, size_t n, std::error_code& ec) = 0;
};

// One request frame as the parser delivers it.
struct QueryRequestInfo {
  std::shared_ptr<const std::string> Request;  // the whole frame, size prefix included
  int64_t RequestID = -1;                      // the correlation ID, or -1
  std::string QueryType;
  std::vector<std::string> QueryCRUDType;
  std::vector<std::string> QueryResources;
  std::shared_ptr<const ReqRespShareInfo> Blob;  // the decoded request; none when it did not decode
  // The header's API key and version when the frame holds at least those 4 bytes, else -1. Used
  // to refuse undecodable frames under an enforcing policy.
  int16_t APIKey = -1;
  int16_t APIVersion = -1;
};

// One response frame as the parser delivers it.
struct ResponseInfo {
  std::shared_ptr<const std::string> Response;  // the whole frame
  int64_t ResponseID = -1;                      // the correlation ID, or -1
};

using RequestQueue = util::Chan<std::vector<QueryRequestInfo>>;
using ResponseQueue = util::Chan<std::vector<ResponseInfo>>;
using DeniedTopics = std::map<std::string, std::string>;  // topic -> reason (may be empty)

// The protocol parser of an L7 layer. The protocol-detection slot is left out: Kafka needs none.
class L7ParsersInterface {
 public:
  virtual ~L7ParsersInterface() = default;
  virtual std::string GetProtocolAuthMessage() const = 0;
  // Read until the stream ends; one list of one record per frame; the queue is closed on every
  // exit. A closed queue (the consumer gave up) ends the reading.
  virtual util::Error GetQueryRequestData(ByteReader& in, RequestQueue& out) const = 0;
  virtual util::Error GetResponseData(ByteReader& in, ResponseQueue& out) const = 0;
  virtual util::Result<std::shared_ptr<const std::string>> InsertUnauthorizedResponse(
      const ResponseInfo* resp, const QueryRequestInfo* req, const DeniedTopics& denied) const = 0;
  virtual util::Result<std::shared_ptr<const std::string>> SpliceUnauthQueries(
      const QueryRequestInfo* req, const DeniedTopics& denied) const = 0;
};

}  // namespace nk::kafkawire
