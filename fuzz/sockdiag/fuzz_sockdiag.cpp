// Reads arbitrary bytes as one datagram of a socket-diagnostics dump reply. The sequence number and
// port ID expected are those of the first message, so that captured replies are valid as they are.
// Whatever the reply, records already collected stay, every record added is the leading bytes of
// one message's payload in order, a datagram the splitter refuses is refused with its error, and
// the closing message is never reported beside an error.
#include <linux/netlink.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "host/sockdiag.h"
#include "ipdetect/netlink.h"

using nk::host::InetDiagMsg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> b(data, size);
  nlmsghdr first{};
  if (size >= sizeof first) memcpy(&first, data, sizeof first);

  InetDiagMsg earlier{};
  earlier.IdiagInode = 0xfeedface;
  std::vector<InetDiagMsg> out{earlier};
  bool done = false;
  const nk::util::Error err =
      nk::host::ParseDiagReply(b, first.nlmsg_seq, first.nlmsg_pid, out, done);
  if (memcmp(&out[0], &earlier, sizeof earlier) != 0) abort();
  if (err && done) abort();

  auto [msgs, split_err] = nk::ipdetect::ParseNetlinkMessages(b);
  if (split_err) {
    if (!err || err.What() != split_err.What() || out.size() != 1) abort();
    return 0;
  }
  size_t next = 1;
  for (const auto& m : msgs) {
    if (next == out.size()) break;
    if (m.Data.size() >= sizeof(InetDiagMsg) &&
        memcmp(&out[next], m.Data.data(), sizeof(InetDiagMsg)) == 0) {
      next++;
    }
  }
  if (next != out.size()) abort();
  return 0;
}
