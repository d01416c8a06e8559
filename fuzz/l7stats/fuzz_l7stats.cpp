// Request classification and the socket statistics on packet windows from the input: the whole
// input is classified as HTTP and as MySQL, then read as a run of reports (a flag byte: request or
// response and protocol; two RID bytes; a 128-byte window) accounted on one socket. Nothing may
// crash, a classification with a resource has a type, and a socket never queues more than 30.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "log/log.h"
#include "nodekeep/l7stats/stats.h"

namespace {

using nk::nodekeep::l7stats::queryDescription;

void Check(const queryDescription& d) {
  if (d.queryType.empty() && !d.queryResource.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    nk::log::Main().RemoveFilter("stdout");
    return true;
  }();
  (void)quiet;
  static nk::util::VirtualClock clock;
  static nk::nodekeep::l7stats::Classifier classifier(false, clock);  // compiled once
  nk::nodekeep::l7stats::LinkStatsMap links(clock);
  nk::nodekeep::l7stats::SocketStatsMap sockets(classifier, clock);
  const std::span<const uint8_t> in(data, size);
  Check(classifier.parseL7(nk::common::HTTP, in));
  Check(classifier.parseL7(nk::common::MYSQL, in));

  nk::common::KernelLinkDetails d;
  d.LinkID = 1;
  d.SocketID = 1;
  d.SrcIP = "10.0.0.1";
  constexpr size_t kReport = 3 + 128;
  for (size_t off = 0; off + kReport <= size; off += kReport) {
    const uint8_t flags = data[off];
    d.Dir = flags & 1 ? "in" : "out";
    d.L7Proto = nk::common::L7ProtoType(flags >> 1 & 7);
    d.RID = uint32_t(data[off + 1] | data[off + 2] << 8) % 2048;
    d.Timestamp += 1000;
    d.CumBytesRX += flags;
    d.Payload.assign(data + off + 3, data + off + kReport);
    if (flags & 0x80) {
      sockets.AddResponse(&d, &links);
    } else {
      sockets.AddRequest(&d, &links);
    }
    if (sockets.QueuedForTest(1).size() > nk::nodekeep::l7stats::kMaxQueuedRequests) std::abort();
  }
  return 0;
}
