// Lookups, deletions, dumps and the event subscription against the kernel's conntrack, with real
// TCP flows in a test namespace (and conntrack -I where a flow is easier made by hand).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "conntrack/conn.h"
#include "tests/nodekeep/log_capture.h"
#include "conntrack/query.h"
#include "conntrack/socket.h"
#include "tests/conntrack/flows.h"
#include "util/select.h"

namespace nk::conntrack {
namespace {

using testflows::Fd;
using testflows::InNs;

class ConntrackKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    for (const char* tool : {"iptables", "conntrack"}) {
      if (!testflows::Have(tool)) GTEST_SKIP() << tool << " not found";
    }
    auto [ns, err] = testnet::NetNs::Create();
    ASSERT_FALSE(err) << err.What();
    ns_ = std::move(ns);
    ASSERT_FALSE(testflows::ZoneOne(*ns_, kZonePort));
  }

  static constexpr uint16_t kZonePort = 5555;
  std::unique_ptr<testnet::NetNs> ns_;
};

TEST_F(ConntrackKernelTest, MatchReplyFindsTheRedirectedFlow) {
  ASSERT_FALSE(ns_->Ip({"addr", "add", "10.1.1.1/24", "dev", "lo"}));
  auto rule = InNs(*ns_, {"iptables", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d", "10.1.1.2",
                          "--dport", "80", "-j", "REDIRECT", "--to-ports", "9999"});
  ASSERT_FALSE(rule.err) << rule.value;
  ns_->Call([] {
    Fd l = testflows::Listen("0.0.0.0", 9999);
    ASSERT_TRUE(l);
    Fd c = testflows::Bound("10.1.1.1");
    ASSERT_TRUE(testflows::Connect(c, "10.1.1.2", 80));
    std::string client;
    Fd s = testflows::Accept(l, &client);
    ASSERT_EQ(client, "10.1.1.1:" + std::to_string(testflows::LocalPort(c.get())));

    auto [entries, err] = MatchReply("127.0.0.1:9999", client);
    ASSERT_FALSE(err) << err.What();
    ASSERT_EQ(entries.size(), 1u);
    const Entry& e = entries[0];
    EXPECT_TRUE(e.Established);
    EXPECT_EQ(e.Proto, 6);
    EXPECT_EQ(e.OrigSrcIP, "10.1.1.1");
    EXPECT_EQ(e.OrigSrcPort, testflows::LocalPort(c.get()));
    EXPECT_EQ(e.OrigDstIP, "10.1.1.2");
    EXPECT_EQ(e.OrigDstPort, 80);
    EXPECT_EQ(e.ReplySrcIP, "127.0.0.1");
    EXPECT_EQ(e.ReplySrcPort, 9999);

    // The original tuple is not a reply tuple; and no flow answers from another port.
    auto none = MatchReply(client, "127.0.0.1:9999");
    EXPECT_TRUE(none.value.empty());
    EXPECT_EQ(none.err.What(), "netlink receive: No such file or directory");
    EXPECT_EQ(MatchReply("127.0.0.1:9998", client).err.What(),
              "netlink receive: No such file or directory");
  });
}

TEST_F(ConntrackKernelTest, DeleteRemovesTheEntryAndReportsItsAbsence) {
  auto ins =
      InNs(*ns_, {"conntrack", "-I", "-p", "tcp", "-s", "10.2.0.1", "-d", "10.2.0.2", "--sport",
                  "1000", "--dport", "2000", "--state", "ESTABLISHED", "--timeout", "100"});
  ASSERT_FALSE(ins.err) << ins.value;
  auto listed = [&] {
    auto l = InNs(*ns_, {"conntrack", "-L"});
    EXPECT_FALSE(l.err) << l.value;
    return l.value.find("sport=1000 dport=2000") != std::string::npos;
  };
  ASSERT_TRUE(listed());
  ns_->Call([] { EXPECT_FALSE(Delete("10.2.0.1", 1000, "10.2.0.2", 2001).What().empty()); });
  EXPECT_TRUE(listed());
  ns_->Call([] { EXPECT_FALSE(Delete("10.2.0.1", 1000, "10.2.0.2", 2000)); });
  EXPECT_FALSE(listed());
  nk::testing::LogCapture logs;
  ns_->Call([] {
    EXPECT_EQ(Delete("10.2.0.1", 1000, "10.2.0.2", 2000).What(),
              "netlink receive: No such file or directory");
  });
  EXPECT_TRUE(logs.Wait("EROR Error netlink message type received with errno=-2: {Header:"));
}

const Conn* Find(const std::vector<Conn>& cs, uint16_t origDstPort) {
  auto it = std::find_if(cs.begin(), cs.end(),
                         [&](const Conn& c) { return c.OrigDstPort == origDstPort; });
  return it == cs.end() ? nullptr : &*it;
}

TEST_F(ConntrackKernelTest, DumpSeesZoneZeroAndZoneOneFlows) {
  ns_->Call([] {
    Fd l0 = testflows::Listen("127.0.0.1", 6000), l1 = testflows::Listen("127.0.0.1", kZonePort);
    Fd c0 = testflows::Dial("127.0.0.1", 6000), c1 = testflows::Dial("127.0.0.1", kZonePort);
    ASSERT_TRUE(c0 && c1);
    Fd s0 = testflows::Accept(l0), s1 = testflows::Accept(l1);
    // A UDP flow is left out.
    Fd u(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to = testflows::Addr("127.0.0.1", 7000);
    sendto(u.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

    auto [conns, err] = Dump();
    ASSERT_FALSE(err) << err.What();
    EXPECT_EQ(conns.size(), 2u);
    const Conn* z0 = Find(conns, 6000);
    const Conn* z1 = Find(conns, kZonePort);
    ASSERT_TRUE(z0 && z1);
    EXPECT_EQ(z0->Zone, 0);
    EXPECT_EQ(z1->Zone, 1);
    for (const Conn* c : {z0, z1}) {
      EXPECT_EQ(c->MsgType, NfConntrackUpdate);
      EXPECT_EQ(c->TCPState, "ESTABLISHED");
      EXPECT_EQ(c->Src, IP::V4(127, 0, 0, 1));
      EXPECT_EQ(c->SrcPort, c->OrigDstPort);
      EXPECT_EQ(c->DstPort, c->OrigSrcPort);
    }
  });
}

TEST_F(ConntrackKernelTest, ADatagramLargerThanTheBufferIsAnErrorNotACutOne) {
  ns_->Call([] {
    Fd l = testflows::Listen("127.0.0.1", 6000);
    Fd c = testflows::Dial("127.0.0.1", 6000);
    Fd s = testflows::Accept(l);
    auto [sock, err] = Socket::Open({.recvTimeout = std::chrono::seconds(2)});
    ASSERT_FALSE(err) << err.What();
    ASSERT_FALSE(sock->Send(DumpRequest()));
    std::vector<uint8_t> small(64);
    EXPECT_EQ(sock->Recv(small).err.What(), "Recvfrom: datagram truncated");
  });
}

// Receives records until `want` has matched one, within 5 s.
std::optional<Conn> Next(const Subscription& sub, const std::function<bool(const Conn&)>& want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::optional<Conn> got;
    bool timeout = false;
    util::Select(util::Recv(sub.events,
                            [&](Conn c, bool ok) {
                              if (ok) got = c;
                            }),
                 util::Deadline(until, [&] { timeout = true; }));
    if (timeout) return std::nullopt;
    if (got && want(*got)) return got;
  }
}

TEST_F(ConntrackKernelTest, SubscriptionDeliversNewUpdateAndDestroyWithTheZone) {
  ns_->Call([&] {
    auto [sub, err] = FollowWithErr([](const Conn& c) { return c.OrigDstPort == kZonePort; });
    ASSERT_FALSE(err) << err.What();
    Fd l = testflows::Listen("127.0.0.1", kZonePort);
    Fd c = testflows::Dial("127.0.0.1", kZonePort);
    Fd s = testflows::Accept(l);
    uint16_t port = testflows::LocalPort(c.get());
    auto mine = [&](NfConntrackMsg t, const char* state) {
      return [=](const Conn& x) {
        return x.OrigSrcPort == port && x.MsgType == t && (!state || x.TCPState == state);
      };
    };
    auto n = Next(sub, mine(NfConntrackNew, "SYN_SENT"));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Zone, 1);
    auto u = Next(sub, mine(NfConntrackUpdate, "ESTABLISHED"));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Zone, 1);
    EXPECT_EQ(u->Src, IP::V4(127, 0, 0, 1));
    EXPECT_EQ(u->SrcPort, kZonePort);

    auto del = InNs(*ns_, {"conntrack", "-D", "-w", "1", "-p", "tcp", "--sport",
                           std::to_string(port), "--dport", std::to_string(kZonePort)});
    ASSERT_FALSE(del.err) << del.value;
    auto d = Next(sub, mine(NfConntrackDestroy, nullptr));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Zone, 1);
    EXPECT_EQ(d->OrigDstPort, kZonePort);
    sub.stop();
    auto end = sub.errors->recv();
    EXPECT_EQ(end.value.What(), "subscription stopped");
  });
}

TEST_F(ConntrackKernelTest, ASmallBufferOverflowsWithENOBUFS) {
  ns_->Call([&] {
    // Nobody reads the queue of one record while the flows are made: the reading task waits for
    // room and the socket's small buffer fills behind it. The loss shows at its next receive.
    auto [sub, err] = FollowWithErr([](const Conn&) { return true; }, {.rcvbuf = 1, .queue = 1});
    ASSERT_FALSE(err) << err.What();
    Fd l = testflows::Listen("127.0.0.1", 6000);
    for (int i = 0; i < 100; i++) {
      Fd c = testflows::Dial("127.0.0.1", 6000);
      Fd s = testflows::Accept(l);
      c.Abort();
    }
    std::optional<util::Error> end;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int records = 0;
    while (!end) {
      bool timeout = false;
      util::Select(util::Recv(sub.events, [&] { records++; }),
                   util::Recv(sub.errors, [&](util::Error e) { end = e; }),
                   util::Deadline(until, [&] { timeout = true; }));
      ASSERT_FALSE(timeout) << "no error after " << records << " records";
    }
    EXPECT_EQ(end->What(), "Recvfrom: No buffer space available");
    EXPECT_LT(records, 400);  // 100 flows make about 400 events
    sub.stop();
  });
}

// Writes the fuzz seed corpora from what this kernel sends: event datagrams (zones 0 and 1, new,
// update, destroy), a dump, and the answers to lookups (an entry and a refusal). Run with
// NK_CT_CORPUS_DIR=<source>/fuzz: the files go to ctevents/corpus and ctreply/corpus there.
TEST_F(ConntrackKernelTest, CaptureSeedCorpus) {
  const char* dir = getenv("NK_CT_CORPUS_DIR");
  if (dir == nullptr) GTEST_SKIP() << "set NK_CT_CORPUS_DIR to write the fuzz seed corpora";
  int n = 0;
  auto save = [&](const std::string& sub, const std::string& name, std::span<const uint8_t> b) {
    std::ofstream(
        std::string(dir) + "/" + sub + "/corpus/" + name + "-" + std::to_string(n++) + ".bin",
        std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  ns_->Call([&] {
    std::vector<uint8_t> buf(kRecvBufferSize);
    auto [ev, err] =
        Socket::Open({.groups = kEventGroups, .recvTimeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(err) << err.What();
    Fd l0 = testflows::Listen("127.0.0.1", 6000), l1 = testflows::Listen("127.0.0.1", kZonePort);
    Fd c0 = testflows::Dial("127.0.0.1", 6000), c1 = testflows::Dial("127.0.0.1", kZonePort);
    Fd s0 = testflows::Accept(l0), s1 = testflows::Accept(l1);
    {
      Fd c2 = testflows::Dial("127.0.0.1", kZonePort);
      Fd s2 = testflows::Accept(l1);
      c2.Abort();
    }
    Fd u(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to = testflows::Addr("127.0.0.1", 7000);
    sendto(u.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    InNs(*ns_, {"conntrack", "-D", "-p", "udp"});
    for (;;) {
      auto [d, rerr] = ev->Recv(buf);
      if (rerr) break;
      save("ctevents", "event", d);
    }

    auto [dump, derr] = Socket::Open({.recvTimeout = std::chrono::seconds(1)});
    ASSERT_FALSE(derr);
    ASSERT_FALSE(dump->Send(DumpRequest()));
    for (;;) {
      auto [d, rerr] = dump->Recv(buf);
      if (rerr) break;
      save("ctevents", "dump", d);
    }

    for (auto [src, dstPort] : {std::pair{testflows::LocalPort(c0.get()), 6000},
                                std::pair{testflows::LocalPort(c1.get()), 1}}) {
      auto [q, qerr] = Socket::Open({.recvTimeout = std::chrono::milliseconds(300)});
      ASSERT_FALSE(qerr);
      auto req = BuildTupleRequest(kMsgGet, false, "127.0.0.1", src, "127.0.0.1",
                                   static_cast<uint16_t>(dstPort), 1, q->PortID());
      ASSERT_FALSE(q->Send(req.value));
      for (;;) {
        auto [d, rerr] = q->Recv(buf);
        if (rerr) break;
        save("ctreply", "answer", d);
      }
    }
  });
}

}  // namespace
}  // namespace nk::conntrack
