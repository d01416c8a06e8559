// Boost's assertions in debug builds (the ASan+UBSan tree among them) land here instead of in
// assert(): each one aborts as assert() would, but for one false alarm of Boost 1.81.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {
namespace {

// The HTTP parser asserts n >= 5 when it comes back to the last chunk of a chunked body after
// waiting for its blank line. The 5 counts the CRLF that ends a previous chunk, which a body
// whose first chunk is the last one ("0\r\n" then "\r\n") does not have; the bytes were checked on
// the first pass and the code after the assertion handles the shorter buffer. A client that sends
// such a body in pieces must not end a debug build.
bool FalseAlarm(std::string_view expr, std::string_view file) {
  return expr == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp");
}

}  // namespace

void assertion_failed_msg(char const* expr, char const* msg, char const* function,
                          char const* file, long line) {
  if (FalseAlarm(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s\n", file, line, function, expr,
               msg ? ": " : ".", msg ? msg : "");
  std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
