#pragma once
// Records of the kernel's socket-diagnostics interface (sock_diag over netlink) for TCP sockets,
// and a bounds-checked reader of its replies.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nk::host {

// Two bytes holding a 16-bit number in network order.
struct be16 {
  uint8_t b[2];
  void Marshal(uint16_t v) {
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
  }
  uint16_t Value() const { return static_cast<uint16_t>(b[0] << 8 | b[1]); }
};

// Four bytes holding an IPv4 address in network order.
struct be32 {
  uint8_t b[4];
  // Writes a dotted IPv4 text: "Invalid IP %s" unless it has four parts, "invalid IP %s" for a
  // part above 255, the parse error for a part that is not an unsigned decimal number.
  util::Error MarshalIPv4(std::string_view ip);
  bool operator==(const be32&) const = default;
};

struct InetDiagSockID {
  be16 IdiagSport;   // local port
  be16 IdiagDport;   // remote port
  be32 IdiagSrc[4];  // local address
  be32 IdiagDst[4];  // remote address
  uint32_t IdiagIF;
  uint32_t IdiagCookie[2];
};

struct InetDiagReqV2 {
  uint8_t SdiagFamily;
  uint8_t SdiagProtocol;
  uint8_t IdiagExt;
  uint8_t Pad;
  uint32_t IdiagStates;
  InetDiagSockID ID;
};

struct InetDiagMsg {
  uint8_t IdiagFamily;
  uint8_t IdiagState;
  uint8_t IdiagTimer;
  uint8_t IdiagRetrans;
  InetDiagSockID ID;
  uint32_t IdiagExpires;
  uint32_t IdiagRqueue;
  uint32_t IdiagWqueue;
  uint32_t IdiagUid;
  uint32_t IdiagInode;
};

static_assert(sizeof(InetDiagSockID) == 48);
static_assert(sizeof(InetDiagReqV2) == 56);
static_assert(sizeof(InetDiagMsg) == 72 && offsetof(InetDiagMsg, IdiagUid) == 64);

// Netlink message type of a socket-diagnostics request by family, and the dump request flags.
inline constexpr uint16_t kSockDiagByFamily = 20;
inline constexpr uint16_t kDumpRequestFlags = 0x301;
inline constexpr uint32_t kStateEstablished = 1u << 1;

// Reads one received datagram of a dump reply: every complete message must lie inside the bytes
// received and carry our sequence number and port ID. Socket records are appended to `out`; `done`
// is set by the closing done message. An error message with a non-zero code gives "Netlink error
// code %d: %s"; a record shorter than an InetDiagMsg, a truncated message or stray bytes are
// errors.
util::Error ParseDiagReply(std::span<const uint8_t> datagram, uint32_t seq, uint32_t portid,
                           std::vector<InetDiagMsg>& out, bool& done);

}  // namespace nk::host
