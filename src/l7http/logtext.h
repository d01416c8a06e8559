#pragma once
// Text from a request as a log line may show it.

#include <string>
#include <string_view>

namespace nk::l7http {

// Control characters (CR, LF, ESC, NUL, tab, DEL and the rest below a blank) written as "\xNN",
// so that a client's text (a decoded path, a host) cannot end the line, start a forged one or
// steer a terminal that shows the log. Everything else is kept as it is.
inline std::string TextForLog(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace nk::l7http
