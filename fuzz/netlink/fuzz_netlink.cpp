// Splits arbitrary bytes as a route-netlink datagram. A split that succeeds must tile the datagram
// exactly: each message starts where the aligned end of the one before it lies, its header is the
// bytes found there, and its payload is the rest of its stated length, inside the datagram. A
// refused datagram yields no messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ipdetect/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> b(data, size);
  auto [msgs, err] = nk::ipdetect::ParseNetlinkMessages(b);
  if (err) {
    if (!msgs.empty() || err.What() != "netlink message truncated") abort();
    return 0;
  }
  size_t at = 0;
  for (const auto& m : msgs) {
    if (at >= size || size - at < sizeof(nlmsghdr)) abort();
    if (memcmp(&m.Header, data + at, sizeof(nlmsghdr)) != 0) abort();
    const size_t len = m.Header.nlmsg_len;
    if (len < sizeof(nlmsghdr) || len > size - at) abort();
    if (m.Data.data() != data + at + sizeof(nlmsghdr)) abort();
    if (m.Data.size() != len - sizeof(nlmsghdr)) abort();
    at += NLMSG_ALIGN(len);
  }
  // The last message may leave out its padding; nothing else may be left over.
  if (at < size || at - size >= NLMSG_ALIGNTO) abort();
  return 0;
}
