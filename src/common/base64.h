#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nk::common {

// Base64 with "=" padding, in the standard ("+/") or the URL-safe ("-_") alphabet.
std::string Base64Encode(std::string_view data, bool url = false);
// Strict: the alphabet given, padding required; nullopt on anything else.
std::optional<std::string> Base64Decode(std::string_view text, bool url = false);

}  // namespace nk::common
