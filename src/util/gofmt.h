#pragma once
// STAND-IN until the Go-verb formatter lands: same signature, naive behaviour.

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <string_view>

namespace nk::util {

namespace gofmt_detail {
template <class T>
std::string Str(const T& v) {
  if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else {
    return "?";
  }
}
}  // namespace gofmt_detail

// Formats like Go's fmt.Sprintf.
template <class... A>
std::string gofmt(std::string_view format, const A&... args) {
  std::string parts[] = {gofmt_detail::Str(args)..., std::string()};
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
      } else if (next < sizeof...(A)) {
        out += parts[next++];
      }
      i++;
      while (i < format.size() && !isalpha(static_cast<unsigned char>(format[i]))) i++;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace nk::util
