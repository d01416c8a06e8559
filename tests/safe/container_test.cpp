// The locked container record: label operations, addresses and copies.

#include "safe/container.h"

#include "common/service/service.h"

#include <gtest/gtest.h>

#include <thread>

namespace nk::safe {
namespace {

ContainerPtr Make(std::optional<Labels> labels, std::vector<std::string> ips = {}) {
  auto r = std::make_shared<common::ContainerEventsInfo>();
  r->ContainerID = "c1";
  r->Labels = std::move(labels);
  r->ContainerIPs = std::move(ips);
  return NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r);
}

TEST(LockedContainer, MadeFromARecordWithoutLabels) {
  EXPECT_EQ(NewContainerEventsInfo(common::PROCESS_CONTAINER_TYPE, nullptr), nullptr);
  auto c = Make(std::nullopt);
  ASSERT_TRUE((*c)->Labels.has_value());
  EXPECT_TRUE((*c)->Labels->empty());
  EXPECT_EQ(c->CType, common::DOCKER_CONTAINER_TYPE);
  EXPECT_FALSE(c->RestoreLabel("a"));
  EXPECT_EQ(c->GetLabel("a"), (std::pair<std::string, bool>{"", false}));
}

TEST(LockedContainer, AddLabels) {
  const struct {
    const char* name;
    Labels add;
    std::optional<std::map<std::string, bool>> blacklist;
    bool changed;
    Labels after;
  } cases[] = {
      {"same value", {{"a", "1"}}, std::nullopt, false, {{"a", "1"}}},
      {"new value", {{"a", "2"}}, std::nullopt, true, {{"a", "2"}}},
      {"new key", {{"b", "1"}}, std::nullopt, true, {{"a", "1"}, {"b", "1"}}},
      {"blacklisted key skipped",
       {{"a", "2"}, {"b", "1"}},
       std::map<std::string, bool>{{"a", true}},
       true,
       {{"a", "1"}, {"b", "1"}}},
      {"only a blacklisted change",
       {{"a", "2"}},
       std::map<std::string, bool>{{"a", true}},
       false,
       {{"a", "1"}}},
      {"blacklist false skips nothing",
       {{"a", "2"}, {"b", "1"}},
       std::map<std::string, bool>{{"a", false}},
       true,
       {{"a", "2"}, {"b", "1"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Make(Labels{{"a", "1"}});
    bool changed =
        tc.blacklist ? c->AddLabelsWithBlacklistKeys(tc.add, &*tc.blacklist) : c->AddLabels(tc.add);
    EXPECT_EQ(changed, tc.changed);
    EXPECT_EQ(*(*c)->Labels, tc.after);
  }
}

TEST(LockedContainer, StripLabels) {
  auto c = Make(Labels{{"com.x.a", "1"}, {"com.x.b", "2"}, {"other", "3"}});
  EXPECT_FALSE(c->StripLabels("none."));
  EXPECT_EQ((*c)->Labels->size(), 3u);
  EXPECT_TRUE(c->StripLabels("com.x."));
  EXPECT_EQ(*(*c)->Labels, (Labels{{"other", "3"}}));
  EXPECT_TRUE(c->StripLabels(""));
  EXPECT_TRUE((*c)->Labels->empty());
}

TEST(LockedContainer, RestoreLabel) {
  // Initial labels: a=1, b=2. Each case changes the current labels, then restores one key.
  const struct {
    const char* name;
    Labels add;
    const char* strip;  // a prefix to strip first, or nullptr
    const char* key;
    bool changed;
    Labels after;
  } cases[] = {
      {"absent in both", {}, nullptr, "z", false, {{"a", "1"}, {"b", "2"}}},
      {"added later is deleted", {{"x", "1"}}, nullptr, "x", true, {{"a", "1"}, {"b", "2"}}},
      {"deleted is put back", {}, "a", "a", true, {{"a", "1"}, {"b", "2"}}},
      {"changed is put back", {{"b", "9"}}, nullptr, "b", true, {{"a", "1"}, {"b", "2"}}},
      {"unchanged", {{"x", "1"}}, nullptr, "b", false, {{"a", "1"}, {"b", "2"}, {"x", "1"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Make(Labels{{"a", "1"}, {"b", "2"}});
    c->AddLabels(tc.add);
    if (tc.strip) c->StripLabels(tc.strip);
    EXPECT_EQ(c->RestoreLabel(tc.key), tc.changed);
    EXPECT_EQ(*(*c)->Labels, tc.after);
    EXPECT_FALSE(c->RestoreLabel(tc.key)) << "a second restore changes nothing";
  }
}

TEST(LockedContainer, AppendIP) {
  using V = std::vector<std::string>;
  const struct {
    V before;
    bool present;
    V after;
  } cases[] = {
      {{""}, false, {"10.0.0.5"}},
      {{"10.0.0.5"}, true, {"10.0.0.5"}},
      {{"", "10.0.0.6"}, false, {"", "10.0.0.6", "10.0.0.5"}},
      {{}, false, {"10.0.0.5"}},
  };
  for (const auto& tc : cases) {
    auto c = Make(Labels{}, tc.before);
    EXPECT_EQ(c->AppendIP("10.0.0.5"), tc.present);
    EXPECT_EQ((*c)->ContainerIPs, tc.after);
  }
}

TEST(LockedContainer, CopiesAreTheirOwn) {
  auto c = Make(Labels{{"a", "1"}});
  EXPECT_EQ(c->CopyContainerIPs(), std::nullopt);
  c->AppendIP("10.0.0.1");
  auto ips = c->CopyContainerIPs();
  ASSERT_TRUE(ips);
  ips->push_back("10.0.0.2");
  EXPECT_EQ((*c)->ContainerIPs, std::vector<std::string>{"10.0.0.1"});

  common::ContainerEventsInfo copy = c->Copy();
  (*copy.Labels)["a"] = "2";
  copy.ContainerIPs.clear();
  EXPECT_EQ(c->GetLabel("a").first, "1");
  EXPECT_EQ((*c)->ContainerIPs.size(), 1u);
}

TEST(LockedContainer, ServiceSlot) {
  auto c = Make(Labels{});
  EXPECT_EQ(c->ServiceInfo(), nullptr);
  auto spec = std::make_shared<const common::service::Info>();
  c->SetServiceInfo(spec);
  EXPECT_EQ(c->ServiceInfo(), spec);
  c->DelServiceInfo();
  EXPECT_EQ(c->ServiceInfo(), nullptr);
}

// Writers and readers on one record from several threads: the tsan build checks the locking.
TEST(LockedContainer, ConcurrentUse) {
  auto c = Make(Labels{});
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      const std::string key = std::string(1, static_cast<char>('k' + t));
      for (int i = 0; i < 500; i++) {
        c->AddLabels({{key, std::to_string(i)}});
        c->AppendIP(std::string("10.0.") + std::to_string(t) + "." + std::to_string(i % 7));
        c->GetLabel("k");
        c->CopyContainerIPs();
        c->Copy();
        c->RestoreLabel(key);
        auto reader = c->RLocker();
        std::lock_guard lk(reader);
        EXPECT_FALSE((*c)->ContainerIPs.empty());
      }
    });
  }
  ts.clear();
  EXPECT_EQ((*c)->ContainerIPs.size(), 28u);
}

}  // namespace
}  // namespace nk::safe
