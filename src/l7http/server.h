#pragma once

// The per-connection HTTP server of the proxy's server side. Each entry point serves the HTTP/1.1
// requests of one connection the proxy has already accepted (and, for TLS clients, decrypted),
// one at a time, until the connection ends:
//   HandlePolicy          every request authorised, logged in, reported, relayed to the backend;
//   HandlePolicyWithError every request answered 503 with the Service Unavailable page, the
//                         connection closed 10 s after the first;
//   HttpPathServer        the health-check paths relayed to the backend, anything else 401.
// Requests are read with Beast's parser under fixed bounds: 1 MiB of request line and headers,
// read within 60 s once the first byte is in; a request that carries both Content-Length and
// Transfer-Encoding, or Content-Length twice, is refused and the connection ended. Bodies are
// streamed in both directions, never held whole.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "l7http/facts.h"
#include "l7http/loginhook.h"
#include "l7http/stats.h"
#include "l7parsers/l7.h"
#include "l7parsers/seams.h"
#include "stream/stream.h"
#include "util/error.h"

namespace nk::l7http {

struct Options {
  // The backend connection leaves from the client's own address: no X-Forwarded-For.
  bool address_transparency = false;
  // How long a kept-alive connection may wait for its next request ("inactivity_timeout").
  std::chrono::milliseconds inactivity_timeout = std::chrono::seconds(3600);
  // Report and count authorised requests too ("request_level_events").
  bool request_level_events = false;
  // How long the request line and headers may take once their first byte has come.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
  // How long a websocket relay waits for its second direction after the first ended.
  std::chrono::milliseconds websocket_second_done = std::chrono::seconds(1800);
  // How long the 503 page's connection stays open after the first page.
  std::chrono::milliseconds unavailable_close = std::chrono::seconds(10);
};

// Serves the connection's requests with per-request authorisation (see the file comment) over the
// one backend connection. Returns when the connection has ended; both connections stay the
// caller's to close.
boost::asio::awaitable<void> HandlePolicy(stream::Stream& client, const ConnFacts& facts,
                                          PolicyView& policy, stream::Stream& backend,
                                          l7parsers::AuthHandler& auth, LoginHook& login,
                                          L7HttpStatsMap& stats, const Options& opts);

// Answers every request 503 with the Service Unavailable page and closes the client connection
// `unavailable_close` after the first page. Returns when the connection has ended.
boost::asio::awaitable<void> HandlePolicyWithError(stream::Stream& client, const ConnFacts& facts,
                                                   const Options& opts);

// The health-check probe server: a request for one of `paths` whose User-Agent contains
// `user_agent` (any letter case; empty accepts any) is relayed to the backend the dialler opens
// on first need; any other request gets 401, is reported, and ends the serving unless the handler
// is permissive.
class HttpPathServer final : public l7parsers::PathServer {
 public:
  explicit HttpPathServer(Options opts = {}) : opts_(opts) {}
  boost::asio::awaitable<Result> HandlePaths(l7parsers::QVNConn& conn,
                                             std::vector<std::string> paths, std::string user_agent,
                                             l7parsers::Dialer& dialer,
                                             l7parsers::AuthHandler& handler,
                                             std::string log_prefix) override;
  // The same over any stream.
  boost::asio::awaitable<Result> Serve(stream::Stream& conn, std::vector<std::string> paths,
                                       std::string user_agent,
                                       l7parsers::Dialer& dialer, l7parsers::AuthHandler& handler,
                                       std::string log_prefix);

 private:
  Options opts_;
};

}  // namespace nk::l7http
