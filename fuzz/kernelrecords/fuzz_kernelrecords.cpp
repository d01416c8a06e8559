// Reads arbitrary bytes as one datagram from the kernel module: its first netlink message and, for
// a family message, the record of its command. Whatever is taken must lie inside the datagram
// and the message's stated length; a decoded certificate's bytes inside its record.
#include <linux/netlink.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "nodekeep/kernel/protocol.h"

namespace k = nk::nodekeep::kernel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> d(data, size);
  const k::Message m = k::ParseMessage(d, 0x1d);
  if (m.kind == k::Message::Malformed) {
    if (m.why.empty() || !m.payload.empty()) abort();
    return 0;
  }
  nlmsghdr h;
  std::memcpy(&h, data, sizeof h);
  if (h.nlmsg_len > size) abort();
  if (m.kind != k::Message::Family) return 0;
  const uint8_t* end = data + h.nlmsg_len;
  if (!m.payload.empty() &&
      (m.payload.data() < data + NLMSG_HDRLEN + 4 || m.payload.data() + m.payload.size() > end))
    abort();
  switch (m.cmd) {
    case k::CMD_NEW_LINK:
      if (auto r = k::DecodeTopoLink(m.payload); !r.err) {
        if (k::FieldText(r.value.dest_ip).value.size() >= k::kTextField) abort();
      }
      break;
    case k::CMD_LINK_ACTIVITY:
      if (auto r = k::DecodeLinkDetails(m.payload); !r.err) {
        if (k::FieldText(r.value.src_ip).value.size() >= k::kTextField) abort();
      }
      break;
    case k::CMD_CERTIFICATE:
      if (auto r = k::DecodeCertificate(m.payload); !r.err) {
        const auto& p = r.value.payload;
        if (p.size() > k::kCertPayload) abort();
        if (p.data() != m.payload.data() + 24) abort();
      }
      break;
  }
  return 0;
}
