#pragma once
// The health-check listener: every HTTP request on it gets status 200 with an empty body.

#include <boost/asio/io_context.hpp>
#include <cstdint>

#include "util/error.h"

namespace nk::nodekeep {

// Opens a TCP listener on every address of the host at `port` (0 picks a free port) and serves
// HTTP on `io`, one coroutine per connection. Returns the bound port.
util::Result<uint16_t> startHealthChecker(boost::asio::io_context& io, int64_t port);

}  // namespace nk::nodekeep
