#include "util/netmatch.h"

#include <gtest/gtest.h>

#include <string>

namespace nk::util {
namespace {

using boost::asio::ip::make_address;

TEST(IsMatchIPorCIDR, AddressesAndBlocks) {
  struct Case {
    std::string ip, spec;
    bool want;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.1.2.30", false},
      {"10.1.2.3", "10.0.0.0/33", false},
      {"10.1.2.3", "10.1.2.3/32", true},
      {"10.1.2.3", "10.1.2.2/31", true},
      {"10.1.2.3", "10.1.2.4/31", false},
      {"10.1.2.3", "10.1.2.99/24", true},  // host bits in the block are ignored
      {"10.1.2.3", "11.0.0.0/8", false},
      {"10.1.2.3", "0.0.0.0/0", true},
      {"10.1.2.3", "::ffff:10.0.0.0/104", true},
      {"10.1.2.3", "::ffff:0:0/96", true},
      // IPv4-mapped addresses are IPv4 addresses, in text and in blocks.
      {"::ffff:10.1.2.3", "10.1.2.3", true},
      {"::ffff:10.1.2.3", "10.0.0.0/8", true},
      // The families stay apart.
      {"10.1.2.3", "::/0", false},
      {"::1", "0.0.0.0/0", false},
      {"::1", "::/0", true},
      {"::1", "::1", true},
      {"::1", "::1/128", true},
      {"2001:db8::1", "2001:db8::/32", true},
      {"2001:db9::1", "2001:db8::/32", false},
      {"2001:db8::1", "2001:DB8::1", false},  // text form is lower case
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0", true},
      {"::102:304", "::102:304", true},
      {"fe80::1%1", "fe80::1", true},
      {"fe80::1", "fe80::1%1", false},
      {"fe80::1", "fe80::1%1/64", false},  // no zones in blocks
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMatchIPorCIDR(make_address(c.ip), c.spec), c.want) << c.ip << " " << c.spec;
  }
}

// Specs come from the controller: malformed, empty, huge and non-ASCII ones give false.
TEST(IsMatchIPorCIDR, BadSpecsGiveFalse) {
  const std::string bad[] = {
      "",
      "/",
      "/8",
      "10.0.0.0/",
      "10.0.0.0/8/8",
      "10.0.0.0/-8",
      "10.0.0.0/+8",
      "10.0.0.0/8 ",
      "10.0.0.0 /8",
      " 10.1.2.3",
      "010.1.2.3",
      "010.0.0.0/8",
      "10.0.0/8",
      "10.0.0.0.0/8",
      "256.0.0.0/8",
      "::/129",
      "10.0.0.0/99999999999999999999999999",
      std::string("10.0.0.0\0/8", 11),
      std::string("10.0.0.0/8\0", 11),
      std::string("10.1.2.3\0", 9),
      std::string(100000, '1') + "/8",
      "10.0.0.0/" + std::string(100000, '9'),
      std::string(100000, '/'),
      "\xEF\xBC\x91\xEF\xBC\x90.0.0.0/8",  // full-width digits
      "10.0.0.0/\xEF\xBC\x98",
      "\xD9\xA1\xD9\xA0.1.2.3",  // Arabic-Indic digits
      "\xFF\xFE/8",
  };
  const auto ip = make_address("10.1.2.3");
  for (const auto& spec : bad) {
    EXPECT_FALSE(IsMatchIPorCIDR(ip, spec)) << ::testing::PrintToString(spec.substr(0, 40));
  }
}

TEST(IsMatchPort, ElementsTrimmedAndCompared) {
  struct Case {
    std::string port, list;
    bool want;
  };
  const Case cases[] = {
      {"443", "80, 443", true},
      {"443", "4430", false},
      {"443", "443", true},
      {"443", " 443 ,80", true},
      {"443", "80,\t443\n", true},
      {"443", "80,443\u00a0", true},
      {"443", "44 3", false},
      {"443", "80;443", false},
      {" 443", "443", false},  // the port itself is not trimmed
      {"", "", true},
      {"443", "", false},
      {"", "80,", true},
      {"", "80", false},
      {"443", ",,,,", false},
      {"443", std::string(100000, ',') + "443", true},
      {"443", std::string(100000, '4'), false},
      {"443", "\xEF\xBC\x94\xEF\xBC\x94\xEF\xBC\x93", false},  // full-width digits
      {"443",
       "\xFF"
       "443",
       false},
      {"443", std::string("443\0", 4), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMatchPort(c.port, c.list), c.want)
        << ::testing::PrintToString(c.port) << " in "
        << ::testing::PrintToString(c.list.substr(0, 40));
  }
}

TEST(HostNames, OnlyLetterDigitHyphenLabels) {
  const std::string label63(63, 'a');
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {"db-1.example", true},
      {"localhost", true},
      {label63 + ".x", true},
      {label63 + "a.x", false},                            // a label over 63
      {std::string(253, 'a').replace(60, 1, "."), false},  // labels fine, one over 63
      {"", false},
      {"host.", false},  // a trailing dot
      {".host", false},
      {"a..b", false},
      {"db_1.example", false},
      {"a b", false},
      {"10.0.0.1:80", false},
      {std::string("h\0st", 4), false},
      {"\xc3\xa9.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainHostName(c.name), c.want) << c.name;
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefghi.";
  long_name.pop_back();
  EXPECT_EQ(long_name.size(), 249u);
  EXPECT_TRUE(IsPlainHostName(long_name));
  EXPECT_FALSE(IsPlainHostName(long_name + ".abcd"));  // 254 bytes
}

}  // namespace
}  // namespace nk::util
