// The TLS details sniffed per link, and how their entries end.

#include "nodekeep/links/certmap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::links {
namespace {

using namespace std::chrono_literals;

TLSPtr Server(const char* subject, int64_t notBefore = 1700000000) {
  auto t = std::make_shared<common::TLSInfo>();
  t->LinkID = "0000000000000005";
  t->Version = "TLS 1.2";
  t->Subject = subject;
  t->Issuer = "CA";
  t->NotBefore = common::Time::UnixUTC(notBefore);
  return t;
}
TLSPtr Client(const char* subject) {
  auto t = Server(subject);
  t->Issuer = "";
  t->ClientSubject = subject;
  t->ClientIssuer = "CA";
  t->ClientNotBefore = common::Time::UnixUTC(1710000000);
  t->ClientNotAfter = common::Time::UnixUTC(1720000000);
  return t;
}

TEST(LinkCertMap, StoresChangesOnlyAndMerges) {
  util::VirtualClock clock;
  LinkCertMap m(clock);
  ::nk::testing::LogCapture logs;
  EXPECT_FALSE(m.UpdateLinkCert(5, nullptr));
  EXPECT_EQ(m.MergedTLSInfo(5), nullptr);

  auto client = Client("Sorvel Client ctr-1");
  EXPECT_TRUE(m.UpdateLinkClientCert(5, client));
  auto merged = m.MergedTLSInfo(5);  // a client record alone: a copy of it
  ASSERT_TRUE(merged);
  EXPECT_NE(merged, client);
  EXPECT_EQ(*merged, *client);

  auto server = Server("backend");
  EXPECT_TRUE(m.UpdateLinkCert(5, server));
  EXPECT_FALSE(m.UpdateLinkCert(5, Server("backend")));             // the same certificate again
  EXPECT_TRUE(m.UpdateLinkCert(5, Server("backend", 1700000001)));  // a newer one
  server = m.Get(5);
  merged = m.MergedTLSInfo(5);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Subject, "backend");
  EXPECT_EQ(merged->Issuer, "CA");
  EXPECT_EQ(merged->ClientSubject, "Sorvel Client ctr-1");
  EXPECT_EQ(merged->ClientIssuer, "CA");
  EXPECT_EQ(merged->ClientNotAfter, common::Time::UnixUTC(1720000000));
  EXPECT_EQ(server->ClientSubject, "");  // stored records are never changed
  EXPECT_EQ(m.GetClient(5), client);

  auto all = m.GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], server);  // server-side records first
  EXPECT_EQ(all[1], client);

  logs.Sync();
  EXPECT_EQ(logs.Count("INFO superlink 0000000000000005 has no client TLS info"), 1);
  EXPECT_EQ(logs.Count("INFO superlink 0000000000000005 had no TLS info"), 1);
  EXPECT_EQ(logs.Count("INFO sniffed a new cert on link 0000000000000005"), 2);
  EXPECT_EQ(logs.Count("INFO sniffed a new client cert on link 0000000000000005"), 1);

  m.DeleteLinks({5, 6});
  EXPECT_EQ(m.Get(5), nullptr);
  EXPECT_EQ(m.GetClient(5), nullptr);
  EXPECT_TRUE(m.GetAll().empty());
}

TEST(LinkCertMap, GathersBytesPerSocket) {
  util::VirtualClock clock;
  LinkCertMap m(clock);
  EXPECT_EQ(m.Lookup(1), "");
  EXPECT_EQ(m.Append(1, 10, "abc"), "abc");
  EXPECT_EQ(m.Append(1, 10, "de"), "abcde");
  EXPECT_EQ(m.Lookup(1), "abcde");
  EXPECT_EQ(m.Append(1, 11, "xy"), "xy");  // another link's bytes start afresh
  m.Delete(1);
  EXPECT_EQ(m.Lookup(1), "");
}

TEST(LinkCertMap, EntriesAgeOut) {
  util::VirtualClock clock;
  LinkCertMap m(clock);
  std::set<uint64_t> registered = {1};
  auto isRegistered = [&](uint64_t id) { return registered.count(id) > 0; };

  m.Append(100, 1, "partial");
  m.UpdateLinkCert(1, Server("kept"));    // a registered link
  m.UpdateLinkCert(2, Server("orphan"));  // a link the registry never held
  clock.Advance(30s);
  m.Append(101, 1, "later");
  m.UpdateLinkClientCert(3, Client("Sorvel Client x"));
  clock.Advance(31s);
  m.DeleteOld(60s, 60s, isRegistered);
  EXPECT_EQ(m.Lookup(100), "");
  EXPECT_EQ(m.Lookup(101), "later");
  EXPECT_TRUE(m.Get(1));
  EXPECT_FALSE(m.Get(2));
  EXPECT_TRUE(m.GetClient(3));

  m.UpdateLinkClientCert(3, Client("Sorvel Client y"));  // stored again: its own turn
  clock.Advance(30s);
  m.DeleteOld(60s, 60s, isRegistered);
  EXPECT_EQ(m.Lookup(101), "");
  EXPECT_TRUE(m.GetClient(3));
  clock.Advance(31s);
  m.DeleteOld(60s, 60s, isRegistered);
  EXPECT_FALSE(m.GetClient(3));
  EXPECT_TRUE(m.Get(1));  // a registered link's records stay until the link is collected
}

// A wall clock set back an hour keeps nothing longer.
TEST(LinkCertMap, AgeingIgnoresWallClockSteps) {
  util::VirtualClock clock;
  LinkCertMap m(clock);
  m.Append(100, 1, "partial");
  m.UpdateLinkCert(2, Server("orphan"));
  clock.StepWall(-1h);
  clock.Advance(61s);
  m.DeleteOld(60s, 60s, [](uint64_t) { return false; });
  EXPECT_EQ(m.Lookup(100), "");
  EXPECT_FALSE(m.Get(2));
}

}  // namespace
}  // namespace nk::nodekeep::links
