#include "util/utf8.h"

#include <cstdint>

namespace nk::util::utf8 {

namespace {

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // Lead byte -> total length and the allowed range of the second byte (this excludes overlong
  // forms, surrogates and values above U+10FFFF).
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n || p[1] < lo || p[1] > hi) return {kRuneError, 1};
  char32_t r = b0 & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; i++) {
    if (!IsContinuation(p[i])) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, n};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t end = s.size();
  if (p[end - 1] < 0x80) return {p[end - 1], 1};
  // Step back to the lead byte, at most four bytes from the end.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && IsContinuation(p[start])) start--;
  Rune r = DecodeRune(s.substr(start));
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (!IsSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace nk::util::utf8
