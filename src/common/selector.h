#pragma once
// Label selectors, as written in roles and registered services.
//
// A selector maps a label key to a pattern. A pattern is an optional leading "!" (negating the
// whole pattern) and alternatives separated by "|", each trimmed of white space: "*suffix" matches
// values ending in suffix (a lone "*" matches every value), "prefix*" values beginning with prefix,
// anything else only the equal value. Comparison is byte for byte and case-sensitive.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nk::common {

using Selector = std::map<std::string, std::string>;
using SelectorList = std::vector<Selector>;

// True when at least one key of the selector is present in the labels and passes its pattern.
// Keys the labels lack never pass, negated or not; an empty selector gives false.
bool SelectorMatchesOR(const Selector& selector, const std::map<std::string, std::string>& labels);

// False for an empty list; otherwise true when every selector matches by SelectorMatchesOR.
bool SelectorMatchesAND(const SelectorList& selectors,
                        const std::map<std::string, std::string>& labels);

// Records may carry no label map at all; that matches like an empty one.
inline bool SelectorMatchesOR(const Selector& selector,
                              const std::optional<std::map<std::string, std::string>>& labels) {
  return labels && SelectorMatchesOR(selector, *labels);
}
inline bool SelectorMatchesAND(const SelectorList& selectors,
                               const std::optional<std::map<std::string, std::string>>& labels) {
  return labels && SelectorMatchesAND(selectors, *labels);
}

}  // namespace nk::common
