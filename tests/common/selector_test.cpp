#include "common/selector.h"

#include <gtest/gtest.h>

namespace nk::common {
namespace {

using Labels = std::map<std::string, std::string>;

TEST(SelectorMatchesOR, Patterns) {
  struct Case {
    Labels labels;
    Selector selector;
    bool want;
  };
  const Labels web{{"app", "web-1"}};
  const Case cases[] = {
      {web, {{"app", "web*"}}, true},
      {web, {{"app", "*-1"}}, true},
      {web, {{"app", "web"}}, false},
      {web, {{"app", "db | web-1"}}, true},
      {web, {{"app", "db|web-1|"}}, true},
      {web, {{"app", "web-1 "}}, true},
      {web, {{"app", "\u00a0web-1\u3000"}}, true},  // Unicode white space is trimmed too
      {web, {{"app", "WEB-1"}}, false},             // case-sensitive
      {web, {{"app", "!db"}}, true},
      {web, {{"app", "!web*"}}, false},
      {web, {{"app", "!db|web*"}}, false},
      {web, {{"app", " !web*"}}, false},  // "!" is only seen at the very start, untrimmed
      {web, {{"tier", "!db"}}, false},    // absent key never matches, even negated
      {web, {{"tier", "*"}}, false},
      {web, {{"app", "*"}}, true},
      {{{"app", ""}}, {{"app", "*"}}, true},
      {{{"app", ""}}, {{"app", ""}}, true},
      {web, {{"app", ""}}, false},
      {web, {{"app", "!"}}, true},
      {{{"app", ""}}, {{"app", "!"}}, false},
      {{{"app", "xab*"}}, {{"app", "*ab*"}}, true},  // a leading "*" wins: suffix test of "ab*"
      {{{"app", "abc"}}, {{"app", "*ab*"}}, false},
      {{{"tier", "frontend"}}, {{"tier", "front*|back*"}}, true},
      {{{"tier", "backoffice"}}, {{"tier", "front*|back*"}}, true},
      {{{"tier", "db"}}, {{"tier", "  db  "}}, true},
      // OR over keys: one passing key is enough, whatever the others do.
      {web, {{"app", "db"}, {"tier", "x"}, {"zone", "!web-1"}}, false},
      {{{"app", "web-1"}, {"tier", "front"}}, {{"app", "db"}, {"tier", "fr*"}}, true},
      {web, {}, false},
      {{}, {{"app", "!x"}}, false},
  };
  for (const auto& c : cases) {
    std::string desc;
    for (const auto& [k, v] : c.selector) desc += k + ": '" + v + "' ";
    EXPECT_EQ(SelectorMatchesOR(c.selector, c.labels), c.want) << desc;
  }
}

TEST(SelectorMatchesAND, EveryOneMustMatch) {
  const Labels labels{{"app", "web-1"}, {"tier", "front"}};
  EXPECT_FALSE(SelectorMatchesAND({}, labels));
  EXPECT_FALSE(SelectorMatchesAND({Selector{}}, labels));
  EXPECT_TRUE(SelectorMatchesAND({{{"app", "web*"}}}, labels));
  EXPECT_TRUE(SelectorMatchesAND({{{"app", "web*"}}, {{"tier", "front"}}}, labels));
  EXPECT_FALSE(SelectorMatchesAND({{{"app", "web*"}}, {{"tier", "back"}}}, labels));
  EXPECT_FALSE(SelectorMatchesAND({{{"app", "web*"}}, {}}, labels));
}

TEST(SelectorMatches, AbsentLabelMap) {
  const std::optional<Labels> none, some = Labels{{"app", "web-1"}};
  EXPECT_FALSE(SelectorMatchesOR({{"app", "!db"}}, none));
  EXPECT_FALSE(SelectorMatchesAND({{{"app", "*"}}}, none));
  EXPECT_TRUE(SelectorMatchesOR({{"app", "!db"}}, some));
  EXPECT_TRUE(SelectorMatchesAND({{{"app", "*"}}}, some));
}

}  // namespace
}  // namespace nk::common
