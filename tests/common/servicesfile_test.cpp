// The services file in its three formats, and the host-tag and cluster filter.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/service/file.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::common::service {
namespace {

std::string Fixture(const std::string& name) {
  const char* src = std::getenv("NK_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/common/services/" + name;
}

std::vector<std::string> Names(const std::vector<ExpandedServiceInfo>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.SvcInfo->Metadata.Name);
  return out;
}

using Strings = std::vector<std::string>;

TEST(ServicesFile, NewFormat) {
  auto r = ReadServicesFile(Fixture("new.json"));
  ASSERT_FALSE(r.err) << r.err.What();
  EXPECT_EQ(Names(r.value), (Strings{"web", "billing", "edge"}));  // elements without a spec dropped
  const auto& web = *r.value[0].SvcInfo;
  EXPECT_EQ(web.Spec.HTTPSettings.OIDCSettings.PostAuthRedirectPath, "/");
  EXPECT_EQ(web.Spec.HTTPSettings.OIDCSettings.APIPath, "/api");
  ASSERT_TRUE(r.value[0].OIDCClient);
  EXPECT_EQ(r.value[0].OIDCClient->ClientID, "web-client");
  EXPECT_FALSE(r.value[1].OIDCClient);
}

TEST(ServicesFile, OldFormatIsConverted) {
  nk::testing::LogCapture logs;
  auto r = ReadServicesFile(Fixture("old.json"));
  ASSERT_FALSE(r.err) << r.err.What();
  const std::string text = logs.Sync();
  EXPECT_NE(text.find("INFO maybe the spec is in the old deprecated format, so let's give that a "
                      "try.\nINFO looks like the spec was in the old deprecated format. Convert "
                      "convert.\n"),
            std::string::npos)
      << text;
  ASSERT_EQ(r.value.size(), 1u);
  const auto& s = *r.value[0].SvcInfo;
  EXPECT_EQ(s.Metadata.Name, "db");
  // "10.0.0.6" and "a:b:c" are skipped; "db:x" has a port that does not read: name only.
  EXPECT_EQ(s.Spec.Attributes.FrontendAddresses,
            (std::vector<FrontendAddress>{{"10.0.0.5", "443"}, {"10.0.0.8", "80"}}));
  EXPECT_EQ(s.Spec.Backend.Target.Name, "db");
  EXPECT_EQ(s.Spec.Backend.Target.Port, "5432");
  EXPECT_TRUE(s.Spec.Attributes.Addresses.empty());
  EXPECT_EQ(s.Spec.CertSettings.DNSNames, Strings{"db.example"});
  EXPECT_TRUE(s.Spec.CertSettings.CustomTLSCert.Enabled);
  EXPECT_EQ(s.Spec.HTTPSettings.HTTPRedirect.URL, "https://db.example/");
  EXPECT_FALSE(s.Spec.HTTPSettings.Enabled);
  EXPECT_EQ(s.Spec.HTTPSettings.OIDCSettings.APIPath, "/v2");
  EXPECT_EQ(s.Spec.HTTPSettings.OIDCSettings.PostAuthRedirectPath, "/");
  EXPECT_FALSE(r.value[0].OIDCClient);
}

TEST(ServicesFile, MixedTakesOnlyTheNewFormat) {
  auto r = ReadServicesFile(Fixture("mixed.json"));
  ASSERT_FALSE(r.err) << r.err.What();
  EXPECT_EQ(Names(r.value), Strings{"web"});
}

TEST(ServicesFile, EmptyAndBadFiles) {
  auto empty = ReadServicesFile(Fixture("empty.json"));
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.empty());
  EXPECT_EQ(ReadServicesFile("").err.What(), "service file is disabled");
  for (const char* bad : {"notarray.json", "badtype.json", "missing.json"}) {
    EXPECT_TRUE(ReadServicesFile(Fixture(bad)).err) << bad;
  }
}

TEST(ServicesFile, HostTagAndClusterFilter) {
  auto r = ReadServicesFile(Fixture("new.json"));
  ASSERT_FALSE(r.err);
  struct Case {
    std::string what;
    HostTags tags;
    std::string cluster;
    Strings want;
  };
  const std::string zone = "com.sorvelops.hosttag.zone", rack = "com.sorvelops.hosttag.rack";
  for (const auto& c : std::vector<Case>{
           {"zone a, rack r9, c1", {{zone, "a"}, {rack, "r9"}}, "c1", {"web", "edge"}},
           {"one of two selectors matches", {{zone, "a"}, {rack, "r1"}}, "c1", {"web"}},
           {"zone b", {{zone, "b"}}, "c1", {"web"}},
           {"no tags", {}, "c1", {}},
           {"any cluster", {{zone, "a"}, {rack, "r9"}}, "*", {"web", "billing", "edge"}},
           {"cluster c2", {}, "c2", {"billing"}},
           {"cluster unknown", {{zone, "a"}}, "", {}},
       }) {
    EXPECT_EQ(Names(FilterServicesByHostTagsAndCluster(r.value, c.tags, c.cluster)), c.want)
        << c.what;
  }
  // Only empty selectors: every host.
  auto spec = std::make_shared<Info>();
  spec->Metadata = {"open", "", "c1", {}};
  spec->Spec.Attributes.HostTagSelector = {LabelSelector{}, std::nullopt};
  EXPECT_EQ(Names(FilterServicesByHostTagsAndCluster({{spec, nullptr}}, {}, "c1")),
            Strings{"open"});
}

}  // namespace
}  // namespace nk::common::service
