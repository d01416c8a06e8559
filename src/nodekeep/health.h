#pragma once
// The health-check listener: every HTTP request on it gets status 200 with an empty body.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "util/error.h"

namespace nk::nodekeep {

// What one client may take of the listener. Anyone who reaches the port is a client, so each
// bound holds whatever the client sends.
struct HealthLimits {
  // Connections served at once; a new one beyond them closes the oldest.
  size_t maxConnections = 256;
  // From the wait for a request to its last byte; a client that trickles bytes is closed then.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
};

// Opens a TCP listener on every address of the host at `port` (0 picks a free port) and serves
// HTTP on `io`, one coroutine per connection. Returns the bound port.
util::Result<uint16_t> startHealthChecker(boost::asio::io_context& io, int64_t port,
                                          const HealthLimits& limits = {});

// Runs `io` until it is stopped. An exception that a handler lets out is logged and the loop goes
// on, so that no connection can end an io_context thread or the process.
void RunIoContext(boost::asio::io_context& io);

// The completion handler of a listener's coroutines: logs "<who> failed: <what>" for an exception a
// coroutine let out; the other connections go on.
std::function<void(std::exception_ptr)> LogEscaped(std::string who);

}  // namespace nk::nodekeep
