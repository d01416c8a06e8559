#pragma once
// The kernel's connection-tracking table read two ways: one dump of every IPv4 TCP flow in every
// zone, and a subscription to its new/update/destroy events. Both turn each ctnetlink message into
// a Conn record.

#include <linux/netlink.h>

#include <array>
#include <boost/describe/class.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "util/chan.h"
#include "util/error.h"

namespace nk::conntrack {

// What an event message reported.
using NfConntrackMsg = int;
inline constexpr NfConntrackMsg NfConntrackUnknown = 0;
inline constexpr NfConntrackMsg NfConntrackNew = 1;
inline constexpr NfConntrackMsg NfConntrackUpdate = 2;
inline constexpr NfConntrackMsg NfConntrackDestroy = 4;

// An address as the kernel sent it: 4 bytes of IPv4, or nothing (an IPv6 tuple is not read).
struct IP {
  std::array<uint8_t, 4> b{};
  bool set = false;

  static IP V4(uint8_t a, uint8_t b1, uint8_t c, uint8_t d) { return {{a, b1, c, d}, true}; }
  bool IsV4() const { return set; }
  // Dotted decimal, "<nil>" when empty.
  std::string String() const;
  friend bool operator==(const IP&, const IP&) = default;
};

// One flow as read from one message. Src/Dst are the reply direction: Src answers the flow.
struct Conn {
  NfConntrackMsg MsgType = NfConntrackUnknown;
  int Proto = 0;  // of the reply tuple
  IP Src;
  uint16_t SrcPort = 0;
  IP Dst;
  uint16_t DstPort = 0;
  std::string TCPState;  // a name of tcpStateNames, empty when the message had none
  IP OrigSrc;
  uint16_t OrigSrcPort = 0;
  IP OrigDst;
  uint16_t OrigDstPort = 0;
  uint16_t Zone = 0;
  friend bool operator==(const Conn&, const Conn&) = default;
};
BOOST_DESCRIBE_STRUCT(Conn, (),
                      (MsgType, Proto, Src, SrcPort, Dst, DstPort, TCPState, OrigSrc, OrigSrcPort,
                       OrigDst, OrigDstPort, Zone))

// TCP conntrack state names by state byte.
extern const std::array<const char*, 12> tcpStateNames;

// Multicast groups of conntrack events: new, update, destroy.
inline constexpr unsigned kEventGroups = 7;
// The forced receive buffer of dump and event sockets.
inline constexpr int kEventRcvBuf = 4 * 1024 * 1024;
inline constexpr size_t kEventQueue = 10000;

// The attributes of one message (after its nfgenmsg) into a record. A malformed attribute list, a
// short address, port, protocol, zone or state, or an unknown state byte is an error.
util::Result<Conn> parsePayload(std::span<const uint8_t> b);

// One ctnetlink message: its subsystem is checked, its payload parsed and its kind set from the
// command and flags. Records of another protocol than TCP give no record and no error.
struct Parsed {
  Conn conn;
  bool tcp = false;
};
util::Result<Parsed> ParseMessage(const nlmsghdr& h, std::span<const uint8_t> data);

// Walks one received datagram: every record goes to `onConn` (whose error stops the walk). Returns
// true when the datagram ended a dump (a done message); an error message, a non-ctnetlink message,
// a parse failure or a malformed datagram is an error.
using ConnFn = std::function<util::Error(Conn&&)>;
util::Result<bool> ParseDatagram(std::span<const uint8_t> d, const ConnFn& onConn);

// The 20-byte dump request.
std::vector<uint8_t> DumpRequest();

// Every IPv4 TCP flow of every zone, in the kernel's order. A dump that does not reach its end (an
// error message, a lost datagram, a parse failure, a receive error) is an error and no list.
util::Result<std::vector<Conn>> Dump();

struct FollowOptions {
  int rcvbuf = kEventRcvBuf;
  size_t queue = kEventQueue;
};

struct Subscription {
  util::ChanPtr<Conn> events;         // records the filter accepted
  util::ChanPtr<util::Error> errors;  // one error when the subscription ends (capacity 1)
  std::function<void()> stop;         // ends the subscription and closes its socket; idempotent
};

// Subscribes to new, update and destroy events; records for which `filter` answers true are
// queued. The reading task waits while the queue is full; the kernel then drops events and the
// next receive fails with ENOBUFS, which ends the subscription with that error.
util::Result<Subscription> FollowWithErr(std::function<bool(const Conn&)> filter,
                                         FollowOptions o = {});

}  // namespace nk::conntrack
