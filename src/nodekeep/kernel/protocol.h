#pragma once
// What crosses the boundary to the kernel module: the generic-netlink family, its commands and
// attributes, the three fixed-layout records the module sends, the sequence counter and the
// request builders. Records are read only within the attribute that carries them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

struct nl_msg;

namespace nk::nodekeep::kernel {

inline constexpr const char* kFamilyName = "SORVEL";

enum Command : uint8_t {
  CMD_HELLO = 1,
  CMD_NEW_LINK = 2,
  CMD_LINK_ACTIVITY = 3,
  CMD_REMOVE_LINK = 4,
  CMD_REMOVE_LINK_ID = 5,
  CMD_MSG_COUNT = 6,
  CMD_CERTIFICATE = 7,
  CMD_OUTSTANDING = 8,
};

enum Attr : uint16_t {
  ATTR_HELLO = 1,
  ATTR_IP = 4,
  ATTR_PORT = 5,
  ATTR_LINK_ID = 11,
  ATTR_LINK_TYPE = 12,
  ATTR_SEQ = 13,
};

inline constexpr const char* kHelloText = "hello there!";
// The count acknowledgement's sequence number before any family message arrived.
inline constexpr uint32_t kNoSeq = 99;
// The sequence number of the first request after every connect of the receiving socket.
inline constexpr uint32_t kInitSeq = 33;
inline constexpr size_t kCertPayload = 4000;
inline constexpr size_t kTextField = 64;

// The records, in the host's byte order with every field at its natural alignment.
struct topo_link {
  uint64_t link_id;
  char dest_ip[kTextField];
  uint32_t dest_port;
  uint32_t net_ns, pid_ns, uts_ns, ipc_ns;
  uint32_t ltype;  // 1 CONNECT, 2 ACCEPT
  int32_t tgid, ppid;
};
static_assert(sizeof(topo_link) == 104);

struct link_details {
  uint32_t dir;  // 1: received by the socket ("in"), else sent ("out")
  uint64_t link_id;
  uint64_t socket_id;
  int64_t socket_ts;
  uint64_t cum_bytes_tx, cum_bytes_rx;
  uint32_t rid;
  int64_t timestamp;
  uint32_t l7_proto;
  char src_ip[kTextField];
  uint32_t src_port, dest_port;
  uint8_t payload[128];
};
static_assert(sizeof(link_details) == 272 && offsetof(link_details, payload) == 140);

struct x509_certificate {
  uint32_t sz;
  uint32_t tls_version_cipher_suite;
  uint64_t link_id;
  uint64_t socket_id;
  uint8_t payload[kCertPayload];
};
static_assert(sizeof(x509_certificate) == 4024);

// A certificate record as received: the fixed fields and its first `sz` payload bytes, which
// point into the received datagram.
struct CertificateView {
  uint32_t tls_version_cipher_suite = 0;
  uint64_t link_id = 0;
  uint64_t socket_id = 0;
  std::span<const uint8_t> payload;
};

// The text of a NUL-terminated text field; error when the field holds no NUL.
util::Result<std::string_view> FieldText(const char (&field)[kTextField]);

// Each decoder refuses a payload shorter than its record, a text field without its NUL, and a
// certificate whose sz exceeds its payload.
util::Result<topo_link> DecodeTopoLink(std::span<const uint8_t> payload);
util::Result<link_details> DecodeLinkDetails(std::span<const uint8_t> payload);
util::Result<CertificateView> DecodeCertificate(std::span<const uint8_t> payload);

// One received datagram, read as its first netlink message.
struct Message {
  enum Kind { Family, Ack, NetlinkError, Other, Malformed } kind = Malformed;
  uint16_t type = 0;
  uint32_t seq = 0;
  uint8_t cmd = 0;                   // Family
  std::span<const uint8_t> payload;  // Family: the value of the first attribute (may be empty)
  int32_t error = 0;                 // Ack / NetlinkError: the code
  uint32_t errSeq = 0;               // Ack / NetlinkError: the sequence of the answered request
  std::string why;                   // Malformed: what is wrong
};
// Reads the datagram's first message; nothing outside the datagram and the message's stated
// length is read.
Message ParseMessage(std::span<const uint8_t> datagram, int family);

// The process-wide sequence counter shared by every kernel-link socket.
void init_seq();
uint32_t NextSeq();

// Request builders: a new message of the family with the counter's value as sequence number, or
// nullptr after logging "Can't allocate nlmsg\n" / "Failed to put genlmsg header\n". The caller
// sends and frees it.
nl_msg* HelloRequest(int family);
nl_msg* MsgCountRequest(int family, uint32_t seq);
nl_msg* RemoveLinkRequest(int family, uint64_t id, const std::string& ip, uint32_t port,
                          uint32_t type);
nl_msg* RemoveLinkIDRequest(int family, uint64_t id);
nl_msg* OutstandingRequest(int family);

// The entry points through which the kernel-link client logs: "QVNET: " and the text, cut to the
// 160-byte buffer (159 characters).
inline constexpr size_t QLOG_SZ = 160;
void GoQlogError(std::string_view text);
void GoQlogInfo(std::string_view text);

}  // namespace nk::nodekeep::kernel
