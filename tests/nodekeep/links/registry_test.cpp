// The link registry's core tables: shared records, activity marks, learned-once updates,
// silencing, the resync list and the agent's own links.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/nodekeep/links/fixture.h"
#include "tests/nodekeep/log_capture.h"
#include "util/gofmt.h"

namespace nk::nodekeep::links {
namespace {

using testing::Accept;
using testing::Connect;
using testing::Registry;

std::vector<uint64_t> IDs(const std::vector<LinkPtr>& recs) {
  std::vector<uint64_t> out;
  for (const auto& r : recs) out.push_back(std::stoull(r->LinkID, nullptr, 16));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LinkMap, RecordsAreSharedAndOutliveDeletion) {
  Registry r;
  auto rec = Connect(0x1a);
  r.m.Add(0x1a, rec);
  EXPECT_EQ(r.m.Get(0x1a), rec);  // the stored record itself
  EXPECT_FALSE(rec->InsertTime.IsZero());
  ASSERT_EQ(r.m.UpdateIP(0x1a, "10.0.0.1"), rec);
  EXPECT_EQ(rec->SrcIP, "10.0.0.1");  // holders see later updates

  r.m.Del({0x1a});
  EXPECT_FALSE(r.m.Exists(0x1a));
  EXPECT_EQ(r.m.Get(0x1a), nullptr);
  EXPECT_EQ(rec->LinkID, "000000000000001a");  // still valid for its holder
  EXPECT_EQ(r.m.UpdateIP(0x1a, "10.0.0.3"), nullptr);
}

TEST(LinkMap, UnknownLinksChangeNothing) {
  Registry r;
  ::nk::testing::LogCapture logs;
  r.m.Del({7});
  EXPECT_EQ(r.m.Type(0xabc).err.What(), "Unknown link abc");
  EXPECT_EQ(r.m.SetActive(0xabc).What(), "Unknown link abc");
  EXPECT_EQ(r.m.ClearActive(0xabc).What(), "unknown link");
  EXPECT_EQ(r.m.UpdateL7Proto(0xabc, common::HTTP), nullptr);
  r.m.SetHostNet(0xabc);
  EXPECT_FALSE(r.m.HostNet(0xabc));
  EXPECT_TRUE(r.m.GetAll().empty());
  EXPECT_EQ(logs.Count("link abc"), 0);
}

TEST(LinkMap, ActivityMarks) {
  Registry r;
  ::nk::testing::LogCapture logs;
  r.m.Add(0x2b, Connect(0x2b));
  EXPECT_FALSE(r.m.SetActive(0x2b));  // active since Add: nothing logged
  EXPECT_EQ(logs.Count("setting link 2b active"), 0);
  EXPECT_FALSE(r.m.ClearActive(0x2b));
  bool seen = false, active = true;
  r.m.Walk([&](uint64_t id, const LinkPtr&, bool a) {
    seen = id == 0x2b;
    active = a;
  });
  EXPECT_TRUE(seen);
  EXPECT_FALSE(active);  // the entry stays, with false
  EXPECT_FALSE(r.m.SetActive(0x2b));
  EXPECT_FALSE(r.m.SetActive(0x2b));
  EXPECT_EQ(logs.Count("INFO clearing active for link 2b"), 1);
  EXPECT_EQ(logs.Count("INFO setting link 2b active"), 1);
}

TEST(LinkMap, L7ProtocolIsLearnedOnce) {
  const struct {
    common::L7ProtoType first;
    const char* want;  // nullptr: not taken
  } cases[] = {
      {common::HTTP, "HTTP"},
      {common::MYSQL, "MYSQL"},
      {common::TLS, "TLS"},
      {common::UNKNOWN_L7_PROTO, nullptr},
      {common::DUMMY_L7_PROTO, nullptr},
      {common::MAX_SIZE_L7_PROTO, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.first);
    Registry r;
    auto rec = Connect(1);
    r.m.Add(1, rec);
    LinkPtr got = r.m.UpdateL7Proto(1, tc.first);
    EXPECT_EQ(got, tc.want ? rec : nullptr);
    EXPECT_EQ(rec->L7Protocol, tc.want ? tc.want : "UNKNOWN_L7_PROTO");
    // A later recognised protocol teaches nothing once one was learned.
    LinkPtr again = r.m.UpdateL7Proto(1, common::HTTP);
    EXPECT_EQ(again != nullptr, tc.want == nullptr);
    EXPECT_EQ(rec->L7Protocol, tc.want ? tc.want : "HTTP");
  }
}

TEST(LinkMap, MissingAddressIsLearnedOnce) {
  Registry r;
  auto c = Connect(1), a = Accept(2);
  r.m.Add(1, c);
  r.m.Add(2, a);
  EXPECT_EQ(r.m.UpdateIP(1, ""), nullptr);
  EXPECT_EQ(r.m.UpdateIP(1, "10.1.1.1"), c);
  EXPECT_EQ(r.m.UpdateIP(1, "10.1.1.2"), nullptr);
  EXPECT_EQ(c->SrcIP, "10.1.1.1");
  EXPECT_EQ(r.m.UpdateIP(2, "10.2.2.2"), a);  // an ACCEPT link learns its own address
  EXPECT_EQ(a->DestIP, "10.2.2.2");
  EXPECT_EQ(a->SrcIP, "10.0.0.1");

  auto odd = Connect(3);
  odd->Type = "OTHER";
  r.m.Add(3, odd);
  EXPECT_EQ(r.m.UpdateIP(3, "10.3.3.3"), nullptr);
}

TEST(LinkMap, Silencing) {
  Registry r;
  ::nk::testing::LogCapture logs;
  auto a = Accept(0x10), b = Accept(0x11);
  a->DestID = "ctr-a";
  b->DestID = "ctr-b";
  r.m.Add(0x10, a);
  r.m.Add(0x11, b);
  r.m.Silence({"zz", "ff", "10", "11"});
  logs.Sync();
  EXPECT_EQ(logs.Count("WARN failed to parse link zz: strconv.ParseUint: parsing \"zz\": invalid "
                       "syntax"),
            1);
  EXPECT_EQ(logs.Count("WARN skipping silencing unknown link ff"), 1);
  EXPECT_EQ(logs.Count("INFO silenced link 10"), 1);
  EXPECT_TRUE(r.m.Silenced(0x10));
  EXPECT_FALSE(r.m.Silenced(0xff));

  // A message of many IDs that do not parse names the period's first hundred and counts the rest.
  std::vector<std::string> bad(5000);
  bad.push_back("11");
  r.m.Silence(bad);
  logs.Sync();
  EXPECT_EQ(logs.Count("WARN failed to parse link : "), 99);  // zz took one of the period's
  EXPECT_EQ(logs.Count("WARN failed to parse 4901 more links"), 1);
  EXPECT_EQ(logs.Count("INFO silenced link 11"), 2);  // once before, once in this message

  // So does a message of many IDs that parse but name no registered link; the hundred named
  // are a period's, of which the first message took one.
  std::vector<std::string> unknown;
  for (int i = 0; i < 5000; i++) unknown.push_back(util::gofmt("%x", 0x1000 + i));
  unknown.push_back("10");
  r.m.Silence(unknown);
  logs.Sync();
  EXPECT_EQ(logs.Count("WARN skipping silencing unknown link "), 100);  // ff above, 99 here
  EXPECT_EQ(logs.Count("WARN skipping silencing 4901 more unknown links"), 1);
  EXPECT_EQ(logs.Count("INFO silenced link 10"), 2);

  EXPECT_TRUE(r.m.UnSilence({"ctr-c"}).empty());
  EXPECT_TRUE(r.m.Silenced(0x10));
  auto back = r.m.UnSilence({"ctr-a"});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], a);
  EXPECT_FALSE(r.m.Silenced(0x10));
  EXPECT_TRUE(r.m.Silenced(0x11));
  r.m.UnSilenceAll();
  EXPECT_FALSE(r.m.Silenced(0x11));
}

// A run of messages of IDs the registry cannot use (the controller's discards repeated for links
// long gone): per period, a hundred of each kind named and one count line, wherever the message
// boundaries fall; every ID is named or counted in the end.
TEST(LinkMap, UnusableIDLinesAreBoundedPerPeriodAcrossMessages) {
  struct Case {
    const char* what;
    std::string (*id)(int);
    const char* named;        // the line naming one ID
    const char* countBefore;  // the count line around its number
    const char* countAfter;
  };
  const Case cases[] = {
      {"unknown", [](int i) { return util::gofmt("%x", 0x100000 + i); },
       "WARN skipping silencing unknown link ", "WARN skipping silencing ", " more unknown links"},
      {"unparsable", [](int i) { return util::gofmt("x%d", i); }, "WARN failed to parse link x",
       "WARN failed to parse ", " more links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry r;
    r.m.Add(0x10, Accept(0x10));
    ::nk::testing::LogCapture logs;
    constexpr int kMessages = 400, kIDs = 100;  // a period's worth: 40,000 IDs
    int next = 0;
    auto send = [&](int messages) {
      for (int m = 0; m < messages; m++) {
        std::vector<std::string> ids;
        for (int i = 0; i < kIDs; i++) ids.push_back(c.id(next++));
        r.m.Silence(ids);
      }
    };
    auto countLines = [&](const std::string& text) {
      std::vector<uint64_t> counts;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        const std::string_view before = c.countBefore, after = c.countAfter;
        if (line.starts_with(before) && line.ends_with(after) &&
            line.find(" link ") == std::string::npos)
          counts.push_back(std::stoull(line.substr(before.size())));
      }
      return counts;
    };

    send(kMessages);
    std::string text = logs.Sync();
    EXPECT_EQ(logs.Count(c.named), 100);
    // The first message named its hundred; the second's were counted then, the rest held.
    EXPECT_EQ(countLines(text), std::vector<uint64_t>{100});
    EXPECT_LT(text.size(), 12000u);  // a line per message would be 400

    r.clock.Advance(std::chrono::seconds(61));
    send(kMessages);
    text = logs.Sync();
    EXPECT_EQ(logs.Count(c.named), 200);
    EXPECT_EQ(countLines(text), (std::vector<uint64_t>{100, 39800}));
    EXPECT_LT(text.size(), 24000u);

    // A later message with nothing to warn about writes what was held back.
    r.m.Silence({"10"});
    EXPECT_EQ(countLines(logs.Sync()), (std::vector<uint64_t>{100, 39800}));
    r.clock.Advance(std::chrono::seconds(61));
    r.m.Silence({"10"});
    EXPECT_EQ(countLines(logs.Sync()), (std::vector<uint64_t>{100, 39800, 39900}));
  }
}

TEST(LinkMap, ResyncLeavesOutQueuedFoldedAndOwnSilencedLinks) {
  Registry r;
  ::nk::testing::LogCapture logs;
  for (uint64_t id : {1, 2, 3, 4, 5, 6}) {
    r.m.Add(id, Connect(id, "10.0.0.2", 80, id == 4 ? testing::kAgentPid : 1));
  }
  r.m.SetResolve(1, {1, 2, 3, 4}, 100);  // waiting for resolution
  r.supers->Add(2, 3);                   // folded into superlink 3
  r.supers->Add(3, 3);                   // a superlink of itself is sent
  r.m.Silence({"4", "5"});               // 4 is the agent's own
  r.m.UnSilenceAll();
  r.m.Silence({"4", "5"});
  EXPECT_EQ(IDs(r.m.GetAll()), (std::vector<uint64_t>{3, 5, 6}));
  logs.Sync();
  EXPECT_EQ(logs.Count("INFO not sending unresolved link 0000000000000001"), 1);
  EXPECT_EQ(logs.Count("INFO link 0000000000000002 is superlink 0000000000000003, not sending "
                       "link 0000000000000002"),
            1);
  r.m.UnSilenceAll();
  EXPECT_EQ(IDs(r.m.GetAll()), (std::vector<uint64_t>{3, 4, 5, 6}));
}

TEST(LinkMap, AgentsOwnLinks) {
  Registry r;
  const struct {
    const char* name;
    int32_t tgid;
    const char* type;
    const char* ip;
    uint64_t port;
    bool filtered;
  } cases[] = {
      {"to the controller", testing::kAgentPid, "CONNECT", "10.9.9.9", 8443, false},
      {"to another port", testing::kAgentPid, "CONNECT", "10.9.9.9", 80, true},
      {"to another address", testing::kAgentPid, "CONNECT", "10.9.9.8", 8443, true},
      {"accepted", testing::kAgentPid, "ACCEPT", "10.9.9.9", 8443, true},
      {"another process", 77, "CONNECT", "10.0.0.5", 80, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rec = testing::Link(1, tc.type, tc.ip, tc.port, tc.tgid);
    EXPECT_EQ(r.m.FilteredNodekeepLink(*rec), tc.filtered);
  }
  EXPECT_TRUE(r.m.IgnoreLinks("noisy"));
  EXPECT_FALSE(r.m.IgnoreLinks("quiet"));
}

TEST(LinkMap, HostPortBindings) {
  Registry r;
  auto a = Accept(1, 8080), b = Accept(2, 8080), c = Accept(3, 9090), d = Accept(4, 7070);
  b->DestIP = "10.2.2.2";
  for (const auto& [id, rec] : {std::pair{1, a}, {2, b}, {3, c}, {4, d}}) r.m.Add(id, rec);
  r.m.Add(5, Connect(5));
  for (uint64_t id : {1, 2, 3, 5}) r.m.SetHostNet(id);
  EXPECT_TRUE(r.m.HostNet(1));
  EXPECT_FALSE(r.m.HostNet(4));
  EXPECT_TRUE(r.m.ClearActive(3) == util::Error());  // inactive links count too
  auto got = r.m.ActiveHostIPPorts();
  std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) {
    return std::tie(x.HostIP, x.HostPort) < std::tie(y.HostIP, y.HostPort);
  });
  EXPECT_EQ(got, (std::vector<common::PortBindingInfo>{
                     {"", "8080"}, {"", "9090"}, {"10.2.2.2", "8080"}}));
}

TEST(LinkMap, AddReplacesTheRecordAndKeepsWhatWasLearned) {
  Registry r;
  auto first = Connect(1), second = Connect(1);
  r.m.Add(1, first);
  ASSERT_TRUE(r.m.UpdateL7Proto(1, common::MYSQL));
  r.m.Silence({"1"});
  r.m.Add(1, nullptr);  // ignored
  EXPECT_EQ(r.m.Get(1), first);
  r.m.Add(1, second);
  EXPECT_EQ(r.m.Get(1), second);
  EXPECT_TRUE(r.m.Silenced(1));
  EXPECT_EQ(r.m.UpdateL7Proto(1, common::HTTP), nullptr);
}

}  // namespace
}  // namespace nk::nodekeep::links
