#include "l7http/stats.h"

#include <gtest/gtest.h>

namespace nk::l7http {
namespace {

using namespace std::chrono_literals;

L7HttpStatsKey key(std::string email, std::string device, std::string method, std::string path,
                   std::string svc_id, std::string svc = "svc") {
  return L7HttpStatsKey{device, email, {svc, svc_id, method, path}};
}

TEST(HttpStats, LinkIDHashesTheFiveFieldsButNotTheServiceName) {
  auto id = [](const L7HttpStatsKey& k) {
    L7StatsSummary s;
    s.UserEmail = k.Email;
    s.DeviceID = k.DeviceID;
    s.QueryInfo = k.QueryInfo;
    return s.GenerateLinkID();
  };
  EXPECT_EQ(id(key("", "", "", "", "", "")), "14695981039346656037");
  // FNV-1a 64 of "a": 0xaf63dc4c8601ec8c.
  EXPECT_EQ(id(key("a", "", "", "", "")), "12638187200555641996");
  EXPECT_EQ(id(key("", "a", "", "", "")), id(key("a", "", "", "", ""))) << "fields fed back to back";
  const auto base = key("u@x", "d1", "GET", "/p", "svc.c.qvn");
  for (const auto& changed :
       {key("v@x", "d1", "GET", "/p", "svc.c.qvn"), key("u@x", "d2", "GET", "/p", "svc.c.qvn"),
        key("u@x", "d1", "PUT", "/p", "svc.c.qvn"), key("u@x", "d1", "GET", "/q", "svc.c.qvn"),
        key("u@x", "d1", "GET", "/p", "other.c.qvn")}) {
    EXPECT_NE(id(changed), id(base));
  }
  EXPECT_EQ(id(key("u@x", "d1", "GET", "/p", "svc.c.qvn", "renamed")), id(base));
}

TEST(HttpStats, ExportGivesRatesAndStartsAnewPeriod) {
  auto t0 = std::chrono::system_clock::time_point(1000s);
  L7HttpStatsMap m(t0);
  auto k = key("", "", "GET", "/p", "svc.c.qvn");
  for (int i = 0; i < 41; i++) {
    m.Record(k, RequestCounts{.errors = i < 2 ? 1 : 0,
                              .authorised = 1,
                              .responses = 1,
                              .response_bytes = 10});
  }
  m.Record(key("", "", "GET", "/other", "svc.c.qvn"), RequestCounts{.unauthorised = 1});
  auto out = m.ExportLinkStatsInfo(t0 + 20500ms);
  ASSERT_EQ(out.size(), 2u);
  const auto& r = out[0].QueryResource == "/p" ? out[0] : out[1];
  EXPECT_DOUBLE_EQ(r.Tput, 2.0);
  EXPECT_DOUBLE_EQ(r.ConnRate, 2.0);
  EXPECT_DOUBLE_EQ(r.AuthRequestRate, 2.0);
  EXPECT_DOUBLE_EQ(r.RxRate, 20.0);
  EXPECT_DOUBLE_EQ(r.ErrorRate, 2.0 / 20.5);
  EXPECT_EQ(r.TxRate, 0);
  EXPECT_EQ(r.RTimeMean, 0) << "no response time was sampled";
  EXPECT_EQ(r.RTime95, 0);
  EXPECT_EQ(r.DeltaTime, 20500ms);
  EXPECT_EQ(r.RequestServiceID, "svc.c.qvn");
  EXPECT_EQ(m.ExportDataSizeForTest(), 2u);

  m.NewEpoch(t0 + 21s);
  EXPECT_TRUE(m.ExportLinkStatsInfo(t0 + 30s).empty()) << "nothing new in the period";
  m.ClearExportCache();
  EXPECT_EQ(m.ExportDataSizeForTest(), 0u);
}

TEST(HttpStats, ResponseTimesFeedTheExport) {
  auto t0 = std::chrono::system_clock::time_point(1000s);
  L7HttpStatsMap m(t0);
  auto k = key("", "", "GET", "/p", "s");
  m.Record(k, RequestCounts{.responses = 1, .response_ns = 2'000'000});
  m.Record(k, RequestCounts{.responses = 1, .response_ns = 4'000'000});
  auto out = m.ExportLinkStatsInfo(t0 + 1s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0].RTimeMean, 3.0);
  EXPECT_GT(out[0].RTime95, 0.0);
}

TEST(HttpStats, NoTimeElapsedGivesZeroRecordsAndKeepsTheData) {
  auto t0 = std::chrono::system_clock::time_point(1000s);
  L7HttpStatsMap m(t0);
  m.Record(key("", "", "GET", "/p", "s"), RequestCounts{.responses = 1});
  auto out = m.ExportLinkStatsInfo(t0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].LinkID, "");
  EXPECT_EQ(m.DataForTest().size(), 1u);
}

}  // namespace
}  // namespace nk::l7http
