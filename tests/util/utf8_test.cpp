#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace nk::util::utf8 {
namespace {

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string("\0x", 2), 0, 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD
      // Invalid: each gives U+FFFD and consumes one byte.
      {"\x80", kRuneError, 1},
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xE0\x80\x80", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},  // truncated
      {"\xE2\x28\xA1", kRuneError, 1},
      {"\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.rune) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodeLastRune) {
  EXPECT_EQ(DecodeLastRune("").size, 0u);
  EXPECT_EQ(DecodeLastRune("ab").value, char32_t{'b'});
  Rune euro = DecodeLastRune("a\xE2\x82\xAC");
  EXPECT_EQ(euro.value, char32_t{0x20AC});
  EXPECT_EQ(euro.size, 3u);
  for (std::string bad : {"a\x82\xAC", "\xE2\x82", "\x80\x80\x80\x80\x80", "\xC3\xA9\xA9"}) {
    Rune r = DecodeLastRune(bad);
    EXPECT_EQ(r.value, kRuneError) << ::testing::PrintToString(bad);
    EXPECT_EQ(r.size, 1u) << ::testing::PrintToString(bad);
  }
}

TEST(Utf8, TrimSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u0085x\u2000\u200a\u3000", "x"},
      {"\u1680\u2028\u2029\u202f\u205fx", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xff x \xff", "\xff x \xff"},      // invalid bytes stop the trim
      {" \xE2\x80", "\xE2\x80"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << ::testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace nk::util::utf8
