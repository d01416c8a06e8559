#pragma once
// Socket-to-process lookup: which local processes hold the TCP socket of a connection.

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/chan.h"
#include "util/error.h"

namespace nk::host {

// Text of the error a lookup ends with when its quit queue fires.
inline constexpr std::string_view kQuitErrorText = "Received quit indicator";

// What FindMatch found. `quit` tells a cancelled lookup (err is then "Received quit indicator")
// from a failed one.
struct Matches {
  std::vector<int32_t> pids;
  util::Error err;
  bool quit = false;
};

// Finds the processes that hold the established TCP socket of the connection from `source` to
// `destination` (each "address:port", IPv4; source is this host's end), in the kernel's reply
// order, IPv4 sockets before IPv6 ones. Only sockets whose local and remote addresses and ports
// all equal the connection's are taken: another connection that merely shares the two ports is
// never named. No matching socket gives an empty list; a matching socket whose owner cannot be
// found gives "not found". The quit queue is tested, never waited on, before each query and
// before each /proc entry: a value or a closed queue ends the lookup.
Matches FindMatch(std::string_view source, std::string_view destination, util::Chan<bool>& quit);

}  // namespace nk::host
