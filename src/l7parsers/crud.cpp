#include <algorithm>
#include <array>
#include <cctype>

#include "l7parsers/l7.h"

namespace nk::l7parsers {

std::pair<common::CRUDType, util::Error> CRUD(std::string_view method) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTable{{
      {"GET", common::CRUD_READ},
      {"HEAD", common::CRUD_READ},
      {"OPTIONS", common::CRUD_READ},
      {"TRACE", common::CRUD_READ},
      {"POST", common::CRUD_UPDATE},
      {"PATCH", common::CRUD_UPDATE},
      {"CONNECT", common::CRUD_UPDATE},
      {"PUT", common::CRUD_CREATE},
      {"DELETE", common::CRUD_DELETE},
  }};
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const auto& [m, crud] : kTable) {
    if (m == upper) return {common::CRUDType(crud), {}};
  }
  return {"INVALID", util::Error("unknown method")};
}

}  // namespace nk::l7parsers
