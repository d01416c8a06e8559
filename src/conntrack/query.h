#pragma once
// One-shot conntrack requests about one IPv4 TCP flow: look an entry up by its reply tuple
// (MatchReply) or delete it by its original tuple (Delete). Each call opens its own socket, sends
// one request, reads the answer and closes the socket; no zone is sent, so zone 0 is meant.

#include <linux/netlink.h>

#include <boost/describe/class.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "conntrack/attrs.h"
#include "util/error.h"

namespace nk::conntrack {

// What one lookup answer says about a flow.
struct Entry {
  bool Established = false;  // TCP state 3
  int Proto = 0;             // of the original tuple
  std::string OrigSrcIP;
  uint16_t OrigSrcPort = 0;
  std::string OrigDstIP;
  uint16_t OrigDstPort = 0;
  std::string ReplySrcIP;
  uint16_t ReplySrcPort = 0;
  std::string ReplyDstIP;
  uint16_t ReplyDstPort = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};
BOOST_DESCRIBE_STRUCT(Entry, (),
                      (Established, Proto, OrigSrcIP, OrigSrcPort, OrigDstIP, OrigDstPort,
                       ReplySrcIP, ReplySrcPort, ReplyDstIP, ReplyDstPort))

// The ctnetlink message types of the requests (subsystem 1, command get / delete).
inline constexpr uint16_t kMsgGet = 0x0101;
inline constexpr uint16_t kMsgDelete = 0x0102;

// Looks up the entry whose reply tuple goes from src to dst (each "ip:port"). An error when the
// kernel tracks no such flow (its ENOENT), when an address or port is malformed (a port above
// 65535 included) or when the socket fails; the list is then empty.
util::Result<std::vector<Entry>> MatchReply(const std::string& src, const std::string& dst);

// Deletes the entry whose original tuple goes from srcIP:srcPort to dstIP:dstPort. The kernel's
// refusal (ENOENT when no such flow exists) is the error.
util::Error Delete(const std::string& srcIP, int64_t srcPort, const std::string& dstIP,
                   int64_t dstPort);

// One lookup; the tuple goes into the reply tuple when `reply` is set, else the original.
util::Result<std::vector<Entry>> match(const std::string& src, const std::string& dst, bool reply);

// Attribute builders.
util::Result<AttrValue> MakeIPAttr(const std::string& ip, uint16_t attrType);
AttrValue MakeIPTupleAttr(const AttrValue& src, const AttrValue& dst);
AttrValue MakeProtoNumAttr(uint8_t proto);
AttrValue MakeSrcPortAttr(uint16_t port);
AttrValue MakeDstPortAttr(uint16_t port);
AttrValue MakeTupleProtoAttr(const AttrValue& proto, const AttrValue& srcPort,
                             const AttrValue& dstPort);

// The whole 72-byte request: netlink header (with seq and pid), nfgenmsg and the tuple attribute
// (original or reply) of one TCP flow.
util::Result<std::vector<uint8_t>> BuildTupleRequest(uint16_t msgType, bool reply,
                                                     const std::string& srcIP, uint16_t srcPort,
                                                     const std::string& dstIP, uint16_t dstPort,
                                                     uint32_t seq, uint32_t pid);

// Splits "host:port" as Go's net.SplitHostPort does and reads the port as a decimal number of at
// most 65535.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
util::Result<HostPort> SplitHostPort(const std::string& hostport);

// Answer parsers. parseReply takes the payload of one answer message (nfgenmsg and attributes).
util::Result<Entry> parseReply(std::span<const uint8_t> payload);
struct Tuple {
  std::string src, dst;
  uint16_t srcPort = 0, dstPort = 0;
  int proto = 0;
};
util::Result<Tuple> parseTuple(std::span<const uint8_t> b);
util::Error parseTupleIP(std::span<const uint8_t> b, Tuple& t);
util::Error parseTupleProto(std::span<const uint8_t> b, Tuple& t);
util::Result<bool> parseProtoInfo(std::span<const uint8_t> b);
util::Result<bool> parseProtoInfoTCP(std::span<const uint8_t> b);

// One received netlink message as the error lines print it.
struct Header {
  uint32_t Length = 0;
  uint16_t Type = 0;
  uint16_t Flags = 0;
  uint32_t Sequence = 0;
  uint32_t PID = 0;
};
BOOST_DESCRIBE_STRUCT(Header, (), (Length, Type, Flags, Sequence, PID))
struct Message {
  conntrack::Header Header;
  std::vector<uint8_t> Data;
};
BOOST_DESCRIBE_STRUCT(Message, (), (Header, Data))

}  // namespace nk::conntrack
