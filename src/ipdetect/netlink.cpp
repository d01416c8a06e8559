#include "ipdetect/netlink.h"

#include <algorithm>
#include <cstring>

namespace nk::ipdetect {

util::Result<std::vector<NetlinkMessage>> ParseNetlinkMessages(std::span<const uint8_t> b) {
  util::Result<std::vector<NetlinkMessage>> r;
  while (!b.empty()) {
    NetlinkMessage m;
    if (b.size() < sizeof m.Header) return {{}, util::Error("netlink message truncated")};
    memcpy(&m.Header, b.data(), sizeof m.Header);  // the bytes need not be aligned
    size_t len = m.Header.nlmsg_len;
    if (len < sizeof m.Header || len > b.size())
      return {{}, util::Error("netlink message truncated")};
    m.Data = b.subspan(sizeof m.Header, len - sizeof m.Header);
    r.value.push_back(m);
    b = b.subspan(std::min<size_t>(NLMSG_ALIGN(len), b.size()));
  }
  return r;
}

}  // namespace nk::ipdetect
