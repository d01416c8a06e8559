#include "util/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using nk::util::Duration;
using nk::util::DurationString;
using nk::util::ParseDuration;

TEST(Duration, StringUsesGoUnits) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5\u00b5s"},
      {1500000, "1.5ms"},
      {90000000000, "1m30s"},
      {57600000000000, "16h0m0s"},
      {3723004005006, "1h2m3.004005006s"},
      {-90000000000, "-1m30s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(Duration(c.ns)), c.want) << c.ns;
}

TEST(Duration, ParseReadsWhatStringWrites) {
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{-1500}, int64_t{1000000}, int64_t{999999999},
                     int64_t{90000000000}, int64_t{-57600000000000}, int64_t{3723004005006},
                     std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    auto [d, err] = ParseDuration(DurationString(Duration(ns)));
    EXPECT_FALSE(err) << ns << ": " << err.What();
    EXPECT_EQ(d.count(), ns);
  }
}

TEST(Duration, ParseAcceptsGoSyntax) {
  struct Case {
    std::string_view in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"300ms", 300000000},
      {"-1.5h", -5400000000000},
      {"2h45m", 9900000000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1us", 1000},
      {"1\u00b5s", 1000},  // micro sign
      {"1\u03bcs", 1000},  // Greek mu
      {"1h2m3s4ms5us6ns", 3723004005006},
      // Digits past what 63 bits hold only stop adding precision; the fraction then rounds.
      {"0.99999999999999999999999999999999999999s", 1000000000},
  };
  for (const auto& c : cases) {
    auto [d, err] = ParseDuration(c.in);
    EXPECT_FALSE(err) << c.in << ": " << err.What();
    EXPECT_EQ(d.count(), c.ns) << c.in;
  }
}

TEST(Duration, ParseRejectsBadInputWithGoErrors) {
  const std::string long_digits(10000, '7');
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x", R"(time: invalid duration "x")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1e9s", R"(time: unknown unit "e" in duration "1e9s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {long_digits + "s", "time: invalid duration \"" + long_digits + "s\""},
      // Non-ASCII bytes are shown as \x escapes, one per byte.
      {"5\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {"\xef\xbc\x91s", R"(time: invalid duration "\xef\xbc\x91s")"},  // full-width 1
      {"1h\xff", R"(time: unknown unit "h\xff" in duration "1h\xff")"},
      {std::string("1\0s", 3), R"(time: unknown unit "\x00s" in duration "1\x00s")"},
      {"\"1s\"", R"(time: invalid duration "\"1s\"")"},
  };
  for (const auto& c : cases) {
    auto [d, err] = ParseDuration(c.in);
    EXPECT_TRUE(err) << c.in;
    EXPECT_EQ(err.What(), c.err);
    EXPECT_EQ(d.count(), 0) << c.in;
  }
}

TEST(Duration, ParseOfAManyPartTextSums) {
  std::string many;
  for (int i = 0; i < 100000; i++) many += "1s";
  auto [d, err] = ParseDuration(many);
  EXPECT_FALSE(err) << err.What();
  EXPECT_EQ(d, std::chrono::seconds(100000));
}

}  // namespace
