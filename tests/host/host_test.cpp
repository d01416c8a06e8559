// Host addresses, networks, bridges and the public address, read from a test namespace.
#include "host/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "testing/netns/netns.h"
#include "tests/ipdetect/fake_metadata.h"

namespace nk::host {
namespace {

using ipdetect::testing::FakeMetadata;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    auto [ns, err] = testnet::NetNs::Create();
    ASSERT_FALSE(err) << err.What();
    ns_ = std::move(ns);
    for (const auto& c : std::vector<std::vector<std::string>>{
             {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
             {"addr", "add", "10.0.0.5/24", "dev", "v0"},
             {"addr", "add", "fe80::1/64", "dev", "v0", "nodad"},
             {"link", "add", "docker0", "type", "bridge"},
             {"addr", "add", "172.17.0.1/16", "dev", "docker0"},
             // The metadata service's fixed address answers here without being a host address.
             {"route", "add", "local", std::string(common::kAWSMetadataAddress) + "/32", "dev",
              "lo"},
         }) {
      ASSERT_FALSE(ns_->Ip(c)) << c[0] << " " << c[1];
    }
    // The metadata stand-in listens at the service's fixed address inside the namespace.
    fake_ =
        ns_->Call([] { return std::make_unique<FakeMetadata>(common::kAWSMetadataAddress, 80); });
  }
  void TearDown() override { fake_.reset(); }

  Info GetInfo(Host& h) {
    return ns_->Call([&] { return h.GetInfo(); });
  }

  std::unique_ptr<testnet::NetNs> ns_;
  std::unique_ptr<FakeMetadata> fake_;
};

TEST_F(HostTest, AddressesNetworksAndPublicAddress) {
  fake_->Set(std::string(ipdetect::kAWSPublicIPPath), {200, "203.0.113.9\n"});
  Host h({"aws"});
  EXPECT_FALSE(h.HostIP("10.0.0.5")) << "nothing is known before the first GetInfo";
  EXPECT_TRUE(h.HostIPList().empty());

  Info info = GetInfo(h);
  ASSERT_FALSE(info.err) << info.err.What();
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  EXPECT_EQ(info.Host.Hostname, name);
  EXPECT_EQ(info.PublicIP, "203.0.113.9");
  ASSERT_EQ(info.Host.IPs.size(), 4u);
  EXPECT_EQ(info.Host.IPs.back(), "203.0.113.9") << "the public address comes last";
  const std::vector<std::string> local = {"10.0.0.5", "127.0.0.1", "172.17.0.1"};
  EXPECT_EQ(Sorted({info.Host.IPs.begin(), info.Host.IPs.end() - 1}), local)
      << "IPv6 addresses are skipped";
  std::vector<std::string> nets;
  for (const auto& n : info.Networks) nets.push_back(n.String());
  EXPECT_EQ(Sorted(nets),
            (std::vector<std::string>{"10.0.0.5/24", "127.0.0.1/8", "172.17.0.1/16"}));

  EXPECT_EQ(Sorted(h.HostIPList()), local) << "the public address is no host address";
  EXPECT_TRUE(h.HostIP("10.0.0.5"));
  EXPECT_FALSE(h.HostIP("203.0.113.9"));
  EXPECT_EQ(h.FilterIPs({"10.0.0.5", "172.17.0.2", "127.0.0.1", "10.0.0.6"}),
            (std::vector<std::string>{"172.17.0.2", "10.0.0.6"}));
}

TEST_F(HostTest, InterfaceMap) {
  Host h({"none"});
  Info info = GetInfo(h);
  ASSERT_FALSE(info.err) << info.err.What();
  EXPECT_EQ(info.PublicIP, "");
  EXPECT_EQ(info.Host.IPs.size(), 3u);
  EXPECT_TRUE(fake_->Requests().empty());

  const InterfaceMap& im = info.Interfaces;
  EXPECT_EQ(im.Bridges(), std::vector<std::string>{"docker0"});
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> links;
  for (const auto& [link, nets] : im.data) {
    auto& l = links[link.Name];
    l.first = link.Type;
    for (const auto& n : nets) l.second.push_back(n.String());
  }
  using L = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(links["lo"], (L{"device", {"127.0.0.1/8"}}));
  EXPECT_EQ(links["v0"], (L{"veth", {"10.0.0.5/24"}}));
  EXPECT_EQ(links["v1"], (L{"veth", {}}));
  EXPECT_EQ(links["docker0"], (L{"bridge", {"172.17.0.1/16"}}));

  const std::pair<const char*, bool> cases[] = {
      {"172.17.0.2", true},         // behind the bridge
      {"::ffff:172.17.0.9", true},  // the same network in IPv6 form
      {"172.18.0.2", false},        // beside it
      {"10.0.0.5", true},           // an interface address
      {"10.0.0.6", false},          // on the network of a link that is no bridge
      {"127.0.0.1", true},         {"fe80::2", false}, {"not an address", false}, {"", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(im.LocalAddress(ip), want) << ip;
}

TEST(IPNetTest, Text) {
  EXPECT_EQ((IPNet{{10, 0, 0, 5}, {255, 255, 255, 0}}).String(), "10.0.0.5/24");
  EXPECT_EQ((IPNet{{0, 0, 0, 0}, {0, 0, 0, 0}}).String(), "0.0.0.0/0");
  EXPECT_EQ((IPNet{{10, 1, 2, 3}, {255, 0, 255, 0}}).String(), "10.1.2.3/ff00ff00");
}

}  // namespace
}  // namespace nk::host
