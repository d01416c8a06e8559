// Interception with real traffic: a client, a host and a server namespace joined by veth pairs,
// the host forwarding between them, a backend on the server and a stand-in proxy listener on the
// host's 127.0.0.1 that answers with the original destination it reads. The rule sets, the jail
// and the breaker drive the real iptables and ipset inside the host namespace.
#include "tests/nodekeep/intercept/netns_rig.h"

namespace nk::nodekeep::intercept {
namespace {

TEST_F(InterceptNetnsTest, EveryLineFormSendsLocalAndForwardedConnectionsToTheListener) {
  OnHost([&] {
    const Lines lines = {"10.92.0.2",
                         "10.92.0.0/24",
                         "10.92.0.2 --dport 80",
                         "10.92.0.0/24 --dport 80",
                         "10.92.0.2 --destination-port 80",
                         "10.92.0.2 --dport 70:90"};
    auto m = Live();
    for (const auto& line : lines) {
      EXPECT_EQ(FromHost(), "backend") << line;
      EXPECT_EQ(FromClient(), "backend") << line;
      ASSERT_FALSE(m->AddCIDR(line)) << line;
      EXPECT_EQ(FromHost(), kListenerAnswer) << line;
      EXPECT_EQ(FromClient(), kListenerAnswer) << line;
      ASSERT_FALSE(m->DelCIDR(line)) << line;
    }
    EXPECT_EQ(FromClient(), "backend");
    // A port-only line intercepts that port on every host address.
    EXPECT_EQ(FromClient("10.91.0.1", 80), "refused");
    ASSERT_FALSE(m->AddCIDR("--dport 80"));
    EXPECT_EQ(FromClient("10.91.0.1", 80), "listener 10.91.0.1:80");
    EXPECT_EQ(FromClient("10.92.0.1", 80), "listener 10.92.0.1:80");
    EXPECT_EQ(FromClient(), "backend");
    // A range that misses the port leaves the connection alone.
    ASSERT_FALSE(m->AddCIDR("10.92.0.2 --dport 81:90"));
    EXPECT_EQ(FromClient(), "backend");
  });
}

TEST_F(InterceptNetnsTest, ExceptionRestoresTheBackendUntilDeleted) {
  OnHost([&] {
    auto m = Live();
    ASSERT_FALSE(m->AddCIDR("10.92.0.0/24 --dport 80"));
    for (const std::string spec : {"10.92.0.2", "10.92.0.0/24 --dport 80"}) {
      ASSERT_FALSE(m->AddException(spec));
      EXPECT_EQ(FromHost(), "backend") << spec;
      EXPECT_EQ(FromClient(), "backend") << spec;
      ASSERT_FALSE(m->DelException(spec));
      EXPECT_EQ(FromHost(), kListenerAnswer) << spec;
      EXPECT_EQ(FromClient(), kListenerAnswer) << spec;
    }
  });
}

TEST_F(InterceptNetnsTest, ProxysOwnConnectionReachesTheBackendInZoneOne) {
  OnHost([&] {
    auto m = Live();
    ASSERT_FALSE(m->AddCIDR("10.92.0.2 --dport 80"));
    EXPECT_EQ(FromHost(), kListenerAnswer);
    EXPECT_EQ(FromHost(kServer, 80, kProxyMarkValue), "backend");
    auto [zone1, err] = util::RunCommand(kConntrack, {"-L", "-w", "1", "-p", "tcp"}, 5s);
    ASSERT_FALSE(err) << err.What();
    EXPECT_NE(zone1.find("dst=10.92.0.2 sport="), std::string::npos) << zone1;
    EXPECT_NE(zone1.find("dport=80"), std::string::npos) << zone1;
    EXPECT_NE(zone1.find("zone=1"), std::string::npos) << zone1;
    EXPECT_FALSE(util::RunCommand(kIpset, {"test", "sorvel", "10.92.0.2,tcp:80"}, 5s).err);
  });
}

TEST_F(InterceptNetnsTest, LoopbackIsReachableFromOutsideOnlyThroughTheListenerRules) {
  OnHost([&] {
    auto m = Live();
    ASSERT_FALSE(m->AddCIDR("10.92.0.2"));
    EXPECT_EQ(FromClient(), kListenerAnswer);  // DNAT to 127.0.0.1 works for forwarded traffic
    EXPECT_EQ(FromClient("127.0.0.1", 8080), "timeout");
    EXPECT_EQ(FromClient("127.0.0.1", kListen), "timeout");
    // Without the guard, loopback routing would expose the host's loopback services.
    Tool(kIpt, {"-w", "-D", "INPUT", "!", "-i", "lo", "-d", "127.0.0.0/8", "-j", kLocalnetChain});
    EXPECT_EQ(FromClient("127.0.0.1", 8080), "loopback service");
    // A restart puts the guard back once.
    auto again = NewLiveSet(S());
    ASSERT_FALSE(again->InitIntercept());
    EXPECT_EQ(FromClient("127.0.0.1", 8080), "timeout");
    auto rules = Rules();
    EXPECT_EQ(
        std::count(rules.begin(), rules.end(),
                   "filter -A INPUT -d 127.0.0.0/8 ! -i lo -j " + std::string(kLocalnetChain)),
        1);
  });
}

// The guard keeps what comes from outside away from 127.0.0.0/8 whichever way it claims it: as its
// destination, or as a forged source (which loopback routing no longer makes the kernel drop).
// What conntrack knows goes through: replies of the host's own translated connections, a DNAT to
// a loopback service other than the listener, and errors about intercepted flows.
TEST_F(InterceptNetnsTest, LoopbackGuardDropsForgedSourcesAndLetsKnownFlowsThrough) {
  OnHost([&] {
    auto m = Live();
    ASSERT_FALSE(m->AddCIDR("10.92.0.2"));

    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto any = V4("0.0.0.0", 5353);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    c_->Call([] {
      SendFrom("127.0.0.2", "10.91.0.1", 5353, "forged");
      SendFrom(kClient, "10.91.0.1", 5353, "honest");
    });
    EXPECT_EQ(Datagrams(udp), Lines{"honest"});
    close(udp);

    // The host's own DNAT of a loopback address to a backend, masqueraded: the replies come back
    // from outside addressed to 127.0.0.1.
    Tool(kIpt, {"-w", "-t", "nat", "-A", "OUTPUT", "-d", "127.0.0.1/32", "-p", "tcp", "--dport",
                "7070", "-j", "DNAT", "--to-destination", kServerAt});
    Tool(kIpt, {"-w", "-t", "nat", "-A", "POSTROUTING", "-o", "hs", "-j", "MASQUERADE"});
    EXPECT_EQ(FromHost("127.0.0.1", 7070), "backend");

    // A link-local address translated to a loopback service.
    Tool(kIpt, {"-w", "-t", "nat", "-A", "PREROUTING", "-d", "169.254.1.1/32", "-p", "tcp",
                "--dport", "80", "-j", "DNAT", "--to-destination", "127.0.0.1:8080"});
    EXPECT_EQ(FromClient("169.254.1.1", 80), "loopback service");
    EXPECT_EQ(FromClient("127.0.0.1", 8080), "timeout");

    // "Fragmentation needed" about the listener's answer on an intercepted flow reaches the host
    // (counted by a rule after the guard).
    Tool(kIpt, {"-w", "-t", "filter", "-A", "INPUT", "-p", "icmp", "--icmp-type",
                "fragmentation-needed", "-m", "comment", "--comment", "fragneeded"});
    constexpr uint16_t kClientPort = 40001;
    EXPECT_EQ(c_->Call([] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto a = V4(kClient, kClientPort), b = V4(kServer, 80);
      std::string got;
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
        char buf[128];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
      }
      close(fd);
      FragmentationNeeded(kClient, kServer, 80, kClient, kClientPort);
      return got;
    }),
              kListenerAnswer + "\n");
    EXPECT_TRUE(testfw::Eventually([&] {
      for (const auto& l : Lines{Tool(kIpt, {"-w", "-t", "filter", "-v", "-S", "INPUT"})}) {
        if (l.find("fragneeded") == std::string::npos) continue;
        auto c = l.find("fragneeded");
        auto at = l.find("-c ", c);
        return at != std::string::npos && l.compare(at, 5, "-c 0 ") != 0;
      }
      return false;
    })) << Tool(kIpt, {"-w", "-t", "filter", "-v", "-S"});
  });
}

// A firewall reload removes the guard while loopback routing stays on: the next check or commit
// puts it back; a clean stop gives route_localnet its earlier value.
TEST_F(InterceptNetnsTest, LoopbackGuardComesBackAfterAReloadAndRoutingIsRestoredAtStop) {
  OnHost([&] {
    auto m = Live();
    ASSERT_FALSE(m->AddCIDR("10.92.0.2"));
    auto reload = [&] {
      Tool(kIpt, {"-w", "-t", "filter", "-F", "INPUT"});
      Tool(kIpt, {"-w", "-t", "filter", "-F", kLocalnetChain});
      EXPECT_EQ(FromClient("127.0.0.1", 8080), "loopback service");
    };
    reload();
    ASSERT_TRUE(clock_.AwaitTimers(1, 5s));
    clock_.Advance(kLocalnetGuardCheck);
    EXPECT_TRUE(testfw::Eventually([&] { return FromClient("127.0.0.1", 8080) == "timeout"; }));
    reload();
    ASSERT_FALSE(m->CommitIntercept());
    EXPECT_EQ(FromClient("127.0.0.1", 8080), "timeout");
    EXPECT_EQ(FromClient(), kListenerAnswer);

    RestoreLocalnet();
    std::ifstream in("/proc/sys/net/ipv4/conf/all/route_localnet");
    std::string v;
    in >> v;
    EXPECT_EQ(v, "0");
  });
}

TEST_F(InterceptNetnsTest, JailedClientTimesOutUntilItsSentenceEnds) {
  OnHost([&] {
    auto m = Live();
    ASSERT_FALSE(m->AddCIDR("10.92.0.2 --dport 80"));
    auto ipt = std::make_shared<ipt::IPTBL>();
    auto ipset = std::make_shared<ipset::IPSet>();
    ASSERT_FALSE(badactor::initPunishment(*ipt, *ipset));
    badactor::Jail jail(30s, std::make_shared<badactor::PunishmentAction>(ipset), clock_);
    const badactor::Rule rule{"You have failed to handshake properly too many times", 3};
    for (int i = 0; i < 3; i++) ASSERT_FALSE(jail.Infraction(kClient, rule));
    ASSERT_TRUE(jail.IsJailed(kClient));
    EXPECT_EQ(FromClient(), "timeout");
    EXPECT_EQ(FromHost(), kListenerAnswer);  // only the jailed address is kept out
    ASSERT_TRUE(clock_.AwaitTimers(1, 5s));
    clock_.Advance(30s);
    ASSERT_TRUE(testfw::Eventually([&] { return !jail.IsJailed(kClient); }));
    EXPECT_EQ(FromClient(), kListenerAnswer);
  });
}

TEST_F(InterceptNetnsTest, TenFailuresOpenTheCircuitUntilItsDelayEnds) {
  OnHost([&] {
    auto m = Live();
    ASSERT_FALSE(m->AddCIDR("10.92.0.2 --dport 80"));
    auto [b, err] = circuit::NewBreaker(kProxyMark, "SORVEL_BREAKER", 10, 60s, 30s,
                                        {std::make_shared<ipt::IPTBL>(), false, &clock_});
    ASSERT_FALSE(err) << err.What();
    for (int i = 0; i < 9; i++) EXPECT_FALSE(b->Failed(kServerAt).value);
    EXPECT_EQ(FromClient(), kListenerAnswer);
    EXPECT_TRUE(b->Failed(kServerAt).value);
    EXPECT_EQ(FromClient(), "refused");
    ASSERT_TRUE(clock_.AwaitTimers(1, 5s));
    clock_.Advance(30s);
    ASSERT_TRUE(testfw::Eventually([breaker = b.get()] { return !breaker->IsOpen(kServerAt); }));
    EXPECT_EQ(FromClient(), kListenerAnswer);
  });
}

TEST_F(InterceptNetnsTest, CommitTwiceLeavesOneJumpAndCleanupRemovesEveryCopy) {
  OnHost([&] {
    auto m = Live();
    ASSERT_FALSE(m->CommitIntercept());
    const std::string marked = " -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j SORVEL";
    auto rules = Rules();
    for (const char* b : {"filter -A INPUT", "filter -A FORWARD", "filter -A OUTPUT",
                          "nat -A PREROUTING", "nat -A OUTPUT"}) {
      EXPECT_EQ(std::count(rules.begin(), rules.end(), b + marked), 1) << b;
    }
    std::set<std::string> seen;
    for (const auto& r : rules) EXPECT_TRUE(seen.insert(r).second) << "twice: " << r;

    for (const char* t : {"nat", "filter"}) {
      const char* b = std::string(t) == "nat" ? "PREROUTING" : "INPUT";
      for (int i = 0; i < 2; i++) {
        Tool(kIpt, {"-w", "-t", t, "-I", b, "-p", "tcp", "-j", "SORVEL"});
        Tool(kIpt, {"-w", "-t", t, "-I", b, "-p", "tcp", "-m", "connmark", "!", "--mark",
                    kProxyMark, "-j", "SORVEL"});
      }
    }
    m->CleanupIntercept(true);
    // Clean-up is of the filter and nat tables; the raw and mangle rules stay for the process.
    for (const auto& r : Rules()) {
      if (!r.starts_with("nat ") && !r.starts_with("filter ")) continue;
      EXPECT_FALSE(r.ends_with("-j SORVEL") || r.find(" -A SORVEL ") != std::string::npos) << r;
    }
    const std::string sets = Tool(kIpset, {"list", "-n"});
    EXPECT_EQ(sets.find("sorvelservice"), std::string::npos) << sets;
    EXPECT_EQ(sets.find("sorvelcidr"), std::string::npos) << sets;
  });
}

TEST_F(InterceptNetnsTest, RestartLeavesNoDuplicateRule) {
  OnHost([&] {
    auto ipt = std::make_shared<ipt::IPTBL>();
    auto ipset = std::make_shared<ipset::IPSet>();
    auto start = [&] {
      auto m = Live();
      EXPECT_FALSE(m->AddCIDRs({"10.92.0.2", "10.92.0.2 --dport 80", "10.92.0.2 --dport 70:90"}));
      EXPECT_FALSE(m->AddException("10.92.0.9"));
      EXPECT_FALSE(badactor::initPunishment(*ipt, *ipset));
      auto b =
          circuit::NewBreaker(kProxyMark, "SORVEL_BREAKER", 10, 60s, 30s, {ipt, false, &clock_});
      EXPECT_FALSE(b.err) << b.err.What();
    };
    start();
    const Lines first = Rules();
    ASSERT_FALSE(util::RunCommand(kIpset, {"add", badactor::kJailSet, kClient}, 5s).err);
    start();
    EXPECT_EQ(Rules(), first);
    std::set<std::string> seen;
    for (const auto& r : first) EXPECT_TRUE(seen.insert(r).second) << "twice: " << r;
    // A new run remembers no sentence, so nobody stays locked out.
    EXPECT_TRUE(util::RunCommand(kIpset, {"test", badactor::kJailSet, kClient}, 5s).err);
    EXPECT_EQ(FromClient(), kListenerAnswer);
  });
}

}  // namespace
}  // namespace nk::nodekeep::intercept
