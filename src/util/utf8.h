#pragma once
// UTF-8 decoding and white-space trimming with the rules of the controller's language: an invalid
// byte decodes as U+FFFD with width 1, and "white space" is the Unicode White_Space property.

#include <cstddef>
#include <string_view>

namespace nk::util::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  size_t size;  // bytes consumed; 0 only for empty input
};

// The first code point of s; kRuneError with size 1 for an invalid or truncated sequence.
Rune DecodeRune(std::string_view s);
// The last code point of s; kRuneError with size 1 when s does not end in a valid sequence.
Rune DecodeLastRune(std::string_view s);
// Unicode white space (tab, newline, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace nk::util::utf8
