#include "util/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace nk::util::gofmt_detail {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";

// Decodes one UTF-8 sequence as Go does: an invalid, overlong, surrogate or truncated sequence
// gives (U+FFFD, 1).
char32_t DecodeRune(std::string_view s, size_t& width) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  width = 1;
  if (c < 0x80) return c;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    width = 2;
    return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      width = 3;
      return (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      width = 4;
      return (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
  }
  return kRuneError;
}

bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= 0x10FFFF); }

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      size_t w;
      DecodeRune(s.substr(i), w);
      i += w;
    }
  }
  return n;
}

// Bounds on widths, precisions and argument indexes, as Go's fmt has them.
bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

}  // namespace

// ---- Go's strconv quoting ----

namespace {

struct RuneRange {
  char32_t lo, hi;
};

// The code points that Go's strconv.IsPrint rejects (Unicode 13: controls, spaces other than
// U+0020, format characters, private use, unassigned). Checked against Go by the peer test.
constexpr RuneRange kNotPrint[] = {
    {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},    {0x0378, 0x0379},
    {0x0380, 0x0383},   {0x038b, 0x038b},   {0x038d, 0x038d},    {0x03a2, 0x03a2},
    {0x0530, 0x0530},   {0x0557, 0x0558},   {0x058b, 0x058c},    {0x0590, 0x0590},
    {0x05c8, 0x05cf},   {0x05eb, 0x05ee},   {0x05f5, 0x0605},    {0x061c, 0x061d},
    {0x06dd, 0x06dd},   {0x070e, 0x070f},   {0x074b, 0x074c},    {0x07b2, 0x07bf},
    {0x07fb, 0x07fc},   {0x082e, 0x082f},   {0x083f, 0x083f},    {0x085c, 0x085d},
    {0x085f, 0x085f},   {0x086b, 0x089f},   {0x08b5, 0x08b5},    {0x08c8, 0x08d2},
    {0x08e2, 0x08e2},   {0x0984, 0x0984},   {0x098d, 0x098e},    {0x0991, 0x0992},
    {0x09a9, 0x09a9},   {0x09b1, 0x09b1},   {0x09b3, 0x09b5},    {0x09ba, 0x09bb},
    {0x09c5, 0x09c6},   {0x09c9, 0x09ca},   {0x09cf, 0x09d6},    {0x09d8, 0x09db},
    {0x09de, 0x09de},   {0x09e4, 0x09e5},   {0x09ff, 0x0a00},    {0x0a04, 0x0a04},
    {0x0a0b, 0x0a0e},   {0x0a11, 0x0a12},   {0x0a29, 0x0a29},    {0x0a31, 0x0a31},
    {0x0a34, 0x0a34},   {0x0a37, 0x0a37},   {0x0a3a, 0x0a3b},    {0x0a3d, 0x0a3d},
    {0x0a43, 0x0a46},   {0x0a49, 0x0a4a},   {0x0a4e, 0x0a50},    {0x0a52, 0x0a58},
    {0x0a5d, 0x0a5d},   {0x0a5f, 0x0a65},   {0x0a77, 0x0a80},    {0x0a84, 0x0a84},
    {0x0a8e, 0x0a8e},   {0x0a92, 0x0a92},   {0x0aa9, 0x0aa9},    {0x0ab1, 0x0ab1},
    {0x0ab4, 0x0ab4},   {0x0aba, 0x0abb},   {0x0ac6, 0x0ac6},    {0x0aca, 0x0aca},
    {0x0ace, 0x0acf},   {0x0ad1, 0x0adf},   {0x0ae4, 0x0ae5},    {0x0af2, 0x0af8},
    {0x0b00, 0x0b00},   {0x0b04, 0x0b04},   {0x0b0d, 0x0b0e},    {0x0b11, 0x0b12},
    {0x0b29, 0x0b29},   {0x0b31, 0x0b31},   {0x0b34, 0x0b34},    {0x0b3a, 0x0b3b},
    {0x0b45, 0x0b46},   {0x0b49, 0x0b4a},   {0x0b4e, 0x0b54},    {0x0b58, 0x0b5b},
    {0x0b5e, 0x0b5e},   {0x0b64, 0x0b65},   {0x0b78, 0x0b81},    {0x0b84, 0x0b84},
    {0x0b8b, 0x0b8d},   {0x0b91, 0x0b91},   {0x0b96, 0x0b98},    {0x0b9b, 0x0b9b},
    {0x0b9d, 0x0b9d},   {0x0ba0, 0x0ba2},   {0x0ba5, 0x0ba7},    {0x0bab, 0x0bad},
    {0x0bba, 0x0bbd},   {0x0bc3, 0x0bc5},   {0x0bc9, 0x0bc9},    {0x0bce, 0x0bcf},
    {0x0bd1, 0x0bd6},   {0x0bd8, 0x0be5},   {0x0bfb, 0x0bff},    {0x0c0d, 0x0c0d},
    {0x0c11, 0x0c11},   {0x0c29, 0x0c29},   {0x0c3a, 0x0c3c},    {0x0c45, 0x0c45},
    {0x0c49, 0x0c49},   {0x0c4e, 0x0c54},   {0x0c57, 0x0c57},    {0x0c5b, 0x0c5f},
    {0x0c64, 0x0c65},   {0x0c70, 0x0c76},   {0x0c8d, 0x0c8d},    {0x0c91, 0x0c91},
    {0x0ca9, 0x0ca9},   {0x0cb4, 0x0cb4},   {0x0cba, 0x0cbb},    {0x0cc5, 0x0cc5},
    {0x0cc9, 0x0cc9},   {0x0cce, 0x0cd4},   {0x0cd7, 0x0cdd},    {0x0cdf, 0x0cdf},
    {0x0ce4, 0x0ce5},   {0x0cf0, 0x0cf0},   {0x0cf3, 0x0cff},    {0x0d0d, 0x0d0d},
    {0x0d11, 0x0d11},   {0x0d45, 0x0d45},   {0x0d49, 0x0d49},    {0x0d50, 0x0d53},
    {0x0d64, 0x0d65},   {0x0d80, 0x0d80},   {0x0d84, 0x0d84},    {0x0d97, 0x0d99},
    {0x0db2, 0x0db2},   {0x0dbc, 0x0dbc},   {0x0dbe, 0x0dbf},    {0x0dc7, 0x0dc9},
    {0x0dcb, 0x0dce},   {0x0dd5, 0x0dd5},   {0x0dd7, 0x0dd7},    {0x0de0, 0x0de5},
    {0x0df0, 0x0df1},   {0x0df5, 0x0e00},   {0x0e3b, 0x0e3e},    {0x0e5c, 0x0e80},
    {0x0e83, 0x0e83},   {0x0e85, 0x0e85},   {0x0e8b, 0x0e8b},    {0x0ea4, 0x0ea4},
    {0x0ea6, 0x0ea6},   {0x0ebe, 0x0ebf},   {0x0ec5, 0x0ec5},    {0x0ec7, 0x0ec7},
    {0x0ece, 0x0ecf},   {0x0eda, 0x0edb},   {0x0ee0, 0x0eff},    {0x0f48, 0x0f48},
    {0x0f6d, 0x0f70},   {0x0f98, 0x0f98},   {0x0fbd, 0x0fbd},    {0x0fcd, 0x0fcd},
    {0x0fdb, 0x0fff},   {0x10c6, 0x10c6},   {0x10c8, 0x10cc},    {0x10ce, 0x10cf},
    {0x1249, 0x1249},   {0x124e, 0x124f},   {0x1257, 0x1257},    {0x1259, 0x1259},
    {0x125e, 0x125f},   {0x1289, 0x1289},   {0x128e, 0x128f},    {0x12b1, 0x12b1},
    {0x12b6, 0x12b7},   {0x12bf, 0x12bf},   {0x12c1, 0x12c1},    {0x12c6, 0x12c7},
    {0x12d7, 0x12d7},   {0x1311, 0x1311},   {0x1316, 0x1317},    {0x135b, 0x135c},
    {0x137d, 0x137f},   {0x139a, 0x139f},   {0x13f6, 0x13f7},    {0x13fe, 0x13ff},
    {0x1680, 0x1680},   {0x169d, 0x169f},   {0x16f9, 0x16ff},    {0x170d, 0x170d},
    {0x1715, 0x171f},   {0x1737, 0x173f},   {0x1754, 0x175f},    {0x176d, 0x176d},
    {0x1771, 0x1771},   {0x1774, 0x177f},   {0x17de, 0x17df},    {0x17ea, 0x17ef},
    {0x17fa, 0x17ff},   {0x180e, 0x180f},   {0x181a, 0x181f},    {0x1879, 0x187f},
    {0x18ab, 0x18af},   {0x18f6, 0x18ff},   {0x191f, 0x191f},    {0x192c, 0x192f},
    {0x193c, 0x193f},   {0x1941, 0x1943},   {0x196e, 0x196f},    {0x1975, 0x197f},
    {0x19ac, 0x19af},   {0x19ca, 0x19cf},   {0x19db, 0x19dd},    {0x1a1c, 0x1a1d},
    {0x1a5f, 0x1a5f},   {0x1a7d, 0x1a7e},   {0x1a8a, 0x1a8f},    {0x1a9a, 0x1a9f},
    {0x1aae, 0x1aaf},   {0x1ac1, 0x1aff},   {0x1b4c, 0x1b4f},    {0x1b7d, 0x1b7f},
    {0x1bf4, 0x1bfb},   {0x1c38, 0x1c3a},   {0x1c4a, 0x1c4c},    {0x1c89, 0x1c8f},
    {0x1cbb, 0x1cbc},   {0x1cc8, 0x1ccf},   {0x1cfb, 0x1cff},    {0x1dfa, 0x1dfa},
    {0x1f16, 0x1f17},   {0x1f1e, 0x1f1f},   {0x1f46, 0x1f47},    {0x1f4e, 0x1f4f},
    {0x1f58, 0x1f58},   {0x1f5a, 0x1f5a},   {0x1f5c, 0x1f5c},    {0x1f5e, 0x1f5e},
    {0x1f7e, 0x1f7f},   {0x1fb5, 0x1fb5},   {0x1fc5, 0x1fc5},    {0x1fd4, 0x1fd5},
    {0x1fdc, 0x1fdc},   {0x1ff0, 0x1ff1},   {0x1ff5, 0x1ff5},    {0x1fff, 0x200f},
    {0x2028, 0x202f},   {0x205f, 0x206f},   {0x2072, 0x2073},    {0x208f, 0x208f},
    {0x209d, 0x209f},   {0x20c0, 0x20cf},   {0x20f1, 0x20ff},    {0x218c, 0x218f},
    {0x2427, 0x243f},   {0x244b, 0x245f},   {0x2b74, 0x2b75},    {0x2b96, 0x2b96},
    {0x2c2f, 0x2c2f},   {0x2c5f, 0x2c5f},   {0x2cf4, 0x2cf8},    {0x2d26, 0x2d26},
    {0x2d28, 0x2d2c},   {0x2d2e, 0x2d2f},   {0x2d68, 0x2d6e},    {0x2d71, 0x2d7e},
    {0x2d97, 0x2d9f},   {0x2da7, 0x2da7},   {0x2daf, 0x2daf},    {0x2db7, 0x2db7},
    {0x2dbf, 0x2dbf},   {0x2dc7, 0x2dc7},   {0x2dcf, 0x2dcf},    {0x2dd7, 0x2dd7},
    {0x2ddf, 0x2ddf},   {0x2e53, 0x2e7f},   {0x2e9a, 0x2e9a},    {0x2ef4, 0x2eff},
    {0x2fd6, 0x2fef},   {0x2ffc, 0x3000},   {0x3040, 0x3040},    {0x3097, 0x3098},
    {0x3100, 0x3104},   {0x3130, 0x3130},   {0x318f, 0x318f},    {0x31e4, 0x31ef},
    {0x321f, 0x321f},   {0x9ffd, 0x9fff},   {0xa48d, 0xa48f},    {0xa4c7, 0xa4cf},
    {0xa62c, 0xa63f},   {0xa6f8, 0xa6ff},   {0xa7c0, 0xa7c1},    {0xa7cb, 0xa7f4},
    {0xa82d, 0xa82f},   {0xa83a, 0xa83f},   {0xa878, 0xa87f},    {0xa8c6, 0xa8cd},
    {0xa8da, 0xa8df},   {0xa954, 0xa95e},   {0xa97d, 0xa97f},    {0xa9ce, 0xa9ce},
    {0xa9da, 0xa9dd},   {0xa9ff, 0xa9ff},   {0xaa37, 0xaa3f},    {0xaa4e, 0xaa4f},
    {0xaa5a, 0xaa5b},   {0xaac3, 0xaada},   {0xaaf7, 0xab00},    {0xab07, 0xab08},
    {0xab0f, 0xab10},   {0xab17, 0xab1f},   {0xab27, 0xab27},    {0xab2f, 0xab2f},
    {0xab6c, 0xab6f},   {0xabee, 0xabef},   {0xabfa, 0xabff},    {0xd7a4, 0xd7af},
    {0xd7c7, 0xd7ca},   {0xd7fc, 0xf8ff},   {0xfa6e, 0xfa6f},    {0xfada, 0xfaff},
    {0xfb07, 0xfb12},   {0xfb18, 0xfb1c},   {0xfb37, 0xfb37},    {0xfb3d, 0xfb3d},
    {0xfb3f, 0xfb3f},   {0xfb42, 0xfb42},   {0xfb45, 0xfb45},    {0xfbc2, 0xfbd2},
    {0xfd40, 0xfd4f},   {0xfd90, 0xfd91},   {0xfdc8, 0xfdef},    {0xfdfe, 0xfdff},
    {0xfe1a, 0xfe1f},   {0xfe53, 0xfe53},   {0xfe67, 0xfe67},    {0xfe6c, 0xfe6f},
    {0xfe75, 0xfe75},   {0xfefd, 0xff00},   {0xffbf, 0xffc1},    {0xffc8, 0xffc9},
    {0xffd0, 0xffd1},   {0xffd8, 0xffd9},   {0xffdd, 0xffdf},    {0xffe7, 0xffe7},
    {0xffef, 0xfffb},   {0xfffe, 0xffff},   {0x1000c, 0x1000c},  {0x10027, 0x10027},
    {0x1003b, 0x1003b}, {0x1003e, 0x1003e}, {0x1004e, 0x1004f},  {0x1005e, 0x1007f},
    {0x100fb, 0x100ff}, {0x10103, 0x10106}, {0x10134, 0x10136},  {0x1018f, 0x1018f},
    {0x1019d, 0x1019f}, {0x101a1, 0x101cf}, {0x101fe, 0x1027f},  {0x1029d, 0x1029f},
    {0x102d1, 0x102df}, {0x102fc, 0x102ff}, {0x10324, 0x1032c},  {0x1034b, 0x1034f},
    {0x1037b, 0x1037f}, {0x1039e, 0x1039e}, {0x103c4, 0x103c7},  {0x103d6, 0x103ff},
    {0x1049e, 0x1049f}, {0x104aa, 0x104af}, {0x104d4, 0x104d7},  {0x104fc, 0x104ff},
    {0x10528, 0x1052f}, {0x10564, 0x1056e}, {0x10570, 0x105ff},  {0x10737, 0x1073f},
    {0x10756, 0x1075f}, {0x10768, 0x107ff}, {0x10806, 0x10807},  {0x10809, 0x10809},
    {0x10836, 0x10836}, {0x10839, 0x1083b}, {0x1083d, 0x1083e},  {0x10856, 0x10856},
    {0x1089f, 0x108a6}, {0x108b0, 0x108df}, {0x108f3, 0x108f3},  {0x108f6, 0x108fa},
    {0x1091c, 0x1091e}, {0x1093a, 0x1093e}, {0x10940, 0x1097f},  {0x109b8, 0x109bb},
    {0x109d0, 0x109d1}, {0x10a04, 0x10a04}, {0x10a07, 0x10a0b},  {0x10a14, 0x10a14},
    {0x10a18, 0x10a18}, {0x10a36, 0x10a37}, {0x10a3b, 0x10a3e},  {0x10a49, 0x10a4f},
    {0x10a59, 0x10a5f}, {0x10aa0, 0x10abf}, {0x10ae7, 0x10aea},  {0x10af7, 0x10aff},
    {0x10b36, 0x10b38}, {0x10b56, 0x10b57}, {0x10b73, 0x10b77},  {0x10b92, 0x10b98},
    {0x10b9d, 0x10ba8}, {0x10bb0, 0x10bff}, {0x10c49, 0x10c7f},  {0x10cb3, 0x10cbf},
    {0x10cf3, 0x10cf9}, {0x10d28, 0x10d2f}, {0x10d3a, 0x10e5f},  {0x10e7f, 0x10e7f},
    {0x10eaa, 0x10eaa}, {0x10eae, 0x10eaf}, {0x10eb2, 0x10eff},  {0x10f28, 0x10f2f},
    {0x10f5a, 0x10faf}, {0x10fcc, 0x10fdf}, {0x10ff7, 0x10fff},  {0x1104e, 0x11051},
    {0x11070, 0x1107e}, {0x110bd, 0x110bd}, {0x110c2, 0x110cf},  {0x110e9, 0x110ef},
    {0x110fa, 0x110ff}, {0x11135, 0x11135}, {0x11148, 0x1114f},  {0x11177, 0x1117f},
    {0x111e0, 0x111e0}, {0x111f5, 0x111ff}, {0x11212, 0x11212},  {0x1123f, 0x1127f},
    {0x11287, 0x11287}, {0x11289, 0x11289}, {0x1128e, 0x1128e},  {0x1129e, 0x1129e},
    {0x112aa, 0x112af}, {0x112eb, 0x112ef}, {0x112fa, 0x112ff},  {0x11304, 0x11304},
    {0x1130d, 0x1130e}, {0x11311, 0x11312}, {0x11329, 0x11329},  {0x11331, 0x11331},
    {0x11334, 0x11334}, {0x1133a, 0x1133a}, {0x11345, 0x11346},  {0x11349, 0x1134a},
    {0x1134e, 0x1134f}, {0x11351, 0x11356}, {0x11358, 0x1135c},  {0x11364, 0x11365},
    {0x1136d, 0x1136f}, {0x11375, 0x113ff}, {0x1145c, 0x1145c},  {0x11462, 0x1147f},
    {0x114c8, 0x114cf}, {0x114da, 0x1157f}, {0x115b6, 0x115b7},  {0x115de, 0x115ff},
    {0x11645, 0x1164f}, {0x1165a, 0x1165f}, {0x1166d, 0x1167f},  {0x116b9, 0x116bf},
    {0x116ca, 0x116ff}, {0x1171b, 0x1171c}, {0x1172c, 0x1172f},  {0x11740, 0x117ff},
    {0x1183c, 0x1189f}, {0x118f3, 0x118fe}, {0x11907, 0x11908},  {0x1190a, 0x1190b},
    {0x11914, 0x11914}, {0x11917, 0x11917}, {0x11936, 0x11936},  {0x11939, 0x1193a},
    {0x11947, 0x1194f}, {0x1195a, 0x1199f}, {0x119a8, 0x119a9},  {0x119d8, 0x119d9},
    {0x119e5, 0x119ff}, {0x11a48, 0x11a4f}, {0x11aa3, 0x11abf},  {0x11af9, 0x11bff},
    {0x11c09, 0x11c09}, {0x11c37, 0x11c37}, {0x11c46, 0x11c4f},  {0x11c6d, 0x11c6f},
    {0x11c90, 0x11c91}, {0x11ca8, 0x11ca8}, {0x11cb7, 0x11cff},  {0x11d07, 0x11d07},
    {0x11d0a, 0x11d0a}, {0x11d37, 0x11d39}, {0x11d3b, 0x11d3b},  {0x11d3e, 0x11d3e},
    {0x11d48, 0x11d4f}, {0x11d5a, 0x11d5f}, {0x11d66, 0x11d66},  {0x11d69, 0x11d69},
    {0x11d8f, 0x11d8f}, {0x11d92, 0x11d92}, {0x11d99, 0x11d9f},  {0x11daa, 0x11edf},
    {0x11ef9, 0x11faf}, {0x11fb1, 0x11fbf}, {0x11ff2, 0x11ffe},  {0x1239a, 0x123ff},
    {0x1246f, 0x1246f}, {0x12475, 0x1247f}, {0x12544, 0x12fff},  {0x1342f, 0x143ff},
    {0x14647, 0x167ff}, {0x16a39, 0x16a3f}, {0x16a5f, 0x16a5f},  {0x16a6a, 0x16a6d},
    {0x16a70, 0x16acf}, {0x16aee, 0x16aef}, {0x16af6, 0x16aff},  {0x16b46, 0x16b4f},
    {0x16b5a, 0x16b5a}, {0x16b62, 0x16b62}, {0x16b78, 0x16b7c},  {0x16b90, 0x16e3f},
    {0x16e9b, 0x16eff}, {0x16f4b, 0x16f4e}, {0x16f88, 0x16f8e},  {0x16fa0, 0x16fdf},
    {0x16fe5, 0x16fef}, {0x16ff2, 0x16fff}, {0x187f8, 0x187ff},  {0x18cd6, 0x18cff},
    {0x18d09, 0x1afff}, {0x1b11f, 0x1b14f}, {0x1b153, 0x1b163},  {0x1b168, 0x1b16f},
    {0x1b2fc, 0x1bbff}, {0x1bc6b, 0x1bc6f}, {0x1bc7d, 0x1bc7f},  {0x1bc89, 0x1bc8f},
    {0x1bc9a, 0x1bc9b}, {0x1bca0, 0x1cfff}, {0x1d0f6, 0x1d0ff},  {0x1d127, 0x1d128},
    {0x1d173, 0x1d17a}, {0x1d1e9, 0x1d1ff}, {0x1d246, 0x1d2df},  {0x1d2f4, 0x1d2ff},
    {0x1d357, 0x1d35f}, {0x1d379, 0x1d3ff}, {0x1d455, 0x1d455},  {0x1d49d, 0x1d49d},
    {0x1d4a0, 0x1d4a1}, {0x1d4a3, 0x1d4a4}, {0x1d4a7, 0x1d4a8},  {0x1d4ad, 0x1d4ad},
    {0x1d4ba, 0x1d4ba}, {0x1d4bc, 0x1d4bc}, {0x1d4c4, 0x1d4c4},  {0x1d506, 0x1d506},
    {0x1d50b, 0x1d50c}, {0x1d515, 0x1d515}, {0x1d51d, 0x1d51d},  {0x1d53a, 0x1d53a},
    {0x1d53f, 0x1d53f}, {0x1d545, 0x1d545}, {0x1d547, 0x1d549},  {0x1d551, 0x1d551},
    {0x1d6a6, 0x1d6a7}, {0x1d7cc, 0x1d7cd}, {0x1da8c, 0x1da9a},  {0x1daa0, 0x1daa0},
    {0x1dab0, 0x1dfff}, {0x1e007, 0x1e007}, {0x1e019, 0x1e01a},  {0x1e022, 0x1e022},
    {0x1e025, 0x1e025}, {0x1e02b, 0x1e0ff}, {0x1e12d, 0x1e12f},  {0x1e13e, 0x1e13f},
    {0x1e14a, 0x1e14d}, {0x1e150, 0x1e2bf}, {0x1e2fa, 0x1e2fe},  {0x1e300, 0x1e7ff},
    {0x1e8c5, 0x1e8c6}, {0x1e8d7, 0x1e8ff}, {0x1e94c, 0x1e94f},  {0x1e95a, 0x1e95d},
    {0x1e960, 0x1ec70}, {0x1ecb5, 0x1ed00}, {0x1ed3e, 0x1edff},  {0x1ee04, 0x1ee04},
    {0x1ee20, 0x1ee20}, {0x1ee23, 0x1ee23}, {0x1ee25, 0x1ee26},  {0x1ee28, 0x1ee28},
    {0x1ee33, 0x1ee33}, {0x1ee38, 0x1ee38}, {0x1ee3a, 0x1ee3a},  {0x1ee3c, 0x1ee41},
    {0x1ee43, 0x1ee46}, {0x1ee48, 0x1ee48}, {0x1ee4a, 0x1ee4a},  {0x1ee4c, 0x1ee4c},
    {0x1ee50, 0x1ee50}, {0x1ee53, 0x1ee53}, {0x1ee55, 0x1ee56},  {0x1ee58, 0x1ee58},
    {0x1ee5a, 0x1ee5a}, {0x1ee5c, 0x1ee5c}, {0x1ee5e, 0x1ee5e},  {0x1ee60, 0x1ee60},
    {0x1ee63, 0x1ee63}, {0x1ee65, 0x1ee66}, {0x1ee6b, 0x1ee6b},  {0x1ee73, 0x1ee73},
    {0x1ee78, 0x1ee78}, {0x1ee7d, 0x1ee7d}, {0x1ee7f, 0x1ee7f},  {0x1ee8a, 0x1ee8a},
    {0x1ee9c, 0x1eea0}, {0x1eea4, 0x1eea4}, {0x1eeaa, 0x1eeaa},  {0x1eebc, 0x1eeef},
    {0x1eef2, 0x1efff}, {0x1f02c, 0x1f02f}, {0x1f094, 0x1f09f},  {0x1f0af, 0x1f0b0},
    {0x1f0c0, 0x1f0c0}, {0x1f0d0, 0x1f0d0}, {0x1f0f6, 0x1f0ff},  {0x1f1ae, 0x1f1e5},
    {0x1f203, 0x1f20f}, {0x1f23c, 0x1f23f}, {0x1f249, 0x1f24f},  {0x1f252, 0x1f25f},
    {0x1f266, 0x1f2ff}, {0x1f6d8, 0x1f6df}, {0x1f6ed, 0x1f6ef},  {0x1f6fd, 0x1f6ff},
    {0x1f774, 0x1f77f}, {0x1f7d9, 0x1f7df}, {0x1f7ec, 0x1f7ff},  {0x1f80c, 0x1f80f},
    {0x1f848, 0x1f84f}, {0x1f85a, 0x1f85f}, {0x1f888, 0x1f88f},  {0x1f8ae, 0x1f8af},
    {0x1f8b2, 0x1f8ff}, {0x1f979, 0x1f979}, {0x1f9cc, 0x1f9cc},  {0x1fa54, 0x1fa5f},
    {0x1fa6e, 0x1fa6f}, {0x1fa75, 0x1fa77}, {0x1fa7b, 0x1fa7f},  {0x1fa87, 0x1fa8f},
    {0x1faa9, 0x1faaf}, {0x1fab7, 0x1fabf}, {0x1fac3, 0x1facf},  {0x1fad7, 0x1faff},
    {0x1fb93, 0x1fb93}, {0x1fbcb, 0x1fbef}, {0x1fbfa, 0x1ffff},  {0x2a6de, 0x2a6ff},
    {0x2b735, 0x2b73f}, {0x2b81e, 0x2b81f}, {0x2cea2, 0x2ceaf},  {0x2ebe1, 0x2f7ff},
    {0x2fa1e, 0x2ffff}, {0x3134b, 0xe00ff}, {0xe01f0, 0x10ffff},
};

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrintRune(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLower[(r >> 4) & 15];
    out += kLower[r & 15];
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLower[(r >> s) & 15];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLower[(r >> s) & 15];
  }
}

// A byte that stands for itself inside a double-quoted Go string: printable ASCII but the quote
// and the backslash.
bool PlainQuoted(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// strconv.Quote (ascii_only: QuoteToASCII): bytes that are not UTF-8 become \xNN.
void AppendQuote(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of bytes that need no escaping is copied at once.
    size_t plain = i;
    while (plain < s.size() && PlainQuoted(static_cast<unsigned char>(s[plain]))) plain++;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s.substr(i), w);
    if (w == 1 && r == kRuneError) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLower[c >> 4];
      out += kLower[c & 15];
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += w;
  }
  out += '"';
}

void AppendQuoteRune(std::string& out, char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  out += '\'';
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s.substr(i), w);
    i += w;
    if (w > 1) {
      if (r == 0xFEFF) return false;  // an invisible byte order mark
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const RuneRange* end = std::end(kNotPrint);
  const RuneRange* it = std::upper_bound(std::begin(kNotPrint), end, r,
                                         [](char32_t v, const RuneRange& g) { return v < g.lo; });
  if (it == std::begin(kNotPrint)) return true;
  --it;
  return r > it->hi;
}

// ---- the verb state ----

void Printer::ClearFlags() {
  wid = prec = 0;
  wid_present = prec_present = minus = plus = sharp = space = zero = plus_v = sharp_v = false;
}

namespace {

void WritePadding(Printer& p, int n) {
  if (n <= 0) return;
  p.buf.append(static_cast<size_t>(n), p.zero ? '0' : ' ');
}

// Pads to the width, counting runes.
void Pad(Printer& p, std::string_view s) {
  if (!p.wid_present || p.wid == 0) {
    p.buf += s;
    return;
  }
  int width = p.wid - static_cast<int>(RuneCount(s));
  if (!p.minus) {
    WritePadding(p, width);
    p.buf += s;
  } else {
    p.buf += s;
    WritePadding(p, width);
  }
}

// Pads a text produced into scratch space at the end of the output buffer.
void PadTail(Printer& p, size_t start) {
  if (!p.wid_present || p.wid == 0) return;
  std::string_view text(p.buf.data() + start, p.buf.size() - start);
  int width = p.wid - static_cast<int>(RuneCount(text));
  if (width <= 0) return;
  if (p.minus) {
    WritePadding(p, width);
  } else {
    p.buf.insert(start, static_cast<size_t>(width), p.zero ? '0' : ' ');
  }
}

std::string_view Truncate(const Printer& p, std::string_view s) {
  if (p.prec_present) {
    int n = p.prec;
    for (size_t i = 0; i < s.size();) {
      if (--n < 0) return s.substr(0, i);
      size_t w = 1;
      if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s.substr(i), w);
      i += w;
    }
  }
  return s;
}

// fmt's %x / % x / %#x of a string or byte slice.
void HexBytes(Printer& p, const unsigned char* b, size_t n, const char* digits) {
  size_t length = n;
  if (p.prec_present && p.prec >= 0 && static_cast<size_t>(p.prec) < length) length = p.prec;
  if (length == 0) {
    if (p.wid_present) WritePadding(p, p.wid);
    return;
  }
  long width = 2 * static_cast<long>(length);
  if (p.space) {
    if (p.sharp) width *= 2;
    width += static_cast<long>(length) - 1;
  } else if (p.sharp) {
    width += 2;
  }
  if (p.wid_present && p.wid > width && !p.minus) WritePadding(p, p.wid - static_cast<int>(width));
  if (p.sharp) {
    p.buf += '0';
    p.buf += digits[16];
  }
  for (size_t i = 0; i < length; i++) {
    if (p.space && i > 0) {
      p.buf += ' ';
      if (p.sharp) {
        p.buf += '0';
        p.buf += digits[16];
      }
    }
    p.buf += digits[b[i] >> 4];
    p.buf += digits[b[i] & 15];
  }
  if (p.wid_present && p.wid > width && p.minus) WritePadding(p, p.wid - static_cast<int>(width));
}

void FmtQ(Printer& p, std::string_view s) {
  s = Truncate(p, s);
  if (p.sharp && CanBackquote(s)) {
    size_t start = p.buf.size();
    p.buf += '`';
    p.buf += s;
    p.buf += '`';
    PadTail(p, start);
    return;
  }
  size_t start = p.buf.size();
  AppendQuote(p.buf, s, p.plus);
  PadTail(p, start);
}

// Go's fmt.fmtInteger.
void FmtInteger(Printer& p, uint64_t u, int base, bool is_signed, char32_t verb,
                const char* digits) {
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (p.prec_present) {
    prec = p.prec;
    if (prec == 0 && u == 0) {
      // Precision 0 and value 0 print nothing but padding.
      bool old_zero = p.zero;
      p.zero = false;
      WritePadding(p, p.wid);
      p.zero = old_zero;
      return;
    }
  } else if (p.zero && p.wid_present) {
    prec = p.wid;
    if (negative || p.plus || p.space) prec--;  // room for the sign
  }
  char small[72];
  std::string large;
  char* buf = small;
  size_t size = sizeof small;
  if (prec + 4 > static_cast<int>(size)) {
    large.resize(static_cast<size_t>(prec) + 4);
    buf = large.data();
    size = large.size();
  }
  size_t i = size;
  switch (base) {
    case 10:
      while (u >= 10) {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 15];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  buf[--i] = digits[u];
  while (i > 4 && prec > static_cast<int>(size - i)) buf[--i] = '0';
  if (p.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (p.plus) {
    buf[--i] = '+';
  } else if (p.space) {
    buf[--i] = ' ';
  }
  bool old_zero = p.zero;
  p.zero = false;
  Pad(p, std::string_view(buf + i, size - i));
  p.zero = old_zero;
}

// ---- floats, formatted as Go's strconv.AppendFloat ----

// Decimal digits (no trailing zeros; none for zero) and the decimal point position.
struct Digits {
  char d[800];
  int nd = 0;
  int dp = 0;
};

// The shortest digits that read back as v (prec < 0), or v rounded to prec significant digits.
void ToDigits(double v, int size, int prec, Digits& out) {
  char tmp[800];
  std::to_chars_result r;
  if (prec < 0) {
    r = size == 32 ? std::to_chars(tmp, tmp + sizeof tmp, static_cast<float>(v),
                                   std::chars_format::scientific)
                   : std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  } else {
    // A double has at most 767 significant digits: more precision only adds zeros.
    r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific,
                      std::min(prec - 1, 780));
  }
  std::string_view s(tmp, static_cast<size_t>(r.ptr - tmp));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  out.nd = 0;
  for (size_t i = 0; i < e; i++) {
    if (s[i] != '.') out.d[out.nd++] = s[i];
  }
  while (out.nd > 0 && out.d[out.nd - 1] == '0') out.nd--;
  out.dp = out.nd == 0 ? 0 : exp + 1;
}

void AppendE(std::string& out, const Digits& d, int prec, char fmt) {
  out += d.nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; i++) out += '0';
  }
  out += fmt;
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  fmt::format_to(std::back_inserter(out), "{}", exp);
}

void AppendF(std::string& out, const Digits& d, int prec) {
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    out.append(d.d, static_cast<size_t>(m));
    for (; m < d.dp; m++) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      int j = d.dp + i - 1;
      out += (j >= 0 && j < d.nd) ? d.d[j] : '0';
    }
  }
}

// Hexadecimal mantissa and binary exponent of a non-negative finite v: 0x1.8p+00, as Go writes it
// (the leading digit 1 unless v is zero, at least two exponent digits).
void AppendHexFloat(std::string& out, double v, int size, int prec, char fmt) {
  int exp;
  uint64_t mant;
  int mantbits;
  if (size == 32) {
    uint32_t bits;
    float f = static_cast<float>(v);
    std::memcpy(&bits, &f, 4);
    mantbits = 23;
    exp = static_cast<int>((bits >> 23) & 0xFF);
    mant = bits & ((1u << 23) - 1);
    if (exp == 0) {
      exp++;
    } else {
      mant |= 1u << 23;
    }
    exp -= 127;
  } else {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    mantbits = 52;
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    mant = bits & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
      exp++;
    } else {
      mant |= uint64_t{1} << 52;
    }
    exp -= 1023;
  }
  if (mant == 0) exp = 0;
  // The leading 1 at bit 60.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    // Round half to even at prec hex digits.
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpper : kLower;
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  fmt::format_to(std::back_inserter(out), "{}", exp);
}

// strconv.AppendFloat(v, verb, prec, size), sign included.
void AppendFloat(std::string& out, double v, char32_t verb, int prec, int size) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  char tmp[400];
  switch (verb) {
    case 'e':
    case 'E':
    case 'f':
    case 'F': {
      bool e = verb == 'e' || verb == 'E';
      if (prec < 0) {
        Digits d;
        ToDigits(v, size, -1, d);
        if (e) {
          AppendE(out, d, d.nd - 1, static_cast<char>(verb));
        } else {
          AppendF(out, d, std::max(d.nd - d.dp, 0));
        }
        return;
      }
      auto r = std::to_chars(tmp, tmp + sizeof tmp, v,
                             e ? std::chars_format::scientific : std::chars_format::fixed, prec);
      if (r.ec != std::errc()) {
        // Longer than the scratch space (a huge %f): go through a large buffer.
        std::string big(1100 + static_cast<size_t>(prec), '\0');
        auto rb = std::to_chars(big.data(), big.data() + big.size(), v,
                                e ? std::chars_format::scientific : std::chars_format::fixed, prec);
        out.append(big.data(), rb.ptr);
        return;
      }
      if (verb == 'E') {
        for (char* c = tmp; c != r.ptr; c++) {
          if (*c == 'e') *c = 'E';
        }
      }
      out.append(tmp, r.ptr);
      return;
    }
    case 'b': {
      // mantissa "p" binary exponent
      int exp;
      uint64_t mant;
      if (size == 32) {
        uint32_t bits;
        float f = static_cast<float>(v);
        std::memcpy(&bits, &f, 4);
        exp = static_cast<int>((bits >> 23) & 0xFF);
        mant = bits & ((1u << 23) - 1);
        if (exp == 0) {
          exp++;
        } else {
          mant |= 1u << 23;
        }
        exp += -127 - 23;
      } else {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        exp = static_cast<int>((bits >> 52) & 0x7FF);
        mant = bits & ((uint64_t{1} << 52) - 1);
        if (exp == 0) {
          exp++;
        } else {
          mant |= uint64_t{1} << 52;
        }
        exp += -1023 - 52;
      }
      fmt::format_to(std::back_inserter(out), "{}p{}{}", mant, exp >= 0 ? "+" : "", exp);
      return;
    }
    case 'x':
    case 'X':
      AppendHexFloat(out, v, size, prec, static_cast<char>(verb));
      return;
    default: {  // 'g', 'G'
      bool shortest = prec < 0;
      Digits d;
      ToDigits(v, size, shortest ? -1 : (prec == 0 ? 1 : prec), d);
      if (shortest) {
        prec = d.nd;
      } else if (prec == 0) {
        prec = 1;
      }
      int eprec = prec;
      if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
      if (shortest) eprec = 6;  // %e for exponents below -4 or from 21 on
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > d.nd) prec = d.nd;
        AppendE(out, d, prec - 1, verb == 'G' ? 'E' : 'e');
        return;
      }
      if (prec > d.dp) prec = d.nd;
      AppendF(out, d, std::max(prec - d.dp, 0));
      return;
    }
  }
}

// Go's fmt.fmtFloat: sign, padding, and zero padding after the sign.
void FmtFloat(Printer& p, double v, int size, char32_t verb, int prec) {
  if (p.prec_present) prec = p.prec;
  std::string num;
  num += '+';
  AppendFloat(num, v, verb, prec, size);
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  if (p.space && num[0] == '+' && !p.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not padded with zeros; NaN has no sign unless asked for.
    bool old_zero = p.zero;
    p.zero = false;
    std::string_view s = num;
    if (num[1] == 'N' && !p.space && !p.plus) s.remove_prefix(1);
    Pad(p, s);
    p.zero = old_zero;
    return;
  }
  if (p.plus || num[0] != '+') {
    if (p.zero && p.wid_present && p.wid > static_cast<int>(num.size())) {
      p.buf += num[0];
      WritePadding(p, p.wid - static_cast<int>(num.size()));
      p.buf.append(num, 1);
      return;
    }
    Pad(p, num);
    return;
  }
  Pad(p, std::string_view(num).substr(1));
}

}  // namespace

void Printer::PadString(std::string_view s) { Pad(*this, s); }

void Printer::Hex0x(uint64_t v) {
  bool old_sharp = sharp;
  sharp = true;
  FmtInteger(*this, v, 16, false, 'v', kLower);
  sharp = old_sharp;
}

void Printer::BeginBadVerb(char32_t verb) {
  buf += "%!";
  AppendRune(buf, verb);
  buf += '(';
}

bool Printer::Integer(uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharp_v && !is_signed) {
        Hex0x(v);
      } else {
        FmtInteger(*this, v, 10, is_signed, verb, kLower);
      }
      return true;
    case 'd':
      FmtInteger(*this, v, 10, is_signed, verb, kLower);
      return true;
    case 'b':
      FmtInteger(*this, v, 2, is_signed, verb, kLower);
      return true;
    case 'o':
    case 'O':
      FmtInteger(*this, v, 8, is_signed, verb, kLower);
      return true;
    case 'x':
      FmtInteger(*this, v, 16, is_signed, verb, kLower);
      return true;
    case 'X':
      FmtInteger(*this, v, 16, is_signed, verb, kUpper);
      return true;
    case 'c': {
      char32_t r = v > 0x10FFFF ? kRuneError : static_cast<char32_t>(v);
      size_t start = buf.size();
      AppendRune(buf, r);
      PadTail(*this, start);
      return true;
    }
    case 'q': {
      char32_t r = v > 0x10FFFF ? kRuneError : static_cast<char32_t>(v);
      size_t start = buf.size();
      if (sharp && IsPrintRune(r)) {
        buf += '\'';
        AppendRune(buf, r);
        buf += '\'';
      } else {
        AppendQuoteRune(buf, r, plus);
      }
      PadTail(*this, start);
      return true;
    }
    case 'U': {
      // U+0078, and with '#' U+0078 'x' for a printable rune.
      size_t start = buf.size();
      int digits = prec_present && prec > 4 ? prec : 4;
      std::string hex;
      for (uint64_t u = v; u != 0; u >>= 4) hex.insert(hex.begin(), kUpper[u & 15]);
      buf += "U+";
      if (static_cast<int>(hex.size()) < digits) buf.append(digits - hex.size(), '0');
      buf += hex;
      if (sharp && v <= 0x10FFFF && IsPrintRune(static_cast<char32_t>(v))) {
        buf += " '";
        AppendRune(buf, static_cast<char32_t>(v));
        buf += '\'';
      }
      bool old_zero = zero;
      zero = false;
      PadTail(*this, start);
      zero = old_zero;
      return true;
    }
    default:
      return false;
  }
}

bool Printer::Float(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloat(*this, v, size, 'g', -1);
      return true;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloat(*this, v, size, verb, -1);
      return true;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      FmtFloat(*this, v, size, verb, 6);
      return true;
    default:
      return false;
  }
}

bool Printer::Bool(bool v, char32_t verb) {
  if (verb != 't' && verb != 'v') return false;
  Pad(*this, v ? "true" : "false");
  return true;
}

bool Printer::String(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharp_v) {
        FmtQ(*this, s);
      } else {
        Pad(*this, Truncate(*this, s));
      }
      return true;
    case 's':
      Pad(*this, Truncate(*this, s));
      return true;
    case 'x':
    case 'X':
      HexBytes(*this, reinterpret_cast<const unsigned char*>(s.data()), s.size(),
               verb == 'x' ? kLower : kUpper);
      return true;
    case 'q':
      FmtQ(*this, s);
      return true;
    default:
      return false;
  }
}

bool Printer::Bytes(const unsigned char* p, size_t n, char32_t verb) {
  std::string_view s(reinterpret_cast<const char*>(p), n);
  switch (verb) {
    case 's':
      Pad(*this, Truncate(*this, s));
      return true;
    case 'x':
    case 'X':
      HexBytes(*this, p, n, verb == 'x' ? kLower : kUpper);
      return true;
    case 'q':
      FmtQ(*this, s);
      return true;
    default:
      return false;
  }
}

bool Printer::Pointer(const void* ptr, char32_t verb) {
  auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
  switch (verb) {
    case 'v':
      if (u == 0) {
        Pad(*this, "<nil>");
      } else {
        bool old_sharp = sharp;
        sharp = !sharp;
        FmtInteger(*this, u, 16, false, 'v', kLower);
        sharp = old_sharp;
      }
      return true;
    case 'p': {
      bool old_sharp = sharp;
      sharp = !sharp;
      FmtInteger(*this, u, 16, false, 'v', kLower);
      sharp = old_sharp;
      return true;
    }
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      return Integer(u, false, verb);
    default:
      return false;
  }
}

// ---- the format loop (Go's doPrintf) ----

namespace {

// Digits at s[i..]: the number, whether there was one, and the next index (end of the format
// when the number is absurdly large).
int ParseNum(std::string_view s, size_t& i, bool& isnum) {
  int num = 0;
  isnum = false;
  size_t j = i;
  for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
    if (TooLarge(num)) {
      isnum = false;
      i = s.size();
      return 0;
    }
    num = num * 10 + (s[j] - '0');
    isnum = true;
  }
  i = j;
  return num;
}

struct State {
  const Arg* args;
  size_t nargs;
  size_t arg_num = 0;
  bool reordered = false;
  bool good_arg_num = true;
};

// An explicit argument index "[n]" at format[i]; found is true when one was there and valid.
bool ArgNumber(State& st, std::string_view format, size_t& i) {
  if (i >= format.size() || format[i] != '[') return false;
  st.reordered = true;
  std::string_view rest = format.substr(i);
  // At least three bytes: [n].
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); j++) {
      if (rest[j] == ']') {
        size_t k = 1;
        bool ok;
        int width = ParseNum(rest.substr(0, j), k, ok);
        if (!ok || k != j) {
          st.good_arg_num = false;
          i += j + 1;
          return false;
        }
        int index = width - 1;
        i += j + 1;
        if (index >= 0 && static_cast<size_t>(index) < st.nargs) {
          st.arg_num = static_cast<size_t>(index);
          return true;
        }
        st.good_arg_num = false;
        return true;
      }
    }
  }
  st.good_arg_num = false;
  i += 1;
  return false;
}

// An int argument used by '*'.
bool IntFromArg(State& st, int& num) {
  num = 0;
  bool ok = false;
  if (st.arg_num < st.nargs) {
    const Arg& a = st.args[st.arg_num];
    if (a.is_int) {
      num = static_cast<int>(a.int_value);
      ok = true;
    }
    st.arg_num++;
  }
  return ok;
}

}  // namespace

void Format(std::string& out, std::string_view format, const Arg* args, size_t nargs) {
  Printer p(out);
  State st{args, nargs};
  const size_t end = format.size();
  for (size_t i = 0; i < end;) {
    st.good_arg_num = true;
    size_t lasti = i;
    i = std::min(format.find('%', i), end);
    if (i > lasti) out.append(format.data() + lasti, i - lasti);
    if (i >= end) break;
    i++;  // the '%'
    p.ClearFlags();
    // A string under a bare %s or %v is copied as it is, an integer under a bare %d or %v
    // written in decimal.
    if (i < end && st.arg_num < nargs) {
      const Arg& a = args[st.arg_num];
      const char c = format[i];
      if (a.is_text && (c == 's' || c == 'v')) {
        out += a.string != nullptr ? std::string_view(*a.string) : a.text;
        st.arg_num++;
        i++;
        continue;
      }
      if (a.integer != Arg::Integer::kNone && (c == 'd' || c == 'v')) {
        if (a.integer == Arg::Integer::kSigned) {
          const fmt::format_int n(static_cast<int64_t>(a.bits));
          out.append(n.data(), n.size());
        } else {
          const fmt::format_int n(a.bits);
          out.append(n.data(), n.size());
        }
        st.arg_num++;
        i++;
        continue;
      }
    }
    bool done = false;
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        p.sharp = true;
      } else if (c == '0') {
        p.zero = !p.minus;  // only pad with zeros on the left
      } else if (c == '+') {
        p.plus = true;
      } else if (c == '-') {
        p.minus = true;
        p.zero = false;
      } else if (c == ' ') {
        p.space = true;
      } else {
        // Fast path: a lower-case verb without width or precision.
        if (c >= 'a' && c <= 'z' && st.arg_num < nargs) {
          if (c == 'v') {
            p.sharp_v = p.sharp;
            p.sharp = false;
            p.plus_v = p.plus;
            p.plus = false;
          }
          const Arg& a = args[st.arg_num];
          a.print(p, a.value, static_cast<char32_t>(c));
          st.arg_num++;
          i++;
          done = true;
        }
        break;
      }
    }
    if (done) continue;

    bool after_index = ArgNumber(st, format, i);
    if (i < end && format[i] == '*') {
      i++;
      p.wid_present = IntFromArg(st, p.wid);
      if (!p.wid_present) out += "%!(BADWIDTH)";
      if (p.wid < 0) {
        p.wid = -p.wid;
        p.minus = true;
        p.zero = false;
      }
      after_index = false;
    } else {
      p.wid = ParseNum(format, i, p.wid_present);
      if (after_index && p.wid_present) st.good_arg_num = false;  // "%[3]2d"
    }
    if (i + 1 < end && format[i] == '.') {
      i++;
      if (after_index) st.good_arg_num = false;  // "%[3].2d"
      after_index = ArgNumber(st, format, i);
      if (i < end && format[i] == '*') {
        i++;
        p.prec_present = IntFromArg(st, p.prec);
        if (p.prec < 0) {
          p.prec = 0;
          p.prec_present = false;
        }
        if (!p.prec_present) out += "%!(BADPREC)";
        after_index = false;
      } else {
        p.prec = ParseNum(format, i, p.prec_present);
        if (!p.prec_present) {
          p.prec = 0;
          p.prec_present = true;
        }
      }
    }
    if (!after_index) after_index = ArgNumber(st, format, i);
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    size_t size = 1;
    char32_t verb = static_cast<unsigned char>(format[i]);
    if (verb >= 0x80) verb = DecodeRune(format.substr(i), size);
    i += size;
    if (verb == '%') {
      out += '%';  // takes no argument and ignores width and precision
    } else if (!st.good_arg_num) {
      p.BeginBadVerb(verb);
      out += "BADINDEX)";
    } else if (st.arg_num >= nargs) {
      p.BeginBadVerb(verb);
      out += "MISSING)";
    } else {
      if (verb == 'v') {
        p.sharp_v = p.sharp;
        p.sharp = false;
        p.plus_v = p.plus;
        p.plus = false;
      }
      const Arg& a = args[st.arg_num];
      if (verb == 'T') {
        std::string type;
        a.type(type, a.value);
        Pad(p, Truncate(p, type));
      } else {
        a.print(p, a.value, verb);
      }
      st.arg_num++;
    }
  }
  if (!st.reordered && st.arg_num < nargs) {
    p.ClearFlags();
    out += "%!(EXTRA ";
    for (size_t k = st.arg_num; k < nargs; k++) {
      if (k > st.arg_num) out += ", ";
      size_t start = out.size();
      args[k].type(out, args[k].value);
      if (std::string_view(out).substr(start) != "<nil>") {
        out += '=';
        args[k].print(p, args[k].value, 'v');
      }
    }
    out += ')';
  }
}

// ---- Go type names of our own types ----

std::string GoTypeName(std::string_view pretty) {
  // GCC: "... [with T = ns::Name; ...]", clang: "... [T = ns::Name]".
  size_t at = pretty.find("T = ");
  if (at == std::string_view::npos) return "main.?";
  std::string_view name = pretty.substr(at + 4);
  name = name.substr(0, std::min(name.find(';'), name.rfind(']')));
  // Split on "::" outside template arguments, dropping anonymous namespaces.
  std::string_view pkg = "main";
  std::string_view last;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); i++) {
    if (i < name.size()) {
      if (name[i] == '<' || name[i] == '(') depth++;
      if (name[i] == '>' || name[i] == ')') depth--;
    }
    if (i == name.size() || (depth == 0 && name.compare(i, 2, "::") == 0)) {
      std::string_view part = name.substr(start, i - start);
      if (part != "(anonymous namespace)" && part != "{anonymous}") {
        if (!last.empty()) pkg = last;
        last = part;
      }
      start = i + 2;
      i++;
    }
  }
  std::string out(pkg);
  out += '.';
  out += last;
  return out;
}

}  // namespace nk::util::gofmt_detail
