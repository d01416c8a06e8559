#pragma once
// The return set and the deletion of one of its entries by the zone-1 tracker's clean-up.

#include <string>

#include "ipset/ipset.h"
#include "util/error.h"

namespace nk::ct {

using ipset::kReturnSet;

// Deletes one entry of a set ("ipset del SET ENTRY", within the tool's 5 s deadline), logging the
// outcome; both must be non-empty ("nil arg").
util::Error ipsetDel(const ipset::IPSet& tool, const std::string& set, const std::string& entry);

}  // namespace nk::ct
