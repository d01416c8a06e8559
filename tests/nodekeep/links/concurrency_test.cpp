// The registry under its real callers at once: the kernel receive thread registering links,
// reporting activity and recording tuples; the proxy's callback tasks waiting for tuples and
// sources and recording derived links; the topology task resolving and collecting; the controller
// sender reading records and TLS details; and the sweep. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "tests/nodekeep/links/fixture.h"
#include "util/gofmt.h"
#include "util/select.h"

namespace nk::nodekeep::links {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::Registry;

constexpr uint64_t kLinks = 3000;
constexpr int kProxyTasks = 3;
const NamespaceTuple kTuple{1, 2, 3, 4};

std::string TupleOf(uint64_t id) {
  return util::gofmt("10.1.%d.%d:%d/10.0.0.2:80", id / 250, id % 250, 20000 + id % 1000);
}
std::string ContainerOf(uint64_t id) { return util::gofmt("ctr-%d", id); }

TEST(LinkMapConcurrency, TheThreeCallersAtOnce) {
  Registry r;
  LinkCertMap certs(r.clock);
  std::atomic<bool> kernelDone{false};
  std::atomic<uint64_t> answered{0}, sourced{0}, wrong{0};

  std::thread kernel([&] {
    for (uint64_t id = 1; id <= kLinks; id++) {
      r.m.Add(id, Connect(id));
      r.m.SetResolve(id, kTuple, static_cast<int32_t>(id));
      if (id % 5 == 0) r.supers->Add(id, id - 1);
      const std::string tuple = TupleOf(id);
      for (int report = 0; report < 4; report++) {
        uint64_t l = id;
        if (r.m.SetActive(l)) continue;
        if (auto s = r.supers->Val(l); s.found && !r.m.SetActive(s.id)) l = s.id;
        LinkPtr rec = r.m.Get(l);
        if (!rec) continue;
        {
          std::shared_lock f(r.m.LinkMutex());
          (void)rec->SrcID.size();
        }
        if (auto derived = r.m.ClientProxyConnect(tuple))
          r.m.SetClientProxyConnectLink(*derived, l);
        (void)r.m.Type(l);
        if (!r.m.FilteredNodekeepLink(*rec)) {
          auto known = r.m.LinkByAddrTuple(tuple);
          if (known.err) (void)r.m.RecordSocket(tuple, l);
        }
        r.m.UpdateL7Proto(l, common::HTTP);
        r.m.UpdateIP(l, "10.1.0.1");
        (void)r.m.Silenced(l);
        auto tls = std::make_shared<common::TLSInfo>();
        tls->LinkID = IDText(l);
        tls->Subject.assign(1, report < 2 ? 'a' : 'b');
        certs.UpdateLinkCert(l, tls);
      }
      if (id % 200 == 0) {  // a collection of the oldest links, as the garbage collection does
        std::vector<uint64_t> gone;
        r.m.Walk([&](uint64_t l, const LinkPtr& rec, bool) {
          std::shared_lock f(r.m.LinkMutex());
          if (l + 1000 < id && !rec->SrcID.empty()) gone.push_back(l);
        });
        for (uint64_t l : gone) r.supers->Del(l);
        r.m.Del(gone);
        certs.DeleteLinks(gone);
      }
    }
    kernelDone = true;
  });

  std::vector<std::thread> proxy;
  for (int k = 0; k < kProxyTasks; k++) {
    proxy.emplace_back([&, k] {
      for (uint64_t id = 1 + k; id <= kLinks; id += kProxyTasks) {
        const std::string tuple = TupleOf(id);
        auto idQ = util::MakeChan<uint64_t>(1);
        r.m.LinkByAddrTupleAsyn(idQ, tuple);
        uint64_t got = 0;
        util::Select(util::Recv(idQ, [&](uint64_t v) { got = v; }), util::Timeout(10s));
        if (got == 0) continue;  // closed, or the search gave up
        answered++;
        const uint64_t want =
            id % 5 == 0 ? id - 1 : id;  // activity of a folded link goes to its superlink
        if (got != want) wrong++;
        auto srcQ = util::MakeChan<std::string>(1);
        r.m.SrcIDAsyn(srcQ, got);
        std::string src = "timeout";
        util::Select(util::Recv(srcQ, [&](std::string v) { src = std::move(v); }),
                     util::Timeout(10s));
        if (!src.empty()) {
          sourced++;
          if (src != ContainerOf(want)) wrong++;
        }
        if (id % 7 == 0) {  // a connection the proxy carried itself
          const std::string client = util::gofmt("10.2.0.1:%d/10.0.0.2:80", id);
          uint64_t derived = (1ull << 40) + id;
          r.m.AddClientProxyConnectNoTLS(client);
          (void)r.m.ClientProxyConnect(client);
          r.m.DeleteClientProxyConnect(client);
          r.m.DelClientProxyConnectNoTLS(client);
          r.m.Add(derived, Connect(derived));
          r.m.SetSrc(IDText(derived), "proxy", "proxy");
        }
      }
    });
  }

  std::thread topology([&] {
    for (;;) {
      const bool last = kernelDone.load();
      std::vector<uint64_t> resolved;
      for (const ResolutionEntry& e : r.m.CopyResolve()) {
        if (!r.m.Get(e.linkID)) {
          resolved.push_back(e.linkID);
          continue;
        }
        r.m.SetSrc(IDText(e.linkID), ContainerOf(e.linkID), "web");
        resolved.push_back(e.linkID);
      }
      r.m.RemoveResolved(resolved);
      r.m.SetRecycle({resolved.empty() ? 1 : resolved.front()}, &kTuple);
      (void)r.m.GetRecycle(kTuple);
      (void)r.m.ActiveHostIPPorts();
      if (last && r.m.CopyResolve().empty()) break;
    }
  });

  std::thread sender([&] {
    while (!kernelDone) {
      for (const LinkPtr& rec : r.m.GetAll()) {
        std::shared_lock f(r.m.LinkMutex());
        (void)rec->SrcID.size();
        (void)rec->L7Protocol.size();
      }
      (void)certs.GetAll();
      r.m.Silence({"0000000000000003", "0000000000000004"});
      (void)r.m.UnSilence({ContainerOf(3)});
      r.m.UnSilenceAll();
    }
  });

  std::thread sweep([&] {
    while (!kernelDone) {
      r.m.DeleteOldAddrTuple(kAddrTupleAge);
      certs.DeleteOld(60s, 60s, [&](uint64_t id) { return r.m.Exists(id); });
      std::this_thread::sleep_for(1ms);
    }
  });

  kernel.join();
  for (auto& t : proxy) t.join();
  topology.join();
  sender.join();
  sweep.join();

  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(answered.load(), 0u);
  EXPECT_GT(sourced.load(), 0u);
  // Every link still registered has its source and its learned facts.
  r.m.Walk([&](uint64_t id, const LinkPtr& rec, bool) {
    std::shared_lock f(r.m.LinkMutex());
    EXPECT_FALSE(rec->SrcID.empty()) << id;
  });
}

}  // namespace
}  // namespace nk::nodekeep::links
