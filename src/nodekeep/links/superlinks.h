#pragma once
// The superlink map: which superlink each folded host-process link belongs to. The new-link intake
// folds the short links of an application's workers into the link of its root process; activity
// and sniffed certificates of a folded link are redirected to its superlink, a resync leaves
// folded links out, and the garbage collection removes the mappings with the links.

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/readmostly.h"

namespace nk::nodekeep::links {

class LinkIDMap {
 public:
  // A superlink ID with its "%016x" text, kept beside the ID so that lookups need neither format
  // nor allocate.
  struct Super {
    uint64_t id = 0;
    std::array<char, 16> digits{};
    bool found = false;
    // The ID as "%016x"; empty when not found.
    std::string_view text() const {
      return found ? std::string_view(digits.data(), digits.size()) : std::string_view();
    }
  };

  // Maps the link to the superlink (which may be the link itself) and adds it to the superlink's
  // members.
  void Add(uint64_t link, uint64_t super);
  // The link's superlink; {0, "", false} for an unmapped link. Read lock only: runs for every
  // activity report.
  Super Val(uint64_t link) const;
  // Removes the link's own mapping; when the link is a superlink, also the mapping of every member
  // and the member set. A deleted member stays in its superlink's set until the superlink goes.
  void Del(uint64_t link);
  // The same for many links, one hold of the lock for all.
  void Del(std::span<const uint64_t> links);

 private:
  mutable util::ReadMostlyMutex mu_;
  boost::unordered_flat_map<uint64_t, Super> super_;  // guarded by mu_
  boost::unordered_flat_map<uint64_t, boost::unordered_flat_set<uint64_t>>
      members_;  // guarded by mu_
};

}  // namespace nk::nodekeep::links
