#include <chrono>

#include "common/constants.h"
#include "nodekeep/links/links.h"
#include "util/tasks.h"

namespace nk::nodekeep::links {

void GCLinkMap(LinkMap& links, LinkCertMap& certs, util::Ticker& tick) {
  util::SetTaskState("sweeping address tuples");
  const auto registered = [&links](uint64_t id) { return links.Exists(id); };
  while (tick.C->recv().ok) {
    links.DeleteOldAddrTuple(kAddrTupleAge);
    certs.DeleteOld(std::chrono::seconds(common::kCertGatherAgeSec),
                    std::chrono::seconds(common::kOrphanTLSInfoAgeSec), registered);
  }
}

}  // namespace nk::nodekeep::links
