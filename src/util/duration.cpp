#include "util/duration.h"

#include <cstdint>

namespace nk::util {

namespace {

constexpr uint64_t kSecond = 1000000000;
constexpr uint64_t kMaxAbs = uint64_t{1} << 63;  // |min int64|

// Writes the fraction v / 10^prec before end ("" when it is zero, else ".5" without trailing
// zeros) and returns the new start and the integer part.
char* WriteFraction(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* WriteInt(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Quotes s as Go's time package does in its errors: printable ASCII as is (quote and backslash
// escaped), every byte of anything else as \xNN.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Result<Duration> Invalid(std::string_view orig) {
  return {Duration(0), Error("time: invalid duration " + Quote(orig))};
}

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (x > kMaxAbs / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxAbs) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction; past 2^63 it only stops gaining precision.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (overflow) continue;
    if (x > (kMaxAbs - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxAbs) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;  // micro sign, Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return kSecond;
  if (u == "m") return 60 * kSecond;
  if (u == "h") return 3600 * kSecond;
  return 0;
}

}  // namespace

std::string DurationString(Duration d) {
  // The longest is "-2562047h47m16.854775808s".
  char buf[32];
  char* end = buf + sizeof buf;
  char* w = end;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) u = 0 - u;
  if (u < kSecond) {
    // Under a second: the largest unit below it, e.g. "1.2ms".
    if (u == 0) return "0s";
    *--w = 's';
    int prec;
    if (u < 1000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1000000) {
      prec = 3;
      w -= 2;
      w[0] = '\xc2';  // µ, U+00B5
      w[1] = '\xb5';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = WriteFraction(w, u, prec);
    w = WriteInt(w, u);
  } else {
    *--w = 's';
    w = WriteFraction(w, u, 9);
    w = WriteInt(w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = WriteInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = WriteInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {Duration(0), Error()};
  if (s.empty()) return Invalid(orig);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    size_t before = s.size();
    uint64_t v;
    if (!LeadingInt(s, v)) return Invalid(orig);
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return Invalid(orig);  // no digits, e.g. ".s"
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9')) i++;
    if (i == 0) return {Duration(0), Error("time: missing unit in duration " + Quote(orig))};
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return {Duration(0),
              Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig))};
    }
    if (v > kMaxAbs / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxAbs) return Invalid(orig);
    }
    d += v;
    if (d > kMaxAbs) return Invalid(orig);
  }
  if (neg) return {Duration(static_cast<int64_t>(0 - d)), Error()};
  if (d > kMaxAbs - 1) return Invalid(orig);
  return {Duration(static_cast<int64_t>(d)), Error()};
}

}  // namespace nk::util
