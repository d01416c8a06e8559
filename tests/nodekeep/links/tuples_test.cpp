// Address tuples and the callers waiting for a tuple's link or a link's source container.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/nodekeep/links/fixture.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::links {
namespace {

using namespace std::chrono_literals;
using testing::Accept;
using testing::Connect;
using testing::Registry;

constexpr const char* kTuple = "10.0.0.1:5000/10.0.0.2:80";

util::ChanPtr<uint64_t> IDQueue() { return util::MakeChan<uint64_t>(1); }
util::ChanPtr<std::string> TextQueue() { return util::MakeChan<std::string>(1); }

TEST(AddrTuples, RecordSocketChecksTheLink) {
  Registry r;
  r.m.Add(1, Connect(1, "10.0.0.2", 80));
  r.m.Add(2, Connect(2, "10.0.0.2", 8080));
  r.m.Add(3, Connect(3, "", 80));
  r.m.Add(4, Connect(4, "10.0.0.2", 0));
  const struct {
    const char* tuple;
    uint64_t id;
    const char* err;
  } cases[] = {
      {"", 1, ""},
      {"10.0.0.1:5000", 1, "invalid addrTuple 10.0.0.1:5000"},
      {"10.0.0.1-5000/10.0.0.2-80", 1, "invalid addrTuple 10.0.0.1-5000/10.0.0.2-80"},
      {kTuple, 9, "unknown link 0000000000000009"},
      {kTuple, 3, "empty DestIP for link 0000000000000003"},
      {kTuple, 4, "destPort is 0 for link 0000000000000004"},
      {kTuple, 2, "destination address mismatch: 10.0.0.2:80 vs 10.0.0.28080"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tuple);
    EXPECT_EQ(r.m.RecordSocket(tc.tuple, tc.id).What(), tc.err);
  }
  EXPECT_EQ(r.m.LinkByAddrTuple(kTuple).err.What(), std::string("no link for ") + kTuple);
  EXPECT_EQ(r.m.LinkByAddrTuple("").err.What(), "empty addrTuple");
  EXPECT_EQ(r.m.LinkByAddrTuple("a/b").err.What(), "invalid addrTuple a/b");

  EXPECT_FALSE(r.m.RecordSocket(kTuple, 1));
  EXPECT_EQ(r.m.LinkByAddrTuple(kTuple).value, 1u);
}

// The key the intake builds from a report's fields is the key of the tuple's text; spellings
// that name other sockets stay apart, and text that names no socket gives no key.
TEST(AddrTuples, KeysFromTextAndFromFields) {
  const struct {
    const char* text;
    const char* src;
    uint32_t sp;
    const char* dst;
    uint32_t dp;
  } same[] = {
      {kTuple, "10.0.0.1", 5000, "10.0.0.2", 80},
      {"fd00::1:443/fd00::2:8443", "fd00::1", 443, "fd00::2", 8443},
      {"10.0.0.1:5000/::ffff:10.0.0.2:80", "10.0.0.1", 5000, "::ffff:10.0.0.2", 80},
  };
  for (const auto& tc : same) {
    SCOPED_TRACE(tc.text);
    const auto parsed = ParseAddrKey(tc.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed, MakeAddrKey(tc.src, tc.sp, tc.dst, tc.dp));
    EXPECT_EQ(AddrKeyText(*parsed), tc.text);
    EXPECT_EQ(AddrKeyHash()(*parsed), AddrKeyHash()(*MakeAddrKey(tc.src, tc.sp, tc.dst, tc.dp)));
  }
  EXPECT_NE(ParseAddrKey(kTuple), ParseAddrKey("10.0.0.1:5000/::ffff:10.0.0.2:80"));
  EXPECT_NE(ParseAddrKey(kTuple), ParseAddrKey("10.0.0.2:80/10.0.0.1:5000"));
  EXPECT_NE(ParseAddrKey(kTuple), ParseAddrKey("10.0.0.1:5001/10.0.0.2:80"));
  for (const char* bad : {"", "10.0.0.1:5000", "host:5000/10.0.0.2:80", "10.0.0.1:x/10.0.0.2:80",
                          "10.0.0.1:5000/10.0.0.2:80/x", "10.0.0.1:-1/10.0.0.2:80",
                          ":5000/10.0.0.2:80"}) {
    EXPECT_FALSE(ParseAddrKey(bad)) << bad;
  }

  // Recorded by text, found by the fields.
  Registry r;
  r.m.Add(1, Connect(1, "10.0.0.2", 80));
  ASSERT_FALSE(r.m.RecordSocket(kTuple, 1));
  EXPECT_EQ(r.m.LinkByAddrTuple(*MakeAddrKey("10.0.0.1", 5000, "10.0.0.2", 80)), 1u);
}

TEST(AddrTuples, DeletingTheLastTupleOfALink) {
  Registry r;
  r.m.Add(1, Connect(1));
  ASSERT_FALSE(r.m.RecordSocket("10.0.0.1:5000/10.0.0.2:80", 1));
  ASSERT_FALSE(r.m.RecordSocket("10.0.0.1:5001/10.0.0.2:80", 1));
  r.m.DelAddrTuple("10.0.0.1:5000/10.0.0.2:80");
  r.m.DelAddrTuple("not a tuple");
  EXPECT_TRUE(r.m.LinkByAddrTuple("10.0.0.1:5000/10.0.0.2:80").err);
  EXPECT_EQ(r.m.LinkByAddrTuple("10.0.0.1:5001/10.0.0.2:80").value, 1u);
  r.m.DelAddrTuple("10.0.0.1:5001/10.0.0.2:80");
  // With no tuple left, deleting the link has none to forget; a new link may take the tuple.
  r.m.Add(2, Connect(2));
  ASSERT_FALSE(r.m.RecordSocket("10.0.0.1:5001/10.0.0.2:80", 2));
  r.m.Del({1});
  EXPECT_EQ(r.m.LinkByAddrTuple("10.0.0.1:5001/10.0.0.2:80").value, 2u);
  r.m.Del({2});
  EXPECT_TRUE(r.m.LinkByAddrTuple("10.0.0.1:5001/10.0.0.2:80").err);
}

TEST(AddrTuples, ATupleMovedToAnotherLinkIsNotForgottenWithTheFirst) {
  Registry r;
  r.m.Add(1, Connect(1));
  r.m.Add(2, Connect(2));
  ASSERT_FALSE(r.m.RecordSocket(kTuple, 1));
  ASSERT_FALSE(r.m.RecordSocket(kTuple, 2));
  r.m.Del({1});
  EXPECT_EQ(r.m.LinkByAddrTuple(kTuple).value, 2u);
}

TEST(LinkIDWaiters, AnsweredReplacedOrClosed) {
  Registry r;
  ::nk::testing::LogCapture logs;
  r.m.Add(1, Connect(1));

  auto first = IDQueue(), second = IDQueue();
  r.m.LinkByAddrTupleAsyn(first, kTuple);
  EXPECT_EQ(first->size(), 0u);  // parked
  r.m.LinkByAddrTupleAsyn(second, kTuple);
  auto [closed, ok] = first->recv();
  EXPECT_FALSE(ok);
  EXPECT_EQ(closed, 0u);  // a closed queue reads as link ID 0
  EXPECT_TRUE(logs.Wait(std::string("WARN unexpected link ID chan on ") + kTuple));

  ASSERT_FALSE(r.m.RecordSocket(kTuple, 1));
  EXPECT_EQ(second->recv().value, 1u);

  auto now = IDQueue();  // a recorded tuple answers at once
  r.m.LinkByAddrTupleAsyn(now, kTuple);
  EXPECT_EQ(now->recv().value, 1u);

  r.m.LinkByAddrTupleAsyn(nullptr, kTuple);
  auto bad = IDQueue();
  r.m.LinkByAddrTupleAsyn(bad, "no tuple");
  EXPECT_TRUE(logs.Wait("EROR invalid address tuple no tuple"));
  EXPECT_EQ(bad->size(), 0u);
}

// The sweep at its boundary: an entry older than 35 s goes, one of exactly 35 s stays.
TEST(LinkIDWaiters, SweepBoundary) {
  Registry r;
  r.m.Add(1, Connect(1));
  ASSERT_FALSE(r.m.RecordSocket(kTuple, 1));
  auto waiter = IDQueue();
  r.m.LinkByAddrTupleAsyn(waiter, "10.0.0.1:6000/10.0.0.2:80");

  r.clock.Advance(35s);
  r.m.DeleteOldAddrTuple(kAddrTupleAge);
  EXPECT_EQ(r.m.LinkByAddrTuple(kTuple).value, 1u);
  EXPECT_EQ(waiter->size(), 0u);

  r.clock.Advance(1ns);
  r.m.DeleteOldAddrTuple(kAddrTupleAge);
  EXPECT_TRUE(r.m.LinkByAddrTuple(kTuple).err);
  EXPECT_FALSE(waiter->recv().ok);
}

// Ages are monotonic: setting the wall clock back neither keeps tuples and waiters longer, nor
// does setting it forward make them expire early.
TEST(LinkIDWaiters, SweepIgnoresWallClockSteps) {
  for (auto step : {-1h, 1h}) {
    SCOPED_TRACE(step.count());
    Registry r;
    r.m.Add(1, Connect(1));
    ASSERT_FALSE(r.m.RecordSocket(kTuple, 1));
    auto waiter = IDQueue();
    r.m.LinkByAddrTupleAsyn(waiter, "10.0.0.1:6000/10.0.0.2:80");
    r.clock.StepWall(step);
    r.clock.Advance(35s);
    r.m.DeleteOldAddrTuple(kAddrTupleAge);
    EXPECT_EQ(r.m.LinkByAddrTuple(kTuple).value, 1u);
    EXPECT_EQ(waiter->size(), 0u);
    r.clock.Advance(1s);
    r.m.DeleteOldAddrTuple(kAddrTupleAge);
    EXPECT_TRUE(r.m.LinkByAddrTuple(kTuple).err);
    EXPECT_FALSE(waiter->recv().ok);
  }
}

// The expiry is by recording time: a tuple recorded again still goes with its first entry.
TEST(AddrTuples, ExpiryIsByRecordingTime) {
  Registry r;
  r.m.Add(1, Connect(1));
  ASSERT_FALSE(r.m.RecordSocket(kTuple, 1));
  r.clock.Advance(30s);
  ASSERT_FALSE(r.m.RecordSocket(kTuple, 1));
  r.clock.Advance(6s);
  r.m.DeleteOldAddrTuple(kAddrTupleAge);
  EXPECT_TRUE(r.m.LinkByAddrTuple(kTuple).err);
  ASSERT_FALSE(r.m.RecordSocket(kTuple, 1));  // the next activity records it again
  EXPECT_EQ(r.m.LinkByAddrTuple(kTuple).value, 1u);
}

// A waiter that replaced an older one keeps its own 35 s.
TEST(LinkIDWaiters, ANewerWaiterOutlivesTheOlderEntry) {
  Registry r;
  auto older = IDQueue(), newer = IDQueue();
  r.m.LinkByAddrTupleAsyn(older, kTuple);
  r.clock.Advance(30s);
  r.m.LinkByAddrTupleAsyn(newer, kTuple);
  r.clock.Advance(6s);
  r.m.DeleteOldAddrTuple(kAddrTupleAge);
  EXPECT_FALSE(older->recv().ok);
  EXPECT_EQ(newer->size(), 0u);
  r.clock.Advance(30s);
  r.m.DeleteOldAddrTuple(kAddrTupleAge);
  EXPECT_FALSE(newer->recv().ok);
}

// The sweep task on the clock seam: tuples and waiters are gone 35 to 37 s after they came.
TEST(LinkIDWaiters, SweepTask) {
  Registry r;
  LinkCertMap certs(r.clock);
  auto tick = std::shared_ptr(r.clock.NewTicker(kAddrTupleSweep));
  std::thread sweep([&] { GCLinkMap(r.m, certs, *tick); });

  r.m.Add(1, Connect(1));
  r.clock.Advance(1s);  // record between two ticks
  ASSERT_FALSE(r.m.RecordSocket(kTuple, 1));
  auto waiter = IDQueue();
  r.m.LinkByAddrTupleAsyn(waiter, "10.0.0.1:6000/10.0.0.2:80");
  for (int i = 0; i < 17; i++) r.clock.Advance(2s);  // 34 s later
  EXPECT_EQ(r.m.LinkByAddrTuple(kTuple).value, 1u);
  r.clock.Advance(3s);  // 37 s later: a tick came at 35+ s
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!r.m.LinkByAddrTuple(kTuple).err && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(r.m.LinkByAddrTuple(kTuple).err);
  EXPECT_FALSE(waiter->recv().ok);

  tick->C->close();
  sweep.join();
}

TEST(SourceWaiters, AnsweredBySetSrcOrDeletion) {
  Registry r;
  r.m.Add(1, Connect(1));
  r.m.Add(2, Connect(2));
  r.m.Add(3, Accept(3));

  auto unknown = TextQueue();
  r.m.SrcIDAsyn(unknown, 99);
  EXPECT_EQ(unknown->recv().value, "");

  auto a = TextQueue(), b = TextQueue();
  r.m.SrcIDAsyn(a, 1);
  r.m.SrcIDAsyn(b, 1);
  EXPECT_EQ(a->size(), 0u);
  r.m.SetSrc("not hex", "ctr", "name");
  r.m.SetSrc("0000000000000001", "ctr-1", "web");
  EXPECT_EQ(a->recv().value, "ctr-1");
  EXPECT_EQ(b->recv().value, "ctr-1");
  EXPECT_EQ(r.m.Get(1)->SrcName, "web");
  auto known = TextQueue();
  r.m.SrcIDAsyn(known, 1);
  EXPECT_EQ(known->recv().value, "ctr-1");

  // Deletion answers with the empty text, whatever the link's type.
  auto c = TextQueue(), d = TextQueue();
  r.m.SrcIDAsyn(c, 2);
  r.m.SrcIDAsyn(d, 3);
  r.m.Del({2, 3});
  auto [text, ok] = c->recv();
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "");
  EXPECT_EQ(d->recv().value, "");
}

}  // namespace
}  // namespace nk::nodekeep::links
