#include "host/sockdiag.h"

#include <linux/netlink.h>

#include <charconv>
#include <cstring>
#include <string>

#include "ipdetect/netlink.h"
#include "util/gofmt.h"

namespace nk::host {

util::Error be32::MarshalIPv4(std::string_view ip) {
  std::string_view parts[4];
  size_t n = 0;
  for (size_t start = 0;;) {
    size_t dot = ip.find('.', start);
    if (n == 4) return util::Error(util::gofmt("Invalid IP %s", ip));
    parts[n++] = ip.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 4) return util::Error(util::gofmt("Invalid IP %s", ip));
  uint8_t v[4];
  for (size_t i = 0; i < 4; i++) {
    uint64_t x = 0;
    auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), x);
    if (ec == std::errc::result_out_of_range) {
      return util::Error(
          util::gofmt("strconv.ParseUint: parsing %q: value out of range", parts[i]));
    }
    if (parts[i].empty() || ec != std::errc() || end != parts[i].data() + parts[i].size()) {
      return util::Error(util::gofmt("strconv.ParseUint: parsing %q: invalid syntax", parts[i]));
    }
    if (x > 255) return util::Error(util::gofmt("invalid IP %s", ip));
    v[i] = static_cast<uint8_t>(x);
  }
  memcpy(b, v, 4);
  return {};
}

util::Error ParseDiagReply(std::span<const uint8_t> datagram, uint32_t seq, uint32_t portid,
                           std::vector<InetDiagMsg>& out, bool& done) {
  auto [msgs, err] = ipdetect::ParseNetlinkMessages(datagram);
  if (err) return err;
  for (const auto& m : msgs) {
    if (m.Header.nlmsg_seq != seq || m.Header.nlmsg_pid != portid) {
      return util::Error("netlink reply to another request");
    }
    switch (m.Header.nlmsg_type) {
      case NLMSG_DONE:
        done = true;
        return {};
      case NLMSG_NOOP:
        break;
      case NLMSG_ERROR: {
        int32_t code = 0;
        if (m.Data.size() < sizeof code) return util::Error("netlink error message truncated");
        memcpy(&code, m.Data.data(), sizeof code);
        if (code != 0) {
          // Negated without overflow: the most negative code stays as it is, an unknown error.
          const int errnum = static_cast<int>(0u - static_cast<uint32_t>(code));
          return util::Error(util::gofmt("Netlink error code %d: %s", code, strerror(errnum)));
        }
        break;  // an acknowledgement
      }
      default: {
        InetDiagMsg r;
        if (m.Data.size() < sizeof r) {
          return util::Error(
              util::gofmt("socket record of %d bytes, want %d", m.Data.size(), sizeof r));
        }
        memcpy(&r, m.Data.data(), sizeof r);
        out.push_back(r);
      }
    }
  }
  return {};
}

}  // namespace nk::host
