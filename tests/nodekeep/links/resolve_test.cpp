// The resolution queue and the recycle bin.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/nodekeep/links/fixture.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::links {
namespace {

using testing::Connect;
using testing::Registry;

const NamespaceTuple kA{1, 2, 3, 4}, kB{1, 2, 3, 5};

std::vector<uint64_t> Queued(LinkMap& m) {
  std::vector<uint64_t> out;
  for (const auto& e : m.CopyResolve()) out.push_back(e.linkID);
  return out;
}

TEST(ResolutionQueue, OneEntryPerLink) {
  Registry r;
  ::nk::testing::LogCapture logs;
  for (uint64_t id : {1, 2, 3}) r.m.Add(id, Connect(id));
  r.m.SetResolve(9, kA, 10);  // unregistered: nothing
  r.m.SetResolve(1, kA, 10);
  r.m.SetResolve(2, kA, 20);
  r.m.SetResolve(3, kB, 30);
  r.m.SetResolve(1, kA, 10);  // the same entry again: moves to the end, nothing logged
  EXPECT_EQ(Queued(r.m), (std::vector<uint64_t>{2, 3, 1}));
  r.m.SetResolve(2, kA, 0);  // a different entry: logged, the new one wins
  auto q = r.m.CopyResolve();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q.back(), (ResolutionEntry{2, kA, 0}));
  logs.Sync();
  EXPECT_EQ(logs.Count("EROR existing resolution entry"), 1);
  EXPECT_EQ(logs.Count("EROR existing resolution entry for link 0000000000000002 does not match "
                       "new entry: existing {2 {1 2 3 4} 20}, new {2 {1 2 3 4} 0}"),
            1);
}

TEST(ResolutionQueue, DroppedByTupleByPassAndWithTheLink) {
  Registry r;
  for (uint64_t id : {1, 2, 3, 4, 5}) {
    r.m.Add(id, Connect(id));
    r.m.SetResolve(id, id == 3 ? kB : kA, 0);
  }
  r.m.UnsetResolve(kA, {2});
  EXPECT_EQ(Queued(r.m), (std::vector<uint64_t>{2, 3}));
  r.m.UnsetResolve(kB, {});
  EXPECT_EQ(Queued(r.m), (std::vector<uint64_t>{2}));

  r.m.SetResolve(4, kA, 0);
  r.m.SetResolve(5, kA, 0);
  r.m.RemoveResolved({4, 9});
  EXPECT_EQ(Queued(r.m), (std::vector<uint64_t>{2, 5}));
  r.m.Del({2});
  EXPECT_EQ(Queued(r.m), (std::vector<uint64_t>{5}));
  // A link requeued after a pass copied the queue stays when the pass removes only its own.
  auto copy = r.m.CopyResolve();
  r.m.SetResolve(1, kA, 0);
  r.m.RemoveResolved({copy[0].linkID});
  EXPECT_EQ(Queued(r.m), (std::vector<uint64_t>{1}));
}

TEST(RecycleBin, KeepsRegisteredLinksByTuple) {
  Registry r;
  ::nk::testing::LogCapture logs;
  for (uint64_t id : {0x1a, 0x1b, 0x1c}) r.m.Add(id, Connect(id));
  r.m.SetRecycle({0x1a, 0x1b}, nullptr);  // no tuple: nothing
  r.m.SetRecycle({}, &kA);
  EXPECT_TRUE(r.m.GetRecycle(kA).inactive.empty());

  r.m.SetRecycle({0x1a, 0x1b, 99}, &kA);
  r.m.SetRecycle({0x1c}, &kB);
  logs.Sync();
  EXPECT_EQ(logs.Count("INFO adding link 1a to recycle bin"), 1);
  EXPECT_EQ(logs.Count("WARN ignoring unknown link 99"), 1);

  // Activity while in the bin marks the bin entry, even of a link that is still active.
  EXPECT_FALSE(r.m.SetActive(0x1b));
  EXPECT_TRUE(logs.Wait("INFO setting recycle link 1b active"));
  auto got = r.m.GetRecycle(kA);
  EXPECT_EQ(got.active, std::vector<uint64_t>{0x1b});
  EXPECT_EQ(got.inactive, std::vector<uint64_t>{0x1a});

  r.m.ClearRecycle({0x1b, 0x77});
  EXPECT_TRUE(logs.Wait("INFO removing link 77 from recycle bin"));
  EXPECT_TRUE(r.m.GetRecycle(kA).active.empty());
  r.m.Del({0x1a});
  EXPECT_TRUE(r.m.GetRecycle(kA).inactive.empty());
  EXPECT_EQ(r.m.GetRecycle(kB).inactive, std::vector<uint64_t>{0x1c});
}

}  // namespace
}  // namespace nk::nodekeep::links
