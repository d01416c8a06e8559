#include "common/records.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/jsonform.h"
#include "tests/parapet/samples.h"

namespace nk::common {
namespace {

TEST(Records, EnumNames) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {String(CONNECT), "CONNECT"},
      {String(static_cast<LinkType>(7)), "LinkType(7)"},
      {String(TLS), "TLS"},
      {String(static_cast<L7ProtoType>(-1)), "L7ProtoType(-1)"},
      {String(MAX_SECURITY_MESSAGE_TYPE), "MAX_SECURITY_MESSAGE_TYPE"},
      {String(NODEKEEP_SERVICE_HANDLING_TYPE), "NODEKEEP_SERVICE_HANDLING_TYPE"},
      {String(static_cast<SecurityMessageType>(14)), "SecurityMessageType(14)"},
      {String(static_cast<SecurityMessageType>(-1)), "SecurityMessageType(-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Embedded records print with their fields, as Go prints an embedded struct; other references
// as pointers; byte strings as lists of numbers.
TEST(Records, GoFormOfEmbeddedRecordsAndBytes) {
  BootstrapNodekeepInfo req;
  req.Nonce = "n";
  EXPECT_TRUE(util::gofmt("%+v", req).starts_with("{CASignInfo:<nil> Nonce:n Timestamp:"))
      << util::gofmt("%+v", req);
  req.CASignInfo = std::make_shared<CASignInfo>(CASignInfo{.ID = "-1", .ReqPEM = "r"});
  EXPECT_TRUE(util::gofmt("%+v", req)
                  .starts_with("{CASignInfo:{ID:-1 Profile: ReqPEM:r CertPEM: UserPrincipalName:} "
                               "Nonce:n Timestamp:"))
      << util::gofmt("%+v", req);
  EXPECT_TRUE(util::gofmt("%v", req).starts_with("{{-1  r  } n "));

  NodeKeepMessage m;
  m.CASignInfo = std::make_shared<CASignInfo>();
  EXPECT_EQ(util::gofmt("%v", m.CASignInfo), "&{    }");  // a reference at the top
  EXPECT_EQ(util::gofmt("%v", Bytes{1, 10, 255}), "[1 10 255]");
}

TEST(Records, TLSUpdated) {
  TLSInfo base{"1",
               "TLS 1.2",
               "X",
               "CN=a",
               {"a"},
               "CN=ca",
               Time::UnixUTC(100),
               Time::UnixUTC(200),
               "h2",
               "CN=c",
               "CN=cc",
               Time::UnixUTC(100),
               Time::UnixUTC(200)};
  struct Case {
    std::string name;
    std::function<void(TLSInfo&)> change;
    bool want;
  } cases[] = {
      {"identical", [](TLSInfo&) {}, false},
      {"NotBefore one second later", [](TLSInfo& t) { t.NotBefore = Time::UnixUTC(101); }, true},
      {"NotBefore earlier", [](TLSInfo& t) { t.NotBefore = Time::UnixUTC(99); }, false},
      {"ClientNotBefore later", [](TLSInfo& t) { t.ClientNotBefore = Time::UnixUTC(100, 1); },
       true},
      {"only NotAfter", [](TLSInfo& t) { t.NotAfter = Time::UnixUTC(999); }, false},
      {"DNS name added", [](TLSInfo& t) { t.DNSNames.push_back("b"); }, true},
      {"ALPN", [](TLSInfo& t) { t.ALPN = "http/1.1"; }, true},
      {"client issuer", [](TLSInfo& t) { t.ClientIssuer = ""; }, true},
  };
  for (const auto& c : cases) {
    TLSInfo next = base;
    c.change(next);
    EXPECT_EQ(Updated(next, &base), c.want) << c.name;
  }
  EXPECT_TRUE(Updated(base, nullptr));
  NodeKeepMessage m;
  m.TLSInfo = std::make_shared<TLSInfo>(base);
  EXPECT_FALSE(m.Updated(&base));
}

TEST(Records, DeviceIDAndClaims) {
  DeviceInfo d;
  d.UDID = "u";
  EXPECT_EQ(d.GetDeviceID(), "u");
  d.MACAddress = "m";
  d.SerialNumber = "s";
  EXPECT_EQ(d.GetDeviceID(), "s");
  EXPECT_EQ(DeviceInfo{}.GetDeviceID(), "");

  d.Email = {"a@b"};
  d.DeviceJSON = "~~~>>>";  // makes the two alphabets differ in the encoding
  d.Name = MarshalJSON(d).value.size() % 3 == 0 ? "x" : "";  // so that padding is needed
  auto claims = d.EncodeClaimsString();
  ASSERT_FALSE(claims.err);
  EXPECT_EQ(claims.value.find_first_of("+/"), std::string::npos);
  DeviceInfo back;
  ASSERT_FALSE(back.DecodeClaimsString(claims.value));
  EXPECT_EQ(back, d);

  auto json = MarshalJSON(d);
  std::string standard = Base64Encode(json.value);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  EXPECT_TRUE(DeviceInfo{}.DecodeClaimsString(standard));
  std::string unpadded = claims.value;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, claims.value);
  EXPECT_TRUE(DeviceInfo{}.DecodeClaimsString(unpadded));
  EXPECT_TRUE(DeviceInfo{}.DecodeClaimsString(Base64Encode("{not json", true)));

  RequestInfo req;
  ASSERT_FALSE(req.DecodeClaimsString(claims.value));
  EXPECT_EQ(req.GetDeviceID(), "s");
}

TEST(Records, AccessEventWithoutUserDeviceOrScores) {
  ServiceAccessInfo a;
  a.RequestData.Protocol = "HTTP";
  auto j = nlohmann::json::parse(MarshalJSON(a).value);
  EXPECT_FALSE(j.contains("UserDevice"));
  EXPECT_FALSE(j.contains("AccessTrustScoreInfo"));
  EXPECT_EQ(j["RequestData"].size(), 5u);
  a.AccessTrustScoreInfo = std::make_shared<AccessTrustScoreInfo>();
  j = nlohmann::json::parse(MarshalJSON(a).value);
  EXPECT_TRUE(j["AccessTrustScoreInfo"].is_object());
}

TEST(Records, JsonReading) {
  // Keys match exactly, else ignoring case; flattened members create their embedded record.
  BootstrapParapetInfo r;
  ASSERT_FALSE(UnmarshalJSON(
      R"({"parapetcn":"p","CertPEM":"c","Unknown":1,"Timestamp":"2024-01-02T03:04:05.5+01:00"})",
      r));
  EXPECT_EQ(r.ParapetCN, "p");
  ASSERT_TRUE(r.CASignInfo);
  EXPECT_EQ(r.CASignInfo->CertPEM, "c");
  EXPECT_FALSE(r.CACertInfo);
  EXPECT_EQ(r.Timestamp, Time::UnixIn(1704161045, 500000000, 3600));
  struct Bad {
    std::string name, json;
  } bad[] = {{"text into a number", R"({"Score":"x"})"},
             {"number too wide", R"({"Score":2147483648})"},
             {"fraction into an integer", R"({"CreatedAt":1.5})"},
             {"not JSON", "{"}};
  for (const auto& b : bad) {
    TrustScoreInfo t;
    EXPECT_TRUE(UnmarshalJSON(b.json, t)) << b.name;
  }
}

TEST(Records, LosslessJsonKeepsEverything) {
  for (const auto& v : nk::testing::SampleStreams()) {
    auto text = MarshalJSON(v, JsonStyle::kLossless);
    ASSERT_FALSE(text.err) << text.err.What();
    NodeKeepMessages back;
    ASSERT_FALSE(UnmarshalJSON(text.value, back, JsonStyle::kLossless));
    ASSERT_EQ(back.size(), v.size());
    for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(*back[i], *v[i]) << text.value;
  }
}

// The lossless texts of floats that JSON has no number for, and texts that are not among them.
TEST(Records, LosslessJsonFloatsThatAreNotFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    uint64_t bits;
    const char* text;
  } cases[] = {
      {std::bit_cast<uint64_t>(inf), R"("+Inf")"},
      {std::bit_cast<uint64_t>(-inf), R"("-Inf")"},
      {0x7FF8000000000001, R"("NaN")"},
      {0x7FF8000000000000, R"("NaN:0x7ff8000000000000")"},
      {0xFFF4000000000123, R"("NaN:0xfff4000000000123")"},
  };
  for (const auto& c : cases) {
    LinkStatsInfo s;
    s.Tput = std::bit_cast<double>(c.bits);
    auto text = MarshalJSON(s, JsonStyle::kLossless);
    ASSERT_FALSE(text.err) << c.text;
    EXPECT_NE(text.value.find(std::string("\"Tput\":") + c.text), std::string::npos) << text.value;
    LinkStatsInfo back;
    ASSERT_FALSE(UnmarshalJSON(text.value, back, JsonStyle::kLossless)) << c.text;
    EXPECT_EQ(std::bit_cast<uint64_t>(back.Tput), c.bits) << c.text;
    EXPECT_TRUE(UnmarshalJSON(text.value, back, JsonStyle::kGo)) << c.text;
  }
  for (const char* bad : {R"("Inf")", R"("inf")", R"("nan")", R"("NaN:0x7ff0000000000000")",
                          R"("NaN:0x7ff800000000001")", R"("NaN:0x7ff8000000000001 ")", R"("1")"}) {
    LinkStatsInfo back;
    EXPECT_TRUE(UnmarshalJSON(std::string(R"({"Tput":)") + bad + "}", back, JsonStyle::kLossless))
        << bad;
  }
}

TEST(Records, TimeTexts) {
  struct Case {
    Time t;
    std::string go, lossless;
  } cases[] = {
      {Time::UnixUTC(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::UnixIn(0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {Time::UnixIn(-1, 999999999, -25200), "1969-12-31T16:59:59.999999999-07:00",
       "1969-12-31T16:59:59.999999999-07:00"},
      {Time::UnixUTC(951782400, 120000000), "2000-02-29T00:00:00.12Z", "2000-02-29T00:00:00.12Z"},
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339Nano().value, c.go);
    EXPECT_EQ(c.t.RFC3339Nano(true).value, c.lossless);
    auto back = Time::ParseRFC3339(c.lossless);
    ASSERT_FALSE(back.err) << c.lossless;
    EXPECT_EQ(back.value, c.t) << c.lossless;
  }
  EXPECT_TRUE(Time::UnixUTC(253402300800).RFC3339Nano().err);  // year 10000
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                          "2024-01-01T00:00:00.Z"}) {
    EXPECT_TRUE(Time::ParseRFC3339(bad).err) << bad;
  }
}

}  // namespace
}  // namespace nk::common
