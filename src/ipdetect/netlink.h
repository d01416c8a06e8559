#pragma once
// Splitting received netlink datagrams into messages, with every length checked against the bytes
// actually received.

#include <linux/netlink.h>

#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace nk::ipdetect {

// One netlink message: its header and its payload, a view into the received bytes.
struct NetlinkMessage {
  nlmsghdr Header;
  std::span<const uint8_t> Data;
};

// Splits a datagram into its messages. A header that does not fit, a length below the header size
// or beyond the bytes received is refused ("netlink message truncated"); nothing is read past it.
util::Result<std::vector<NetlinkMessage>> ParseNetlinkMessages(std::span<const uint8_t> b);

}  // namespace nk::ipdetect
