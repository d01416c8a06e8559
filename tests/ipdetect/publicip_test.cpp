#include "ipdetect/publicip.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/ipdetect/fake_metadata.h"

namespace nk::ipdetect {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeMetadata;

const std::string kAWS(kAWSPublicIPPath);
const std::string kGCE(kGCEPublicIPPath);
const Answer kGCEAnswer{200, "198.51.100.4\n", {}, "Metadata-Flavor: Google"};

TEST(ParseRespTest, Answers) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* want_ip;
    const char* want_err;
  };
  const Case cases[] = {
      {"address and newline", 200, "203.0.113.7\n", "203.0.113.7", ""},
      {"IPv6 in blanks", 299, " \t2001:db8::7 \r\n", "2001:db8::7", ""},
      {"HTML page", 200, "<html><body>203.0.113.7</body></html>",
       "<html><body>203.0.113.7</body></html>", "invalid IP"},
      {"empty body", 200, "", "", "invalid IP"},
      {"address with zone", 200, "fe80::1%eth0", "fe80::1%eth0", "invalid IP"},
      {"not found", 404, "203.0.113.7", "", "bad status code"},
      {"redirect", 302, "", "", "bad status code"},
      {"below 200", 199, "203.0.113.7", "", "bad status code"},
  };
  for (const auto& c : cases) {
    const httpclient::Response resp{c.status, c.body};
    auto [ip, err] = parseResp(&resp);
    EXPECT_EQ(ip, c.want_ip) << c.name;
    EXPECT_EQ(err.What(), c.want_err) << c.name;
  }
  EXPECT_EQ(parseResp(nullptr).err.What(), "nil resp");
}

class PublicIPTest : public ::testing::Test {
 protected:
  std::vector<std::string> Paths() {
    std::vector<std::string> p;
    for (const auto& r : fake_.Requests()) p.push_back(r.path);
    return p;
  }
  FakeMetadata fake_;
  httpclient::Client client_{2s};
};

TEST_F(PublicIPTest, SettingsChooseSources) {
  struct Case {
    const char* setting;
    std::map<std::string, Answer> answers;
    std::string want_ip;
    std::string want_err;
    std::vector<std::string> want_paths;
  };
  const std::vector<Case> cases = {
      {"aws", {{kAWS, {200, "203.0.113.7\n"}}}, "203.0.113.7", "", {kAWS}},
      {"AWS", {{kAWS, {200, "203.0.113.7"}}}, "203.0.113.7", "", {kAWS}},
      {"aws", {}, "", "bad status code", {kAWS}},
      {"gce", {{kGCE, kGCEAnswer}}, "198.51.100.4", "", {kGCE}},
      {"Gce",
       {{kGCE, {200, "<html>metadata</html>", {}, "Metadata-Flavor: Google"}}},
       "<html>metadata</html>",
       "invalid IP",
       {kGCE}},
      {"default",
       {{kAWS, {404, ""}}, {kGCE, kGCEAnswer}, {"/", {200, "192.0.2.1"}}},
       "198.51.100.4",
       "",
       {kAWS, kGCE}},
      {"default",
       {{kAWS, {200, "<html></html>"}}, {kGCE, {404, ""}}, {"/", {200, "192.0.2.1"}}},
       "192.0.2.1",
       "",
       {kAWS, kGCE, "/"}},
      // With every source failing only the echo service's failure is returned.
      {"default",
       {{kAWS, {404, ""}}, {kGCE, {200, "x"}}, {"/", {200, "<html></html>"}}},
       "<html></html>",
       "invalid IP",
       {kAWS, kGCE, "/"}},
      {"none", {{kAWS, {200, "203.0.113.7"}}}, "", "public IP discovery disabled", {}},
      {"NONE", {}, "", "public IP discovery disabled", {}},
      {"Aws2", {{kAWS, {200, "203.0.113.7"}}}, "", "invalid setting Aws2", {}},
      {"", {}, "", "invalid setting ", {}},
  };
  for (const auto& c : cases) {
    FakeMetadata fake;
    for (const auto& [path, a] : c.answers) fake.Set(path, a);
    auto [ip, err] = PublicIP(&client_, c.setting, fake.Endpoints());
    EXPECT_EQ(ip, c.want_ip) << c.setting;
    EXPECT_EQ(err.What(), c.want_err) << c.setting;
    std::vector<std::string> paths;
    for (const auto& r : fake.Requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, c.want_paths) << c.setting;
  }
}

TEST_F(PublicIPTest, GCERequestCarriesMetadataFlavor) {
  fake_.Set(kGCE, kGCEAnswer);
  auto [ip, err] = PublicIP(&client_, "gce", fake_.Endpoints());
  ASSERT_FALSE(err) << err.What();
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["metadata-flavor"], "Google");
}

TEST_F(PublicIPTest, DefaultOutsideAnyCloudUsesEcho) {
  // The metadata addresses refuse connections, as they do on a host outside any cloud.
  fake_.Set("/", {200, "192.0.2.44\n"});
  PublicIPEndpoints ep{testing::ClosedAddress(), testing::ClosedAddress(), fake_.Address()};
  auto [ip, err] = PublicIP(&client_, "default", ep);
  EXPECT_FALSE(err) << err.What();
  EXPECT_EQ(ip, "192.0.2.44");
  EXPECT_EQ(Paths(), std::vector<std::string>{"/"});
}

TEST_F(PublicIPTest, SlowSourceTimesOutAndDefaultMovesOn) {
  fake_.Set(kAWS, {200, "203.0.113.7", 30s});
  fake_.Set(kGCE, kGCEAnswer);
  const httpclient::Client quick(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto aws = PublicIP(&quick, "aws", fake_.Endpoints());
  EXPECT_TRUE(aws.err);
  EXPECT_EQ(aws.value, "");
  auto dflt = PublicIP(&quick, "default", fake_.Endpoints());
  EXPECT_FALSE(dflt.err) << dflt.err.What();
  EXPECT_EQ(dflt.value, "198.51.100.4");
  // Both calls ended long before the slow answer would have come.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(PublicIPTest, OversizedBodyIsRefused) {
  fake_.Set("/", {200, std::string(httpclient::kDefaultMaxBody + 1, '1')});
  PublicIPEndpoints ep{testing::ClosedAddress(), testing::ClosedAddress(), fake_.Address()};
  auto [ip, err] = PublicIP(&client_, "default", ep);
  EXPECT_TRUE(err);
  EXPECT_EQ(ip, "");
}

TEST_F(PublicIPTest, NoClient) {
  fake_.Set(kAWS, {200, "203.0.113.7"});
  for (const char* setting : {"aws", "gce", "default", "none"}) {
    auto [ip, err] = PublicIP(nullptr, setting, fake_.Endpoints());
    EXPECT_TRUE(err) << setting;
    EXPECT_EQ(ip, "") << setting;
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace nk::ipdetect
