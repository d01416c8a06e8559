#include "l7http/stats.h"

#include <gtest/gtest.h>

#include <fstream>

#include "rusage/monitor.h"
#include "testing/process/resident.h"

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
  EXPECT_EQ(id(key("", "a", "", "", "")), id(key("a", "", "", "", "")))
      << "fields fed back to back";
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
    m.Record(k,
             RequestCounts{
                 .errors = i < 2 ? 1 : 0, .authorised = 1, .responses = 1, .response_bytes = 10});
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

// A long path counts under its first bytes, cut before a character that would not fit whole;
// paths that differ only past the cut share one key.
TEST(HttpStats, ALongPathCountsUnderItsFirstBytes) {
  auto t0 = std::chrono::system_clock::time_point(1000s);
  L7HttpStatsMap m(t0);
  std::string path = "/";
  while (path.size() < 4000) path += "\xC3\xA9";  // two bytes a character, from byte 1 on
  m.Record(key("", "", "GET", path + "a", "s"), RequestCounts{.responses = 1});
  m.Record(key("", "", "GET", path + "b", "s"), RequestCounts{.responses = 1});
  m.Record(key("", "", "GET", "/short", "s"), RequestCounts{.responses = 1});
  auto out = m.ExportLinkStatsInfo(t0 + 1s);
  ASSERT_EQ(out.size(), 2u);
  const auto& longOne = out[0].QueryResource.size() > 6 ? out[0] : out[1];
  EXPECT_EQ(longOne.QueryResource, path.substr(0, L7HttpStatsMap::kMaxResourceBytes - 1));
  EXPECT_DOUBLE_EQ(longOne.Tput, 2.0);
}

// A client choosing a new path for every request fills one period's table up to its bounds and
// no further; the table's memory goes back after the export.
TEST(HttpStats, OnePeriodHoldsABoundedTable) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    size_t requests;
    size_t path_bytes;
    size_t kept;  // keys in the table afterwards
  };
  // Long paths count under their first bytes: the key text holds thousands of them, however
  // long (the header limit allows a path of a mebibyte).
  const size_t cut = L7HttpStatsMap::kMaxResourceBytes;
  const Case cases[] = {
      {"300,000 short paths", 300000, 0, L7HttpStatsMap::kMaxEntries},
      {"long paths", 8000, 8192,
       L7HttpStatsMap::kMaxKeyBytes / (cut + std::string("GETsvcs.c.qvn").size())},
      {"paths of a mebibyte", 40, kMiB, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::system_clock::time_point(1000s);
    rusage::ReleaseFreeMemory();
    const uint64_t heap0 = rusage::HeapBytes(), rss0 = testproc::ResidentBytes();
    {
      L7HttpStatsMap m(t0);
      for (size_t i = 0; i < c.requests; i++) {
        std::string path = "/items/" + std::to_string(i);
        path.resize(std::max(path.size(), c.path_bytes), 'x');
        m.Record(key("", "", "GET", path, "s.c.qvn", "svc"),
                 RequestCounts{.unauthorised = 1, .response_ns = 1000});
      }
      // A key already in the table is still counted.
      m.Record(
          key("", "", "GET", "/items/0" + std::string(c.path_bytes ? c.path_bytes - 8 : 0, 'x'),
              "s.c.qvn", "svc"),
          RequestCounts{});
      const uint64_t heap_full = rusage::HeapBytes();
      auto data = m.DataForTest();
      EXPECT_EQ(data.size(), c.kept);
      EXPECT_EQ(m.DroppedForTest(), c.requests - c.kept);
      uint64_t requests = 0;
      for (const auto& [k, s] : data) requests += s.Requests;
      EXPECT_EQ(requests, c.kept + 1);
      data.clear();
      EXPECT_LT(heap_full - heap0, 24 * kMiB);

      auto out = m.ExportLinkStatsInfo(t0 + 20s);
      EXPECT_EQ(out.size(), c.kept);
      EXPECT_TRUE(m.DataForTest().empty());
      const uint64_t heap_export = rusage::HeapBytes(), rss_export = testproc::ResidentBytes();
      EXPECT_LT(heap_export - heap0, 48 * kMiB) << "the export moves entries, copying none";
      EXPECT_LT(rss_export, rss0 + 64 * kMiB);
      out.clear();
      out.shrink_to_fit();
      m.ClearExportCache();
      const uint64_t heap_after = rusage::HeapBytes(), rss_after = testproc::ResidentBytes();
      std::printf(
          "%s: heap +%.1f MiB full, +%.1f MiB at export, +%.1f MiB after; "
          "rss %.1f -> %.1f at export -> %.1f MiB after\n",
          c.name, double(heap_full - heap0) / kMiB, double(heap_export - heap0) / kMiB,
          (double(heap_after) - double(heap0)) / kMiB, double(rss0) / kMiB,
          double(rss_export) / kMiB, double(rss_after) / kMiB);
      // The allocator's own figure: how much of the freed memory its caches keep resident is
      // the allocator's choice (printed above).
      EXPECT_LT(heap_after, heap0 + kMiB) << "the cleared cache gave its memory back";
    }
  }
}

}  // namespace
}  // namespace nk::l7http
