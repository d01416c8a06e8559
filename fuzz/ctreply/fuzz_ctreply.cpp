// Arbitrary bytes as the answer datagram of a conntrack lookup: each message that is not an error
// goes through the answer parser, as a lookup does. An accepted answer names both tuples with
// non-zero ports.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "conntrack/query.h"
#include "ipdetect/netlink.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    nk::log::Main().RemoveFilter("stdout");  // the parser logs every odd attribute
    return true;
  }();
  (void)quiet;
  auto [msgs, err] = nk::ipdetect::ParseNetlinkMessages(std::span(data, size));
  if (err) return 0;
  for (const auto& m : msgs) {
    if (m.Header.nlmsg_type == NLMSG_ERROR || m.Header.nlmsg_type == NLMSG_DONE) continue;
    auto [e, perr] = nk::conntrack::parseReply(m.Data);
    if (perr) continue;
    if (e.OrigSrcIP.empty() || e.ReplySrcIP.empty() || e.OrigSrcPort == 0 || e.ReplySrcPort == 0 ||
        e.OrigDstPort == 0 || e.ReplyDstPort == 0) {
      abort();
    }
  }
  return 0;
}
