#pragma once
// Name lookups bounded in time.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "util/duration.h"
#include "util/error.h"

namespace nk::httpclient {

// The addresses of host and port. An address literal is taken as it is; a name is looked up on a
// thread of its own, so that a stalled name server cannot hold the caller past the deadline (the
// lookup then ends on its own and its result is dropped). `timeout` is only named in the error.
util::Result<boost::asio::ip::tcp::resolver::results_type> Resolve(
    const std::string& host, const std::string& port,
    std::chrono::steady_clock::time_point deadline, util::Duration timeout);

}  // namespace nk::httpclient
