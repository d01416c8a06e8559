#include "nodekeep/links/text.h"

#include <time.h>

#include <chrono>
#include <limits>

#include "util/gofmt.h"
#include "util/localtime.h"

namespace nk::nodekeep::links {
namespace {

util::Result<uint64_t> ParseUint(std::string_view text, unsigned base) {
  auto fail = [&](const char* why) {
    return util::Result<uint64_t>{
        0, util::Error(util::gofmt("strconv.ParseUint: parsing %q: %s", text, why))};
  };
  if (text.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return fail("invalid syntax");
    }
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
  }
  if (overflow) return fail("value out of range");
  return {v, {}};
}

}  // namespace

std::string Hex(uint64_t id) { return util::gofmt("%x", id); }

util::Result<uint64_t> ParseHex64(std::string_view text) { return ParseUint(text, 16); }
util::Result<uint64_t> ParseDec64(std::string_view text) { return ParseUint(text, 10); }

common::Time WallTime(util::Clock::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
  if (nsec < 0) sec--, nsec += 1000000000;
  time_t tt = static_cast<time_t>(sec);
  const std::tm tm = util::LocalTime(tt);
  return common::Time::UnixIn(sec, static_cast<int32_t>(nsec), static_cast<int32_t>(tm.tm_gmtoff));
}

util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) {
    return util::Result<std::pair<std::string, std::string>>{
        {}, util::Error(util::gofmt("address %s: %s", hp, why))};
  };
  size_t colon = hp.rfind(':');
  if (colon == hp.npos) return fail("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == hp.npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != colon)
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
    if (host.find('[') != host.npos) return fail("unexpected '[' in address");
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != host.npos) return fail("too many colons in address");
    if (host.find('[') != host.npos) return fail("unexpected '[' in address");
  }
  std::string_view port = hp.substr(colon + 1);
  if (host.find(']') != host.npos || port.find(']') != port.npos) {
    return fail("unexpected ']' in address");
  }
  if (port.find('[') != port.npos) return fail("unexpected '[' in address");
  return {{std::string(host), std::string(port)}, {}};
}

}  // namespace nk::nodekeep::links
