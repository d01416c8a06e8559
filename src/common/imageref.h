#pragma once
// The one split of an image reference into repository and tag, used for container records and for
// the repo:tag patterns of roles alike: a digest ("@...") is dropped, and the tag is what follows
// the last ":" after the last "/" ("reg:5000/app" has no tag).

#include <string>
#include <string_view>

namespace nk::common {

struct ImageRef {
  std::string repo;
  std::string tag;
  bool hasTag = false;
};
ImageRef SplitImageReference(std::string_view ref);

}  // namespace nk::common
