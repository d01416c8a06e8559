#pragma once
// The link tables of the topology: the link registry with its address tuples, waiters,
// resolution queue, recycle bin and proxy-derived links (LinkMap), the superlink map (LinkIDMap)
// and the sniffed TLS details per link (LinkCertMap), with the sweep task that ages them.

#include "nodekeep/links/certmap.h"
#include "nodekeep/links/linkmap.h"
#include "nodekeep/links/superlinks.h"
#include "util/clock.h"

namespace nk::nodekeep::links {

// Task: the address-tuple sweep, every kAddrTupleSweep for the life of the process whatever the
// configuration. Each tick forgets the address tuples and closes the link-ID waiters older than
// kAddrTupleAge, and drops the sniffed-certificate entries that aged out. Returns when the
// ticker's channel is closed.
void GCLinkMap(LinkMap& links, LinkCertMap& certs, util::Ticker& tick);

}  // namespace nk::nodekeep::links
