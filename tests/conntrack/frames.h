#pragma once
// Builders of ctnetlink attributes and messages for parser tests, from the request builders'
// attribute encoder.

#include <linux/netlink.h>

#include <array>
#include <cstring>
#include <vector>

#include "conntrack/attrs.h"

namespace nk::conntrack::testframes {

inline AttrValue Raw(uint16_t type, std::vector<uint8_t> payload, bool netOrder = false) {
  return {type, std::move(payload), false, netOrder};
}
inline AttrValue Nest(uint16_t type, std::vector<AttrValue> inner) {
  return {type, EncodeAttrs(inner), true, false};
}
inline AttrValue Port(uint16_t type, uint16_t port) {
  return Raw(type, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}, true);
}
inline AttrValue U32(uint16_t type, uint32_t v) {
  return Raw(type, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}, true);
}
// A tuple attribute (1 original, 2 reply) of a TCP flow.
inline AttrValue Tuple(uint16_t type, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                       uint16_t sport, uint16_t dport, uint8_t proto = 6) {
  return Nest(
      type,
      {Nest(1, {Raw(1, {src.begin(), src.end()}, true), Raw(2, {dst.begin(), dst.end()}, true)}),
       Nest(2, {Raw(1, {proto}), Port(2, sport), Port(3, dport)})});
}
inline AttrValue ProtoInfo(uint8_t state) { return Nest(4, {Nest(1, {Raw(1, {state})})}); }
inline AttrValue Zone(uint16_t zone) { return Port(18, zone); }

// One netlink message: header, nfgenmsg (AF_INET) and the attributes.
inline std::vector<uint8_t> Message(uint16_t type, uint16_t flags, std::vector<AttrValue> attrs) {
  auto enc = EncodeAttrs(attrs);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + 4 + enc.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  std::vector<uint8_t> b(h.nlmsg_len);
  const uint8_t nfg[4] = {2, 0, 0, 0};
  memcpy(b.data(), &h, sizeof h);
  memcpy(b.data() + sizeof h, nfg, sizeof nfg);
  if (!enc.empty()) memcpy(b.data() + sizeof h + sizeof nfg, enc.data(), enc.size());
  return b;
}

}  // namespace nk::conntrack::testframes
