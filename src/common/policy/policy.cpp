#include "common/policy/policy.h"

#include "common/jsonform.h"

namespace nk::common::policy {

util::Result<std::shared_ptr<const Object>> Decode(std::string_view text) {
  auto o = std::make_shared<Object>();
  if (auto err = UnmarshalJSON(text, *o)) return {nullptr, err};
  return {std::move(o), {}};
}

util::Result<std::string> Encode(const Object& o) { return MarshalJSON(o); }

}  // namespace nk::common::policy
