#include "common/selector.h"

#include <string_view>

#include "util/utf8.h"

namespace nk::common {

namespace {

bool AlternativeMatches(std::string_view alt, std::string_view value) {
  if (alt.starts_with('*')) return value.ends_with(alt.substr(1));
  if (alt.ends_with('*')) return value.starts_with(alt.substr(0, alt.size() - 1));
  return value == alt;
}

bool PatternMatches(std::string_view pattern, std::string_view value) {
  for (;;) {
    size_t bar = pattern.find('|');
    if (AlternativeMatches(util::utf8::TrimSpace(pattern.substr(0, bar)), value)) return true;
    if (bar == std::string_view::npos) return false;
    pattern.remove_prefix(bar + 1);
  }
}

}  // namespace

bool SelectorMatchesOR(const Selector& selector, const std::map<std::string, std::string>& labels) {
  for (const auto& [key, raw] : selector) {
    auto label = labels.find(key);
    if (label == labels.end()) continue;
    std::string_view pattern = raw;
    bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    if (PatternMatches(pattern, label->second) != negated) return true;
  }
  return false;
}

bool SelectorMatchesAND(const SelectorList& selectors,
                        const std::map<std::string, std::string>& labels) {
  if (selectors.empty()) return false;
  for (const auto& s : selectors) {
    if (!SelectorMatchesOR(s, labels)) return false;
  }
  return true;
}

}  // namespace nk::common
