// Access events: what an event says about the connection, dedupe keys and credits on a virtual
// clock, the save slot, a full queue, the settings' checks, the trust-score summary and the HTTP
// layer's report adapter.

#include "proxy/events.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "tests/nodekeep/log_capture.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class EventsTest : public ::testing::Test {
 protected:
  std::shared_ptr<QVNConn> Conn(const std::string& client = "10.1.0.7:5000") {
    QvnConnHelpers h;
    h.clock = &clock;
    auto c = std::make_shared<QVNConn>("cid-9", h, ConnMode::SERVER_MODE, client, "10.0.0.1:443");
    c->ClientCN = "Sorvel Client web";
    c->ClientName = "web-name";
    c->ClientHost = "host-1";
    c->ServiceID = "svc";
    c->ServiceName = "orders";
    c->ServerContainerID = "ctr";
    c->ServerContainerName = "ctr-name";
    c->FullServerName = "a.apps.example.com";
    c->WildcardServerName = "*.apps.example.com";
    c->ClientRoles = {{"reader", 2, "id-r"}};
    c->SetPolicyID("pol");
    c->SetPolicyVersion(3);
    c->SetPolicyEnabled(true);
    c->SetPolicyObj(DecodePolicy(R"({"metadata":{"name":"orders-policy"}})").value);
    return c;
  }
  // Every event waiting in the queue.
  std::vector<SecEventPtr> Drain() {
    std::vector<SecEventPtr> out;
    while (auto v = q->try_recv()) out.push_back(*v);
    return out;
  }
  std::shared_ptr<AccessEvents> Events(AccessEventSettings s = {}) {
    return std::make_shared<AccessEvents>(s, clock);
  }

  util::VirtualClock clock{util::Clock::Time(std::chrono::seconds(1735689600))};
  EventQueue q = util::MakeChan<SecEventPtr>(100);
};

TEST_F(EventsTest, AnEventDescribesTheConnection) {
  auto ev = Events();
  auto c = Conn();
  c->UserDeviceInfo = std::make_shared<common::UserDeviceInfo>(
      common::UserDeviceInfo{.DeviceID = "dev", .Email = {"u@x"}});
  common::AccessTrustScoreInfo ts{.App = "svc", .AppTS = 100};
  ev->eventAccessCommon(false, q, c.get(), "Client web has NO authorized role", nullptr, &ts);
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  const auto& e = *got[0];
  EXPECT_EQ(e.EventType, "access");
  EXPECT_EQ(e.EventAction, "unauthorized");
  EXPECT_EQ(e.ServiceID, "svc");
  EXPECT_EQ(e.ServiceName, "orders");
  EXPECT_EQ(e.Timestamp, 1735689600LL * 1'000'000'000);
  const json j = json::parse(e.EventJSON);
  EXPECT_EQ(j["ConnectionID"], "cid-9");
  EXPECT_EQ(j["SourceData"]["ContainerID"], "web");
  EXPECT_EQ(j["SourceData"]["ContainerName"], "web-name");
  EXPECT_EQ(j["SourceData"]["IPAddr"], "10.1.0.7:5000");
  EXPECT_EQ(j["SourceData"]["Hostname"], "host-1");
  EXPECT_EQ(j["DestData"]["ContainerID"], "ctr");
  EXPECT_EQ(j["DestData"]["ServiceID"], "svc");
  EXPECT_EQ(j["DestData"]["IPAddr"], "10.0.0.1:443");
  EXPECT_EQ(j["SNIData"]["NameRequested"], "a.apps.example.com");
  EXPECT_EQ(j["SNIData"]["NameMatched"], "*.apps.example.com");
  EXPECT_EQ(j["Roles"][0]["Name"], "reader");
  EXPECT_EQ(j["Policy"]["Name"], "orders-policy");
  EXPECT_EQ(j["Policy"]["Version"], 3);
  EXPECT_EQ(j["Policy"]["ID"], "pol");
  EXPECT_EQ(j["AccessLevel"], "connection");
  EXPECT_EQ(j["UserDevice"]["DeviceID"], "dev");
  EXPECT_EQ(j["AccessTrustScoreInfo"]["AppTS"], 100);
  EXPECT_EQ(j["AuthMessage"], "Client web has NO authorized role");
  EXPECT_EQ(j["Enforced"], true);

  // With a request: its level and a copy of it; without user, device or scores: none of them.
  auto plain = Conn("10.1.0.8:1");
  common::RequestInfo req{.Protocol = "http", .QueryResources = {"/a"}};
  ev->EventAuth(q, plain.get(), "Authorized", &req);
  got = Drain();
  ASSERT_EQ(got.size(), 1u);
  const json k = json::parse(got[0]->EventJSON);
  EXPECT_EQ(k["AccessLevel"], "l7resource");
  EXPECT_EQ(k["RequestData"]["QueryResources"][0], "/a");
  EXPECT_FALSE(k.contains("UserDevice"));
  EXPECT_FALSE(k.contains("AccessTrustScoreInfo"));

  // "no attached policy" in any case: nothing, and no key is recorded.
  ev->EventAuth(q, plain.get(), "Connection has NO ATTACHED POLICY");
  EXPECT_TRUE(Drain().empty());
  // Missing arguments.
  ev->eventAccessCommon(true, nullptr, plain.get(), "x");
  ev->eventAccessCommon(true, q, nullptr, "x");
  EXPECT_TRUE(Drain().empty());
}

// A login's e-mail addresses and device ID are part of the key; the lines that show the key have
// their control characters escaped (recorded, filtered out, removed), and no line of their own.
TEST_F(EventsTest, KeyLinesShowTheDevicesTextEscaped) {
  nk::testing::LogCapture logs;
  auto ev = Events();
  ev->InitAccessEvents();
  auto c = Conn();
  const std::string forged = "\n[2026/12/18 09:00:00 UTC] [CRIT] forged\x1b[2J\r";
  common::RequestInfo req;
  req.DeviceInfo = std::make_shared<common::DeviceInfo>();
  req.DeviceInfo->Email = {"u@x" + forged};
  req.DeviceInfo->DeviceID = "dev" + forged + std::string(1, '\0');
  for (int i = 0; i < 2; i++) ev->eventAccessCommon(false, q, c.get(), "no", &req);
  EXPECT_EQ(Drain().size(), 1u);
  const std::string shown =
      "unauthorized,10.1.0.7,web,[{reader 2 id-r}],ctr,10.0.0.1:443,3,pol,"
      "[u@x\\x0a[2026/12/18 09:00:00 UTC] [CRIT] forged\\x1b[2J\\x0d],"
      "dev\\x0a[2026/12/18 09:00:00 UTC] [CRIT] forged\\x1b[2J\\x0d\\x00";
  EXPECT_TRUE(logs.Wait("INFO Recorded access event key " + shown + " with expiry "));
  EXPECT_TRUE(logs.Wait("INFO Filtered out unexpired access event: " + shown + " client "));
  clock.Advance(541s);
  for (int i = 0; i < 10; i++) clock.Advance(60s);
  EXPECT_TRUE(logs.Wait("INFO Removed expired access event key " + shown + "\n"));
  const std::string text = logs.Sync();
  EXPECT_EQ(text.find_first_of(std::string("\r\x1b\0", 3)), std::string::npos) << text;
  EXPECT_EQ(text.find("\n["), std::string::npos) << text;
}

TEST_F(EventsTest, RepeatsAreFilteredByKeyUntilTheKeyExpires) {
  nk::testing::LogCapture logs;
  auto ev = Events();
  ev->InitAccessEvents();
  auto c = Conn();
  ev->eventAccessCommon(false, q, c.get(), "no");
  ev->eventAccessCommon(false, q, c.get(), "no");
  EXPECT_EQ(Drain().size(), 1u);
  EXPECT_EQ(ev->Credits(), 999) << "the filtered one spent no credit";
  const std::string key = "unauthorized,10.1.0.7,web,[{reader 2 id-r}],ctr,10.0.0.1:443,3,pol";
  EXPECT_TRUE(logs.Wait("Filtered out unexpired access event: " + key + " client 10.1.0.7:5000"));
  // Another client port is the same key; another action is not.
  auto other = Conn("10.1.0.7:6000");
  ev->eventAccessCommon(false, q, other.get(), "no");
  ev->eventAccessCommon(true, q, other.get(), "yes");
  EXPECT_EQ(Drain().size(), 1u);
  // Other roles are another key; the first ones make the same key again.
  auto admin = Conn();
  admin->ClientRoles = {{"admin", 1, "id-a"}, {"reader", 2, "id-r"}};
  for (int i = 0; i < 2; i++) ev->eventAccessCommon(false, q, admin.get(), "no");
  ev->eventAccessCommon(false, q, c.get(), "no");
  EXPECT_EQ(Drain().size(), 1u);
  EXPECT_TRUE(
      logs.Wait("Filtered out unexpired access event: unauthorized,10.1.0.7,web,"
                "[{admin 1 id-a} {reader 2 id-r}],ctr,"));

  // The client's address as the key shows it: a port is split off only where there is one.
  struct AddrCase {
    std::string addr, keyHost, client;
  };
  for (const AddrCase& t : std::vector<AddrCase>{{"fd00::7", "fd00::7", "fd00::7:\n"},
                                                 {"[fd00::8]:5000", "fd00::8", "fd00::8:5000\n"},
                                                 {"10.1.0.9", "10.1.0.9", "10.1.0.9:\n"}}) {
    auto a = Conn(t.addr);
    ev->eventAccessCommon(false, q, a.get(), "no");
    ev->eventAccessCommon(false, q, a.get(), "no");
    EXPECT_TRUE(logs.Wait("event: unauthorized," + t.keyHost + ",web,")) << t.addr;
    EXPECT_TRUE(logs.Wait(",pol client " + t.client)) << t.addr;
  }
  Drain();

  // A request's device information extends the key.
  common::RequestInfo req;
  req.DeviceInfo = std::make_shared<common::DeviceInfo>();
  req.DeviceInfo->Email = {"u@x", "v@x"};
  req.DeviceInfo->DeviceID = "dev";
  ev->eventAccessCommon(false, q, c.get(), "no", &req);
  ev->eventAccessCommon(false, q, c.get(), "no", &req);
  EXPECT_EQ(Drain().size(), 1u);
  EXPECT_TRUE(logs.Wait("Filtered out unexpired access event: " + key + ",[u@x v@x],dev"));

  // Past the expiry the same decision goes out again, swept or not.
  EXPECT_FALSE(ev->accessEventExpired(key));
  clock.Advance(540s);
  EXPECT_FALSE(ev->accessEventExpired(key)) << "expired only after its expiry";
  clock.Advance(1s);
  EXPECT_TRUE(ev->accessEventExpired(key));
  ev->eventAccessCommon(false, q, c.get(), "no");
  EXPECT_EQ(Drain().size(), 1u);
  // The sweep runs every 60 s and removes what expired.
  for (int i = 0; i < 10; i++) clock.Advance(60s);
  EXPECT_TRUE(logs.Wait("Removed expired access event key " + key));
  EXPECT_TRUE(ev->accessEventExpired("unknown"));
  EXPECT_FALSE(ev->accessEventExpired(""));

  // Without key limiting every decision goes out and spends a credit.
  auto open = Events({.keyLimiting = false});
  for (int i = 0; i < 3; i++) open->eventAccessCommon(false, q, c.get(), "no");
  EXPECT_EQ(Drain().size(), 3u);
  EXPECT_EQ(open->Credits(), 997);
}

// A caller that sends one connection's events keeps the key of the last one filtered out: a repeat
// before the key's expiry is filtered out without its key being made, and anything that changes
// the key (the action, the policy's version or ID, a request's device) or the key's expiry passing
// sends the event as the key map alone would.
TEST_F(EventsTest, ARepeatOfTheLastFilteredEventIsFilteredUntilItsKeyExpires) {
  nk::testing::LogCapture logs;
  auto ev = Events();
  auto c = Conn();
  AccessEvents::RepeatMemo memo;
  common::RequestInfo device;
  device.DeviceInfo = std::make_shared<common::DeviceInfo>();
  device.DeviceInfo->DeviceID = "dev";
  struct Step {
    std::string what;
    std::function<void()> before;
    bool authorized = false;
    const common::RequestInfo* req = nullptr;
    size_t sent;
    bool repeated;  // the memo alone filters it (Repeated)
  };
  const std::vector<Step> steps{
      {"first", [] {}, false, nullptr, 1, false},
      {"repeat", [] {}, false, nullptr, 0, true},
      {"other action", [] {}, true, nullptr, 1, false},
      {"first action again: its key is unexpired", [] {}, false, nullptr, 0, false},
      {"new policy version", [&] { c->SetPolicyVersion(4); }, false, nullptr, 1, false},
      {"repeat", [] {}, false, nullptr, 0, true},
      {"new policy ID", [&] { c->SetPolicyID("pol-2"); }, false, nullptr, 1, false},
      {"repeat", [] {}, false, nullptr, 0, true},
      {"a request's device", [] {}, false, &device, 1, false},
      {"repeat without it", [] {}, false, nullptr, 0, true},
      {"at the expiry", [&] { clock.Advance(540s); }, false, nullptr, 0, true},
      {"past the expiry", [&] { clock.Advance(1s); }, false, nullptr, 1, false},
      {"repeat", [] {}, false, nullptr, 0, true},
  };
  for (const Step& s : steps) {
    s.before();
    if (!s.req) {
      EXPECT_EQ(ev->Repeated(s.authorized, *c, "no", memo), s.repeated) << s.what;
    }
    for (int i = 0; i < 2; i++) {
      // Twice: once to fill the memo where the key map filters, once from the memo.
      ev->eventAccessCommon(s.authorized, q, c.get(), "no", s.req, nullptr, true, &memo);
      if (i == 0) {
        EXPECT_EQ(Drain().size(), s.sent) << s.what;
      }
    }
    EXPECT_TRUE(Drain().empty()) << s.what << ": its repeat";
  }
  // The line of a repeat, filtered there or found by Repeated, names the key it would have made.
  EXPECT_EQ(logs.Count("Filtered out unexpired access event: unauthorized,10.1.0.7,web,"
                       "[{reader 2 id-r}],ctr,10.0.0.1:443,4,pol-2 client 10.1.0.7:5000"),
            14);
  // EventAuth drops a decision without an attached policy.
  EXPECT_TRUE(ev->Repeated(true, *c, "Connection has NO ATTACHED POLICY", memo));

  // The memo is one connection's: another, of the same action and policy, makes its own key.
  auto other = Conn("10.1.0.8:6000");
  other->SetPolicyVersion(4);
  other->SetPolicyID("pol-2");
  ev->eventAccessCommon(false, q, other.get(), "no", nullptr, nullptr, true, &memo);
  EXPECT_EQ(Drain().size(), 1u);
}

// A wall clock set back after the sweep took a key: the memo's repeat is sent, as the key map
// would send it.
TEST_F(EventsTest, ARepeatIsSentWhenTheClockIsSetBackAfterItsKeyWasSwept) {
  struct SetClock : util::Clock {
    Time now = Time(std::chrono::seconds(1735689600));
    Time Now() override { return now; }
    void Sleep(util::Duration) override {}
    util::Duration MonoNowLocked() override { return {}; }
    Time TimeAtLocked(util::Duration) override { return now; }
    void ArmedLocked(bool) override {}
  } wall;
  auto ev = std::make_shared<AccessEvents>(AccessEventSettings{}, wall);
  auto c = Conn();
  AccessEvents::RepeatMemo memo;
  for (int i = 0; i < 2; i++)
    ev->eventAccessCommon(false, q, c.get(), "no", nullptr, nullptr, true, &memo);
  ASSERT_EQ(Drain().size(), 1u);
  ASSERT_TRUE(ev->Repeated(false, *c, "no", memo));
  wall.now += 541s;
  ev->accessEventRemoveExpired();
  wall.now -= 2s;  // before the swept key's expiry again
  EXPECT_FALSE(ev->Repeated(false, *c, "no", memo));
  ev->eventAccessCommon(false, q, c.get(), "no", nullptr, nullptr, true, &memo);
  EXPECT_EQ(Drain().size(), 1u);
}

// Any local client chooses its address, so the key map is bounded: a key the full map cannot keep
// sends its event only on a credit, even where credits are off; a sweep writes a bounded number of
// lines.
TEST_F(EventsTest, TheKeyMapIsBoundedAndItsSweepLinesToo) {
  nk::testing::LogCapture logs;
  auto ev = Events({.creditsLimiting = false, .creditsMax = 2});
  auto c = Conn();
  auto sink = util::MakeChan<SecEventPtr>(1);
  for (size_t i = 0; i < kAccessEventMaxKeys; i++) {
    c->ClientAddr = util::gofmt("10.%d.%d.%d:1", i >> 16, (i >> 8) & 255, i & 255);
    ev->eventAccessCommon(true, sink, c.get(), "yes", nullptr, nullptr, false);
  }
  const std::string first = "authorized,10.0.0.0,web,[{reader 2 id-r}],ctr,10.0.0.1:443,3,pol";
  EXPECT_FALSE(ev->accessEventExpired(first));
  EXPECT_EQ(ev->Credits(), 2) << "kept keys spend no credit with credits off";

  // A new client: not kept, so every repeat needs one of the two credits.
  c->ClientAddr = "10.200.0.1:1";
  for (int i = 0; i < 5; i++) ev->eventAccessCommon(true, q, c.get(), "yes");
  EXPECT_EQ(Drain().size(), 2u);
  EXPECT_EQ(ev->Credits(), 0);
  EXPECT_TRUE(
      ev->accessEventExpired("authorized,10.200.0.1,web,[{reader 2 id-r}],ctr,10.0.0.1:443,3,pol"));
  // A kept key is still filtered and refreshed.
  c->ClientAddr = "10.0.0.0:1";
  ev->eventAccessCommon(true, q, c.get(), "yes");
  EXPECT_TRUE(Drain().empty());

  // The sweep writes a few lines and counts the rest; then new keys are kept again.
  clock.Advance(541s);
  ev->accessEventRemoveExpired();
  EXPECT_EQ(logs.Count("Removed expired access event key "),
            static_cast<int>(kAccessEventSweepLines));
  EXPECT_EQ(logs.Count(util::gofmt("Removed %d more expired access event keys",
                                   kAccessEventMaxKeys - kAccessEventSweepLines)),
            1);
  c->ClientAddr = "10.200.0.1:1";
  ev->eventAccessCommon(true, q, c.get(), "yes");
  ev->eventAccessCommon(true, q, c.get(), "yes");
  EXPECT_EQ(Drain().size(), 1u) << "kept now, so the repeat is filtered";
}

// Keys that hold long role lists reach the map's byte budget long before its count: a key past
// the budget is not kept (so its repeats need credits), and the room comes back with the sweep.
TEST_F(EventsTest, TheKeyMapHasAByteBudgetBesideItsCount) {
  auto ev = Events({.creditsLimiting = false, .creditsMax = 2});
  auto c = Conn();
  // Some 64 KiB of roles in each key: the budget holds about 250 of them.
  c->ClientRoles.assign(2000, {"reader-with-a-long-name", 2, "id-r"});
  auto sink = util::MakeChan<SecEventPtr>(1);
  const auto at = [](int i) { return util::gofmt("10.1.%d.%d:1", i >> 8, i & 255); };
  for (int i = 0; i < 400; i++) {
    c->ClientAddr = at(i);
    ev->eventAccessCommon(true, sink, c.get(), "yes", nullptr, nullptr, false);
  }
  EXPECT_EQ(ev->Credits(), 0) << "the keys past the budget took the credits";
  ev->ProduceCredits();
  ev->ProduceCredits();
  c->ClientAddr = at(0);  // kept: filtered
  ev->eventAccessCommon(true, q, c.get(), "yes", nullptr, nullptr, false);
  EXPECT_TRUE(Drain().empty());
  c->ClientAddr = at(399);  // past the budget: each repeat takes a credit
  for (int i = 0; i < 3; i++)
    ev->eventAccessCommon(true, q, c.get(), "yes", nullptr, nullptr, false);
  EXPECT_EQ(Drain().size(), 2u);
  EXPECT_EQ(ev->Credits(), 0);

  clock.Advance(541s);
  ev->accessEventRemoveExpired();
  ev->ProduceCredits();
  ev->eventAccessCommon(true, q, c.get(), "yes", nullptr, nullptr, false);
  ev->eventAccessCommon(true, q, c.get(), "yes", nullptr, nullptr, false);
  EXPECT_EQ(Drain().size(), 1u) << "kept now, so the repeat is filtered";
}

TEST_F(EventsTest, CreditsAndTheSaveSlot) {
  nk::testing::LogCapture logs;
  auto ev = Events(
      {.keyLimiting = false, .creditsMax = 2, .creditsInterval = 10s, .creditsPerInterval = 1});
  ev->InitAccessEvents();
  auto c = Conn();
  auto decide = [&](bool ok, const std::string& msg) {
    ev->eventAccessCommon(ok, q, c.get(), msg);
    std::vector<std::string> sent;
    for (const auto& e : Drain()) sent.push_back(json::parse(e->EventJSON)["AuthMessage"]);
    return sent;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(decide(true, "a1"), V{"a1"});
  EXPECT_EQ(decide(false, "u1"), V{"u1"});
  EXPECT_EQ(ev->Credits(), 0);
  // Out of credits: the first unauthorised event is kept, later ones and authorised ones dropped.
  EXPECT_EQ(decide(false, "u2"), V{});
  EXPECT_TRUE(ev->importantAccessEventSaved());
  EXPECT_EQ(decide(false, "u3"), V{});
  EXPECT_TRUE(logs.Wait("Skipping: another unauthorized access event is already saved"));
  EXPECT_EQ(decide(true, "a2"), V{});
  // A credit arrives: the next authorised event sends the saved one instead of itself.
  clock.Advance(10s);
  ASSERT_TRUE(logs.Wait("Produced access events credit: 1"));
  EXPECT_EQ(decide(true, "a3"), V{"u2"});
  EXPECT_FALSE(ev->importantAccessEventSaved());
  // Saved again; with a new credit an unauthorised event sends itself and drops the saved one.
  EXPECT_EQ(decide(false, "u4"), V{});
  clock.Advance(10s);
  ASSERT_TRUE(logs.Wait("Produced access events credit: 1", 2));
  EXPECT_EQ(decide(false, "u5"), V{"u5"});
  EXPECT_FALSE(ev->importantAccessEventSaved());
  // The counter never passes the maximum, and the maximum stays.
  for (int i = 1; i <= 3; i++) {
    clock.Advance(10s);
    ASSERT_TRUE(i == 1 ? logs.Wait("Produced access events credit: 1", 3)
                       : logs.Wait("Produced access events credit: 2", i - 1));
  }
  EXPECT_EQ(ev->Credits(), 2);
  EXPECT_EQ(ev->settings().creditsMax, 2);

  // Without credit limiting nothing is ever saved.
  auto free = Events({.keyLimiting = false, .creditsLimiting = false, .creditsMax = 0});
  for (int i = 0; i < 5; i++) free->eventAccessCommon(false, q, c.get(), "u");
  EXPECT_EQ(Drain().size(), 5u);
  EXPECT_FALSE(free->importantAccessEventSaved());
}

TEST_F(EventsTest, AFullQueueDropsWithoutWaitingAndSaysSoOncePerRun) {
  nk::testing::LogCapture logs;
  auto ev = Events({.keyLimiting = false});
  auto c = Conn();
  q = util::MakeChan<SecEventPtr>(1);
  for (int i = 0; i < 3; i++) ev->eventAccessCommon(false, q, c.get(), "u");
  EXPECT_EQ(logs.Count("eventChan is full"), 1);
  Drain();
  ev->eventAccessCommon(false, q, c.get(), "u");
  ev->eventAccessCommon(false, q, c.get(), "u");
  EXPECT_EQ(logs.Count("eventChan is full"), 2);
}

TEST_F(EventsTest, SettingsFromTheConfiguration) {
  cfg::Config c;
  auto s = AccessEventSettingsFrom(c);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.value.creditsMax, 1000);
  EXPECT_EQ(s.value.creditsInterval, 60s);
  EXPECT_EQ(s.value.keyExpiration, 540s);
  for (util::Duration d : {util::Duration::zero(), util::Duration(-1s)}) {
    c.AccessEventCreditsInterval = d;
    EXPECT_TRUE(AccessEventSettingsFrom(c).err);
  }
  c.AccessEventCreditsInterval = 1s;
  c.AccessEventCreditsMax = -1;
  EXPECT_TRUE(AccessEventSettingsFrom(c).err);
  // Given directly, a bad interval starts no task.
  AccessEvents ev({.creditsInterval = util::Duration::zero()}, clock);
  ev.InitAccessEvents();
  EXPECT_EQ(clock.ArmedTimers(), 0u);
}

TEST_F(EventsTest, TheTrustScoreSummary) {
  auto m = tsm::NewTrustScoreMap();
  auto add = [&](const char* type, const char* id, int32_t score, const char* src = "") {
    ASSERT_FALSE(m->Add(
        std::make_shared<common::TrustScoreInfo>(common::TrustScoreInfo{.TrustType = type,
                                                                        .TrustID = id,
                                                                        .Score = score,
                                                                        .LastUpdatedAt = score * 10,
                                                                        .ExtSource = src})));
  };
  add("Device", "sn-1", 80);
  add("External", "sn-1", 30, "mdm");
  add("EndUser", "u@x", 70);
  add("External", "u@x", 20, "idp");
  auto c = Conn();
  auto ts = GetTrustScores(*c, m.get(), clock);
  EXPECT_EQ(ts, (common::AccessTrustScoreInfo{
                    .App = "svc", .AppTS = 100, .AppTimestamp = 1735689600LL * 1'000'000'000}));
  c->UserDeviceInfo = std::make_shared<common::UserDeviceInfo>(
      common::UserDeviceInfo{.DeviceID = "dev", .SerialNumber = "sn-1", .Email = {"u@x"}});
  ts = GetTrustScores(*c, m.get(), clock);
  EXPECT_EQ(ts.Device, "sn-1");
  EXPECT_EQ(ts.DeviceTS, 80);
  EXPECT_EQ(ts.DeviceTimestamp, 800);
  EXPECT_EQ(ts.EndUser, "u@x");
  EXPECT_EQ(ts.EndUserTS, 70);
  EXPECT_EQ(ts.ExtTS, 20) << "the end user's external score wins";
  EXPECT_EQ(ts.ExtSource, "idp");
  // Keys the store does not know, or no store: only the keys.
  c->UserDeviceInfo =
      std::make_shared<common::UserDeviceInfo>(common::UserDeviceInfo{.DeviceID = "dev-2"});
  ts = GetTrustScores(*c, nullptr, clock);
  EXPECT_EQ(ts.Device, "dev-2");
  EXPECT_EQ(ts.DeviceTS, 0);
}

TEST_F(EventsTest, TheReportAdapter) {
  auto ev = Events({.keyLimiting = false});
  auto c = Conn();
  common::RequestInfo req{.Protocol = "http"};
  struct Case {
    bool auth, unauth;
    size_t events;  // of the four reports below
  };
  for (const Case& k :
       {Case{true, true, 4}, Case{false, true, 2}, Case{true, false, 2}, Case{false, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << k.auth << k.unauth);
    AuthHandler h(c, q, ev, k.auth, k.unauth);
    c->SetPolicyAuthorized(false);
    c->SetPolicyAuthMsg("");
    h.AuthEventReq("req ok", req, nullptr);
    EXPECT_FALSE(c->PolicyAuthorized()) << "a request leaves the connection's state";
    h.AuthEvent("ok", nullptr);
    EXPECT_EQ(c->PolicyAuthorized(), k.auth);
    h.UnauthEventReq("req refused", req, nullptr);
    EXPECT_EQ(c->PolicyAuthorized(), k.auth);
    h.UnauthEvent("refused", nullptr);
    EXPECT_EQ(c->PolicyAuthMsg(), k.unauth ? "refused" : k.auth ? "ok" : "");
    EXPECT_EQ(Drain().size(), k.events);
  }
  AuthHandler h(c, q, ev, true, true);
  EXPECT_FALSE(h.Permissive());
  c->SetPolicyEnabled(false);
  EXPECT_TRUE(h.Permissive());
}

}  // namespace
}  // namespace nk::proxy
