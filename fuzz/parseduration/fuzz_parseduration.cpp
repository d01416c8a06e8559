// Reads arbitrary bytes as a duration text and as a format text. A duration that parses must print
// as a text that parses back to the same value; a refused one carries a Go "time: " error. A
// format runs over one argument of each kind the formatter handles; its output stays within what
// its verbs can produce (Go caps widths and precisions near 10^7). An exception escaping either is
// a finding as well.
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration.h"
#include "util/error.h"
#include "util/gofmt.h"

namespace fuzzfmt {

struct Port {
  std::string Proto;
  uint16_t Number = 0;
};
BOOST_DESCRIBE_STRUCT(Port, (), (Proto, Number))

enum class Kind { Tcp, Udp };
BOOST_DESCRIBE_ENUM(Kind, Tcp, Udp)

}  // namespace fuzzfmt

namespace {

using nk::util::Duration;

// Longest output one verb can give with the arguments below: a width and a precision each read as
// Go reads them (digits are taken while the number so far is at most 10^6, so up to 10^7 + 9) and
// a printed value of a few hundred bytes (escaped, in hex, or as a list). The "%!(EXTRA ...)" tail
// lists every argument once.
constexpr size_t kPerVerb = 2 * 10'000'009 + 4096;
constexpr size_t kExtra = 16 * 1024;
// Larger inputs only repeat what smaller ones show, at the price of many megabytes per run.
constexpr size_t kMaxInput = 128;

void CheckDuration(std::string_view in) {
  auto [d, err] = nk::util::ParseDuration(in);
  if (err) {
    if (!err.What().starts_with("time: ")) abort();
    return;
  }
  const std::string text = nk::util::DurationString(d);
  auto [back, back_err] = nk::util::ParseDuration(text);
  if (back_err || back != d) abort();
}

void CheckFormat(std::string_view format) {
  static const std::vector<uint8_t> bytes{0x00, 0x7f, 0xff, 'a'};
  static const std::vector<int> ints{-1, 0, 1 << 30};
  static const std::map<std::string, int> map{{"b", 2}, {"a", 1}};
  static const fuzzfmt::Port port{"tcp\n\"x\"", 443};
  static const int pointee = 5;
  const std::optional<int> none;
  const std::string out = nk::util::gofmt(
      format, 7, int64_t{-9223372036854775807 - 1}, uint8_t{200}, uint64_t{18446744073709551615u},
      3.25, -0.0f, 1e300, true, std::string("h\u00e9llo\xff\t"), "c-text", bytes, ints, map, port,
      fuzzfmt::Kind::Udp, Duration(-1500), nk::util::Error("boom"), nk::util::Error(), &pointee,
      none, 'x', char32_t{0x1F600});
  size_t verbs = 0;
  for (char c : format) verbs += c == '%';
  if (out.size() > format.size() + verbs * kPerVerb + kExtra) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckDuration(in);
  CheckFormat(in);
  return 0;
}
