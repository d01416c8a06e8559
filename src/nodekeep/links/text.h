#pragma once
// Small text and time helpers of the link tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/gotime.h"
#include "util/clock.h"
#include "util/error.h"

namespace nk::nodekeep::links {

// The ID in lower-case hexadecimal without leading zeros, as several log lines print it.
std::string Hex(uint64_t id);
// An unsigned number in base 16 or 10 as Go's strconv.ParseUint reads it (no sign, no prefix),
// with its error texts ("strconv.ParseUint: parsing \"x\": invalid syntax").
util::Result<uint64_t> ParseHex64(std::string_view text);
util::Result<uint64_t> ParseDec64(std::string_view text);
// A clock reading as a record time in the host's zone.
common::Time WallTime(util::Clock::Time t);
// Whether the text is taken as an address tuple: non-empty with both ':' and '/'.
inline bool IsTuple(std::string_view t) {
  return !t.empty() && t.find(':') != t.npos && t.find('/') != t.npos;
}
// Host and port of "host:port" or "[host]:port", with Go's net.SplitHostPort errors.
util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace nk::nodekeep::links
