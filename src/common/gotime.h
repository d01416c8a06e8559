#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nk::common {

// A point in time as the controller's records carry it: wall time in seconds and nanoseconds, the
// zone's offset east of UTC and whether the zone is UTC itself (kept apart from a fixed zone whose
// offset happens to be zero). The default value is the zero time in UTC, the unset value.
class Time {
 public:
  // Seconds between 0001-01-01T00:00:00Z and the Unix epoch.
  static constexpr int64_t kUnixToAbs = 62135596800;

  constexpr Time() = default;
  // A time in UTC itself.
  static constexpr Time UnixUTC(int64_t sec, int32_t nsec = 0) {
    return Time(sec + kUnixToAbs, nsec, 0, true);
  }
  // A time in a fixed zone offset_sec east of UTC.
  static constexpr Time UnixIn(int64_t sec, int32_t nsec, int32_t offset_sec) {
    return Time(sec + kUnixToAbs, nsec, offset_sec, false);
  }
  // Seconds since 0001-01-01T00:00:00Z, as the record stream writes them.
  static constexpr Time FromAbs(int64_t abs_sec, int32_t nsec, int32_t offset_sec, bool utc) {
    return Time(abs_sec, nsec, utc ? 0 : offset_sec, utc);
  }
  // The current time in the host's local zone.
  static Time Now();

  constexpr int64_t AbsSeconds() const { return sec_; }
  constexpr int64_t UnixSeconds() const { return sec_ - kUnixToAbs; }
  constexpr int32_t Nanoseconds() const { return nsec_; }
  constexpr int32_t Offset() const { return offset_; }
  constexpr bool IsUTC() const { return utc_; }
  // The zero instant (0001-01-01T00:00:00Z), in whatever zone.
  constexpr bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  constexpr bool Before(const Time& o) const {
    return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_);
  }
  constexpr bool After(const Time& o) const { return o.Before(*this); }
  constexpr bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Same instant and same zone.
  friend constexpr bool operator==(const Time&, const Time&) = default;

  // RFC 3339 with up to nine fraction digits (trailing zeros dropped), in the time's own zone;
  // "Z" for a zero offset. utc_only_z writes "+00:00" for a fixed zone of offset zero instead.
  // Years outside 0..9999 are an error.
  util::Result<std::string> RFC3339Nano(bool utc_only_z = false) const;
  // Reads RFC 3339 ("Z" gives UTC itself, an offset gives a fixed zone).
  static util::Result<Time> ParseRFC3339(std::string_view text);
  // Go's default form: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

 private:
  constexpr Time(int64_t sec, int32_t nsec, int32_t offset, bool utc)
      : sec_(sec), nsec_(nsec), offset_(offset), utc_(utc) {}

  int64_t sec_ = 0;   // since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
  int32_t offset_ = 0;
  bool utc_ = true;
};

}  // namespace nk::common
