#include "common/imageref.h"

namespace nk::common {

ImageRef SplitImageReference(std::string_view ref) {
  if (auto at = ref.find('@'); at != std::string_view::npos) ref = ref.substr(0, at);
  size_t slash = ref.rfind('/');
  size_t colon = ref.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1)), true};
  }
  return {std::string(ref), "", false};
}

}  // namespace nk::common
