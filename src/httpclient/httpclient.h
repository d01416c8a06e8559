#pragma once
// A small HTTP/1.1 client for the plain-HTTP services the agent reads: the Docker Engine API over
// its Unix socket, the kubelet, and the cloud metadata and public-address echo services. Every
// request opens its own connection. A plain request is bounded by one overall time-out (name
// resolution included) and a body cap; a stream request bounds only its connect and header phase,
// and its body is then read piece by piece for as long as the server keeps the connection.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace nk::httpclient {

// Where requests go: a Unix socket when UnixPath is set, else TCP to the host and port of each
// request's URL.
struct Endpoint {
  std::string UnixPath;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int StatusCode = 0;
  std::string Body;
};

// "http://host[:port]/path?query" split into its host part as written (for the Host header), the
// host (without the brackets of an IPv6 address) and port ("80" when none is given), and the
// request target ("/" when the URL has no path). Other schemes are an error.
struct ParsedURL {
  std::string HostPort;
  std::string Host;
  std::string Port;
  std::string Target;
};
util::Result<ParsedURL> ParseURL(std::string_view url);

// The body of a stream request.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int StatusCode() const = 0;
  // Blocks until more of the body arrives and appends it to out. `end` becomes true when the body
  // is complete or the server closed the connection at a point where the body may end; an error
  // means the connection broke (for example in the middle of a chunk).
  virtual util::Error ReadSome(std::string& out, bool& end) = 0;
};

// The body cap of a client made with default settings.
inline constexpr size_t kDefaultMaxBody = 64 * 1024;

class Client {
 public:
  Client(Endpoint ep, util::Duration timeout, size_t max_body)
      : ep_(std::move(ep)), timeout_(timeout), max_body_(max_body) {}
  // Default settings: each request goes to its URL's host, bodies up to kDefaultMaxBody.
  explicit Client(util::Duration timeout) : Client({}, timeout, kDefaultMaxBody) {}

  const Endpoint& GetEndpoint() const { return ep_; }

  // GET of an http URL (the URL's host fills the Host header). Resolving the host, connecting,
  // sending and reading the whole answer must finish within the time-out; a body over the cap
  // fails the request.
  util::Result<Response> Get(std::string_view url, const Headers& headers = {}) const;

  // GET whose status line and headers must arrive within the time-out; the body has none.
  util::Result<std::unique_ptr<Stream>> GetStream(std::string_view url,
                                                  const Headers& headers = {}) const;

 private:
  Endpoint ep_;
  util::Duration timeout_;
  size_t max_body_;
};

// Percent-encodes a path segment or query value (everything but unreserved characters).
std::string EscapeURLComponent(std::string_view s);

}  // namespace nk::httpclient
