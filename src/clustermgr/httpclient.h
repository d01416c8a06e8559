#pragma once
// A small HTTP/1.1 client for the local APIs the agent reads (Docker Engine over its Unix socket,
// the kubelet over TCP). Every request opens its own connection. A plain request is bounded by one
// overall time-out and a body cap; a stream request bounds only its connect and header phase, and
// its body is then read piece by piece for as long as the server keeps the connection.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace nk::clustermgr {

// Where requests go: a Unix socket when UnixPath is set, else TCP to Host and Port.
struct HTTPEndpoint {
  std::string UnixPath;
  std::string Host;
  std::string Port;
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPResponse {
  int StatusCode = 0;
  std::string Body;
};

// "http://host[:port]/path?query" split into its host part (for the Host header) and the request
// target ("/" when the URL has no path). Other schemes are an error.
struct ParsedURL {
  std::string HostPort;
  std::string Target;
};
util::Result<ParsedURL> ParseHTTPURL(std::string_view url);

// The body of a stream request.
class HTTPStream {
 public:
  virtual ~HTTPStream() = default;
  virtual int StatusCode() const = 0;
  // Blocks until more of the body arrives and appends it to out. `end` becomes true when the body
  // is complete or the server closed the connection at a point where the body may end; an error
  // means the connection broke (for example in the middle of a chunk).
  virtual util::Error ReadSome(std::string& out, bool& end) = 0;
};

class HTTPClient {
 public:
  HTTPClient(HTTPEndpoint ep, util::Duration timeout, size_t max_body)
      : ep_(std::move(ep)), timeout_(timeout), max_body_(max_body) {}

  const HTTPEndpoint& Endpoint() const { return ep_; }
  util::Duration Timeout() const { return timeout_; }

  // GET of an http URL through this client's endpoint (the URL's host fills the Host header).
  // Connecting, sending and reading the whole answer must finish within the time-out; a body over
  // the cap fails the request.
  util::Result<HTTPResponse> Get(std::string_view url, const HTTPHeaders& headers = {}) const;

  // GET whose status line and headers must arrive within the time-out; the body has none.
  util::Result<std::unique_ptr<HTTPStream>> GetStream(std::string_view url,
                                                      const HTTPHeaders& headers = {}) const;

 private:
  HTTPEndpoint ep_;
  util::Duration timeout_;
  size_t max_body_;
};

// Percent-encodes a path segment or query value (everything but unreserved characters).
std::string EscapeURLComponent(std::string_view s);

}  // namespace nk::clustermgr
