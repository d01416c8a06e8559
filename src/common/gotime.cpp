#include "common/gotime.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "util/localtime.h"

namespace nk::common {
namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, min, sec;
};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Civil CivilFromUnix(int64_t unix_sec) {
  int64_t days = unix_sec / 86400;
  int64_t rem = unix_sec % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Civil c{static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d, 0, 0, 0};
  c.hour = static_cast<unsigned>(rem / 3600);
  c.min = static_cast<unsigned>(rem / 60 % 60);
  c.sec = static_cast<unsigned>(rem % 60);
  return c;
}

std::string Fraction(int32_t nsec) {
  if (nsec == 0) return {};
  std::string f = fmt::format(".{:09d}", nsec);
  while (f.back() == '0') f.pop_back();
  return f;
}

}  // namespace

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  time_t sec = static_cast<time_t>(ns / 1000000000);
  const std::tm tm = util::LocalTime(sec);
  return UnixIn(sec, static_cast<int32_t>(ns % 1000000000), static_cast<int32_t>(tm.tm_gmtoff));
}

util::Result<std::string> Time::RFC3339Nano(bool utc_only_z) const {
  Civil c = CivilFromUnix(UnixSeconds() + offset_);
  if (c.year < 0 || c.year > 9999) return {{}, util::Error("year outside of range [0,9999]")};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", c.year, c.month,
                                c.day, c.hour, c.min, c.sec, Fraction(nsec_));
  if (offset_ == 0 && (utc_ || !utc_only_z)) {
    out += 'Z';
  } else {
    int32_t m = offset_ / 60;
    out += fmt::format("{}{:02d}:{:02d}", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
  }
  return {std::move(out), {}};
}

util::Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return util::Result<Time>{
        {}, util::Error(fmt::format("cannot parse {:?} as RFC 3339 time", std::string(s)))};
  };
  auto num = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nsec += (s[pos] - '0') * scale, scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  int64_t unix = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se;
  if (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    return {UnixUTC(unix, nsec), {}};
  }
  int64_t oh, om;
  if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !num(pos + 1, 2, oh) ||
      s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 || om > 59) {
    return bad();
  }
  int32_t off = static_cast<int32_t>((oh * 60 + om) * 60) * (s[pos] == '-' ? -1 : 1);
  return {UnixIn(unix - off, nsec, off), {}};
}

std::string Time::String() const {
  Civil c = CivilFromUnix(UnixSeconds() + offset_);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} ", c.year, c.month,
                                c.day, c.hour, c.min, c.sec, Fraction(nsec_));
  int32_t m = offset_ / 60;
  std::string zone =
      fmt::format("{}{:02d}{:02d}", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
  return out + zone + " " + (utc_ ? std::string("UTC") : zone);
}

}  // namespace nk::common
