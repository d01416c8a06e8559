// The client identity store: records from the agent core, the waiting lookups, the host's
// addresses and bridges, the client handler and the host-address watcher.
#include "proxy/clientstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "keypair/keypair.h"
#include "testing/fwfake/fake_tool.h"
#include "testing/netns/mountns.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/proxy/pki.h"
#include "util/select.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;
using nodekeep::UserProxyCertInfo;
using nodekeep::UserProxyNameRolesInfo;

constexpr const char* kHostAddr = "10.0.0.5";

// A host with one device address and bridges with their networks.
host::Info HostWith(std::vector<std::string> bridges) {
  host::Info i;
  i.Host = {"node1", {kHostAddr}};
  i.Networks = {host::IPNet{{10, 0, 0, 5}, {255, 255, 255, 0}}};
  i.Interfaces.data.push_back({host::Link{1, "eth0", "device"}, i.Networks});
  i.Interfaces.deviceIPs = {kHostAddr};
  uint8_t n = 17;
  for (const std::string& b : bridges) {
    host::IPNet net{{172, n, 0, 1}, {255, 255, 0, 0}};
    i.Interfaces.data.push_back({host::Link{int(n), b, "bridge"}, {net}});
    i.Interfaces.deviceIPs.insert("172." + std::to_string(n) + ".0.1");
    i.Interfaces.bridges.push_back(b);
    n++;
  }
  return i;
}

safe::ContainerPtr Container(const std::string& id) {
  auto r = std::make_shared<common::ContainerEventsInfo>();
  r->ContainerID = id;
  r->ContainerName = id + "-name";
  return safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r);
}

template <class T>
std::optional<T> Now(const Pending<T>& p) {
  if (!p.C) return std::nullopt;
  return p.C->try_recv();
}

class ClientStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
  }
  // The store over a host with the given bridges, with the CA's template unless told otherwise.
  std::shared_ptr<qvnClientConfigMap> Make(bool withCA = true, bool forward = false) {
    ClientStoreEnv env;
    env.getInfo = [this] {
      std::lock_guard lk(mu);
      infoCalls++;
      host::Info i = HostWith(bridges);
      if (!hostErr.empty()) i.err = util::Error(hostErr);
      return i;
    };
    env.forward = forward;
    auto s = qvnClientInitialize(env);
    if (withCA) {
      common::CACertInfo ca{this->ca.CertPEM(), "cluster"};
      ApplyClientCACert(*s, &ca);
    }
    return s;
  }
  std::shared_ptr<UserProxyCertInfo> Cert(const testing::Identity& who,
                                          std::vector<std::string> ips,
                                          const std::string& containerID) {
    auto m = std::make_shared<UserProxyCertInfo>();
    m->Client = true;
    m->IP = std::move(ips);
    m->Cert = who.cert;
    m->Priv = who.key;
    m->ContainerID = containerID;
    m->ContainerName = containerID + "-name";
    return m;
  }

  // Runs f (and what it starts) where the bridge tool is the recording fake: a mount namespace of
  // its own, so that no rule reaches the machine. Skipped where that cannot be made.
  void OnHost(const std::function<void()>& f) {
    const auto err = testnet::WithBinds({{ebtables.Path(), kEbtablesPath}}, f);
    if (err) GTEST_SKIP() << err.What();
  }

  nk::testing::TestCA ca;
  testfw::FakeTool ebtables{"ebtables"};
  std::mutex mu;
  std::vector<std::string> bridges{"br0"};  // guarded by mu
  std::string hostErr;                      // guarded by mu
  int infoCalls = 0;                        // guarded by mu
};

TEST_F(ClientStoreTest, AddressLookupsAreAnsweredAtOnceOrWhenTheCertificateArrives) {
  OnHost([&] {
    auto s = Make();
    auto early1 = s->Config("172.17.0.2"), early2 = s->Config("172.17.0.2");
    auto earlyRoles1 = s->NameRoles("172.17.0.2"), earlyRoles2 = s->NameRoles("172.17.0.2");
    ASSERT_FALSE(early1.err);
    EXPECT_FALSE(Now(early1)) << "nothing stored yet";

    auto id = testing::Client(ca, "c1", {"3.web", "1.db"});
    ASSERT_FALSE(s->Add(Cert(id, {"172.17.0.2", "172.17.0.3"}, "c1").get()));

    const NameRoleList want{"Sorvel Client c1", "3.web", "1.db"};
    auto a = Now(early1), b = Now(early2);
    ASSERT_TRUE(a && *a && b);
    EXPECT_EQ(a->get(), b->get()) << "both waiters get the stored configuration";
    EXPECT_EQ((*a)->Certificates.size(), 1u);
    EXPECT_EQ((*a)->ServerName, common::kWorkloadServerName);
    EXPECT_EQ(Now(earlyRoles1), want);
    EXPECT_EQ(Now(earlyRoles2), want);
    EXPECT_EQ(s->WaitersForTest(), 0u);

    auto late = s->Config("172.17.0.3");
    auto got = Now(late);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(got->get(), a->get());
    EXPECT_EQ(Now(s->NameRoles("172.17.0.3")), want);
    EXPECT_EQ(s->WaitersForTest(), 0u);
  });
}

TEST_F(ClientStoreTest, DeletesAnswerWaitersWithNoneAndARolesOnlyDeleteKeepsTheName) {
  OnHost([&] {
    auto id = testing::Client(ca, "c1", {"3.web"});
    for (bool gone : {true, false}) {
      SCOPED_TRACE(gone ? "container gone" : "roles changed");
      auto s = Make();
      // A host-network container, keyed by its ID, and an ordinary one, keyed by its address.
      auto hostNet = Cert(id, {}, "h1");
      hostNet->NetEqualsHost = true;
      hostNet->Container = Container("h1");
      ASSERT_FALSE(s->Add(hostNet.get()));
      ASSERT_FALSE(s->Add(Cert(id, {"172.17.0.2"}, "c1").get()));

      UserProxyCertInfo del;
      del.Client = true;
      del.DeleteContainer = gone;
      del.ContainerID = "h1";
      ASSERT_FALSE(s->Del(&del));
      del.ContainerID = "c1";
      del.IP = {"172.17.0.2"};
      ASSERT_FALSE(s->Del(&del));

      auto byID = s->ContainerConfig("h1");
      auto byIP = s->Config("172.17.0.2");
      EXPECT_FALSE(Now(byID)) << "the configuration waits for a new certificate";
      EXPECT_FALSE(Now(byIP));
      auto rolesByID = s->ContainerNameRoles("h1");
      auto rolesByIP = s->NameRoles("172.17.0.2");
      if (gone) {
        EXPECT_FALSE(Now(rolesByID));
        EXPECT_FALSE(Now(rolesByIP));
      } else {
        EXPECT_EQ(Now(rolesByID), NameRoleList{"Sorvel Client c1"});
        EXPECT_EQ(Now(rolesByIP), NameRoleList{"Sorvel Client c1"});
      }

      // Waiters registered now are answered "none" by the next delete of either kind.
      auto waitRoles = s->ContainerNameRoles("h1");
      ASSERT_FALSE(s->Del(&del));
      del.ContainerID = "h1";
      del.IP.clear();
      ASSERT_FALSE(s->Del(&del));
      auto none = Now(byID);
      ASSERT_TRUE(none);
      EXPECT_EQ(*none, nullptr);
      none = Now(byIP);
      ASSERT_TRUE(none);
      EXPECT_EQ(*none, nullptr);
      if (gone) {
        EXPECT_EQ(Now(rolesByIP), NameRoleList{});
        EXPECT_EQ(Now(waitRoles), NameRoleList{});
      }
    }
  });
}

TEST_F(ClientStoreTest, RecordsThatCannotBeStored) {
  OnHost([&] {
    auto id = testing::Client(ca, "c1", {"3.web"});
    auto other = testing::Client(ca, "c2");
    struct Case {
      const char* name;
      bool withCA, forward;
      std::function<void(UserProxyCertInfo&)> edit;
      std::string err;
    };
    const std::vector<Case> cases = {
        {"unidentified before the CA", false, false,
         [](UserProxyCertInfo& m) { m.ContainerID = kUnidentifiedKey; }, "nil tls config template"},
        {"address before the CA", false, false, [](UserProxyCertInfo&) {},
         "nil tls config template"},
        {"host network before the CA", false, false,
         [](UserProxyCertInfo& m) {
           m.NetEqualsHost = true;
           m.Container = Container("c1");
         },
         "nil TLS config template"},
        {"host network without its container", true, false,
         [](UserProxyCertInfo& m) { m.NetEqualsHost = true; }, "empty Container in cert msg"},
        {"agent without its container", true, false,
         [](UserProxyCertInfo& m) { m.Nodekeep = true; }, "empty Container in cert msg"},
        {"key of another certificate", true, false,
         [&](UserProxyCertInfo& m) { m.Priv = other.key; },
         "private key does not match public key"},
        {"no certificate", true, false, [](UserProxyCertInfo& m) { m.Cert = "junk"; },
         "empty certificate"},
        {"vpn-client without forward", true, false,
         [](UserProxyCertInfo& m) {
           m.ContainerID = kVPNClientKey;
           m.IP.clear();
         },
         ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto s = Make(c.withCA, c.forward);
      auto m = Cert(id, {"172.17.0.2"}, "c1");
      c.edit(*m);
      EXPECT_EQ(s->Add(m.get()).What(), c.err);
      EXPECT_EQ(s->DumpInfo(), std::vector<std::string>{});
      EXPECT_EQ(s->VPNClientConfig(), nullptr);
      EXPECT_EQ(s->UnidentifiedClientConfig(), nullptr);
    }
    EXPECT_EQ(Make()->Del(nullptr).What(), "nil msg");
  });
}

TEST_F(ClientStoreTest, SpecialKeysTheAgentsOwnContainerAndTheDump) {
  OnHost([&] {
    auto s = Make(true, /*forward=*/true);
    auto unidentified = testing::Client(ca, "Unidentified");
    ASSERT_FALSE(s->Add(Cert(unidentified, {}, kUnidentifiedKey).get()));
    ASSERT_FALSE(s->Add(Cert(testing::Client(ca, "vpn"), {}, kVPNClientKey).get()));
    auto own = Cert(testing::Client(ca, "agent1", {"2.ops"}), {}, "agent1");
    own->Nodekeep = true;
    own->Container = Container("agent1");
    ASSERT_FALSE(s->Add(own.get()));
    ASSERT_FALSE(s->Add(Cert(testing::Client(ca, "c1", {"3.web"}), {"172.17.0.2"}, "c1").get()));
    ASSERT_FALSE(s->Add(Cert(testing::Client(ca, "c3"), {"172.17.0.4"}, "c3").get()));
    UserProxyNameRolesInfo nr;
    nr.IPs = {"172.17.0.9"};
    nr.NameRoles = {"web-1"};
    s->AddNameRoleInfo(&nr);
    nr.NameRoles = {kVPNClientKey, "x"};
    nr.NetEqualsHost = true;
    nr.Container = Container(kVPNClientKey);
    s->AddNameRoleInfo(&nr);

    ASSERT_NE(s->UnidentifiedClientConfig(), nullptr);
    ASSERT_NE(s->VPNClientConfig(), nullptr);
    EXPECT_EQ(s->NodekeepContainerID(), "agent1");
    ASSERT_NE(s->NodekeepClientConfig(), nullptr);
    EXPECT_EQ(s->NodekeepClientConfig(), *Now(s->ContainerConfig("agent1")));
    // "Unidentified" answers at once once stored; its name-roles are never kept.
    EXPECT_FALSE(Now(s->ContainerNameRoles(kUnidentifiedKey)));

    EXPECT_EQ(s->DumpInfo(),
              (std::vector<std::string>{
                  "container Unidentified has client TLS config",
                  "container agent1 has client TLS config",
                  "container vpn-client has client TLS config",
                  "172.17.0.2 Sorvel Client c1 roles=[3.web]",
                  "172.17.0.4 Sorvel Client c3",
                  "nodekeep container ID agent1 nameRoles=[Sorvel Client agent1 2.ops]",
              }));

    nodekeep::UserProxyCertInfo all;
    all.DeleteAll = true;
    ASSERT_FALSE(s->Del(&all));
    EXPECT_EQ(s->UnidentifiedClientConfig(), nullptr);
    EXPECT_FALSE(Now(s->Config("172.17.0.2")));
    EXPECT_EQ(Now(s->NameRoles("172.17.0.2")), (NameRoleList{"Sorvel Client c1", "3.web"}));
    EXPECT_EQ(s->DumpInfo(),
              (std::vector<std::string>{
                  "nodekeep container ID agent1 nameRoles=[Sorvel Client agent1 2.ops]",
              }));
  });
}

TEST_F(ClientStoreTest, TheHostsOwnAddressesAreNeverDeletedAndNeedRoles) {
  OnHost([&] {
    auto s = Make();
    auto noRoles = testing::Client(ca, "p1");
    ASSERT_FALSE(s->Add(Cert(noRoles, {kHostAddr}, "p1").get()));
    auto cfg = Now(s->Config(kHostAddr));
    ASSERT_TRUE(cfg && *cfg) << "the configuration is stored";
    auto roles = s->NameRoles(kHostAddr);
    EXPECT_FALSE(Now(roles)) << "a certificate without roles names no one";

    UserProxyNameRolesInfo nr;
    nr.IPs = {kHostAddr};
    nr.NameRoles = {"p1-name"};
    s->AddNameRoleInfo(&nr);
    EXPECT_FALSE(Now(roles)) << "the name alone is not stored for a host address";
    nr.NameRoles = {"p1-name", "ops"};
    s->AddNameRoleInfo(&nr);
    EXPECT_EQ(Now(roles), (NameRoleList{"p1-name", "ops"}));

    for (bool gone : {false, true}) {
      UserProxyCertInfo del;
      del.ContainerID = "p1";
      del.IP = {kHostAddr};
      del.DeleteContainer = gone;
      ASSERT_FALSE(s->Del(&del));
    }
    cfg = Now(s->Config(kHostAddr));
    ASSERT_TRUE(cfg && *cfg);
    EXPECT_EQ(Now(s->NameRoles(kHostAddr)), (NameRoleList{"p1-name", "ops"}));
  });
}

TEST_F(ClientStoreTest, LookupsThatAreRefusedOrAbandoned) {
  OnHost([&] {
    auto s = Make();
    auto refused = s->ContainerConfig("");
    EXPECT_EQ(refused.err.What(), "empty containerID");
    EXPECT_EQ(refused.C, nullptr);
    EXPECT_EQ(s->NameRoles("").C, nullptr);
    EXPECT_EQ(s->ContainerNameRoles("").C, nullptr);
    {
      auto emptyAddress = s->Config("");  // waits like any other address
      EXPECT_FALSE(Now(emptyAddress));
      auto a = s->ContainerConfig("c9");
      auto b = s->NameRoles("172.17.0.9");
      EXPECT_EQ(s->WaitersForTest(), 3u);
    }
    EXPECT_EQ(s->WaitersForTest(), 0u) << "callers that gave up leave nothing behind";

    // A key keeps a bounded number of waiters: the oldest gives up with "none".
    std::vector<qvnClientConfigMap::ConfigWait> many;
    for (size_t i = 0; i <= kMaxWaitersPerKey; i++) many.push_back(s->Config("172.17.0.7"));
    EXPECT_EQ(s->WaitersForTest(), kMaxWaitersPerKey);
    auto first = Now(many.front());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, nullptr);
    EXPECT_FALSE(Now(many.back()));
  });
}

// Many connection tasks look up, give up and get answered while records come and go.
TEST_F(ClientStoreTest, ConcurrentLookupsAndRecords) {
  OnHost([&] {
    auto s = Make();
    auto id = testing::Client(ca, "c1", {"3.web"});
    auto add = Cert(id, {"172.17.0.2"}, "c1");
    UserProxyCertInfo del;
    del.ContainerID = "c1";
    del.IP = {"172.17.0.2"};
    del.DeleteContainer = true;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
      readers.emplace_back([&, t] {
        while (!stop) {
          auto c = s->Config("172.17.0.2");
          auto r = s->NameRoles("172.17.0.2");
          if (t % 2 == 0) {
            util::Select(util::Recv(c.C, [&] { answered++; }), util::Timeout(1ms));
          }
        }
      });
    }
    for (int i = 0; i < 200; i++) {
      ASSERT_FALSE(s->Add(add.get()));
      ASSERT_FALSE(s->Del(&del));
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(s->WaitersForTest(), 0u);
  });
}

TEST_F(ClientStoreTest, BridgeRulesFollowTheBridges) {
  // The tool's path is a link to a program other tools are links to as well: only the link is
  // covered, so those tools stay real.
  const std::string program = std::filesystem::canonical(kEbtablesPath);
  OnHost([&] {
    struct stat fake {
    }, atPath{}, atProgram{};
    ASSERT_EQ(::stat(ebtables.Path().c_str(), &fake), 0);
    ASSERT_EQ(::stat(kEbtablesPath, &atPath), 0);
    ASSERT_EQ(::stat(program.c_str(), &atProgram), 0);
    EXPECT_EQ(atPath.st_ino, fake.st_ino);
    EXPECT_NE(atProgram.st_ino, fake.st_ino);
    {
      std::lock_guard lk(mu);
      bridges = {"br0", "docker0"};
    }
    auto s = Make(false);
    const std::string rule =
        " nat %s SORVEL --logical-in %s -p ipv4 --ip-proto tcp -j redirect "
        "--redirect-target ACCEPT";
    auto line = [&](const char* op, const char* b) { return "-t" + util::gofmt(rule, op, b); };
    EXPECT_EQ(ebtables.Lines(),
              (std::vector<std::string>{line("-A", "br0"), line("-A", "docker0")}));
    ebtables.Clear();
    s->RefreshHostInfo();
    EXPECT_EQ(ebtables.Lines(), std::vector<std::string>{}) << "unchanged bridges run nothing";
    {
      std::lock_guard lk(mu);
      bridges = {"docker0", "br1"};
    }
    s->RefreshHostInfo();
    EXPECT_EQ(ebtables.Lines(), (std::vector<std::string>{line("-A", "br1"), line("-D", "br0")}));
    EXPECT_TRUE(s->IsLocalAddress("172.18.3.4")) << "inside a bridge's network";
    EXPECT_FALSE(s->IsLocalAddress("172.19.3.4"));
    EXPECT_TRUE(s->IsLocalAddress(kHostAddr));

    // A failing or hanging tool is logged and bounded; the refresh goes on.
    nk::testing::LogCapture logs;
    ebtables.Refuse({"br2"});
    {
      std::lock_guard lk(mu);
      bridges = {"br2"};
    }
    s->RefreshHostInfo();
    EXPECT_EQ(logs.Count("EROR PROXY failed ebtables br2: output="), 1);
    EXPECT_EQ(logs.Count("INFO PROXY deleted ebtables nat rule on bridge docker0"), 1);
    ebtables.Hang(true);
    {
      std::lock_guard lk(mu);
      bridges = {};
    }
    // The deadline is kept on the store's clock (its peer check's): a virtual one here.
    util::VirtualClock clock;
    ClientStoreEnv env = s->env();
    env.check = std::make_shared<PeerCheck>(PeerCheck{env.check->maxAge, &clock});
    qvnClientConfigMap q(env);
    std::thread del([&] { q.ebtablesDel("br2"); });
    ASSERT_TRUE(clock.AwaitTimers(1, 10s));
    clock.Advance(kEbtablesDeadline - 1ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logs.Count("PROXY failed ebtables del br2"), 0) << "ended before its deadline";
    clock.Advance(1ms);
    del.join();
    EXPECT_EQ(logs.Count("EROR PROXY failed ebtables del br2: output="), 1);
    EXPECT_EQ(logs.Count("err=killed at the 5s deadline"), 1) << logs.Text();
    q.ebtablesAdd("");
    EXPECT_EQ(logs.Count("EROR PROXY empty bridge name"), 1);
  });
}

TEST_F(ClientStoreTest, UnreadableHostFactsLeaveAnEmptyStoreUntilTheNextRefresh) {
  OnHost([&] {
    {
      std::lock_guard lk(mu);
      hostErr = "no netlink";
    }
    auto s = Make();
    EXPECT_FALSE(s->IsLocalAddress(kHostAddr));
    EXPECT_EQ(ebtables.Lines(), std::vector<std::string>{});
    ASSERT_FALSE(s->Add(Cert(testing::Client(ca, "c1"), {"172.17.0.2"}, "c1").get()))
        << "records are taken meanwhile";
    {
      std::lock_guard lk(mu);
      hostErr.clear();
    }
    s->RefreshHostInfo();
    EXPECT_TRUE(s->IsLocalAddress(kHostAddr));
    EXPECT_EQ(ebtables.Calls().size(), 1u);
  });
}

TEST_F(ClientStoreTest, TheHandlerAppliesRecordsInTurnAndAnswersDumps) {
  OnHost([&] {
    nk::testing::LogCapture logs;
    auto s = Make(false);
    auto cacert = util::MakeChan<nodekeep::CACertPtr>();
    auto data = util::MakeChan<nodekeep::UserProxyInfoPtr>();
    auto dump = util::MakeChan<nodekeep::DumpPtr>(nodekeep::kDumpQueueCap);
    std::thread handler([&] { qvnClientNodekeepHandler(*s, cacert, data, dump); });

    auto rec = [](nodekeep::UserProxyMsgType t, std::shared_ptr<UserProxyCertInfo> c = nullptr) {
      auto m = std::make_shared<nodekeep::UserProxyInfo>();
      m->MsgType = t;
      m->UserProxyCertInfo = std::move(c);
      return m;
    };
    // Records are handled one at a time: once a dump is answered, everything before it is applied.
    auto settle = [&] {
      ASSERT_TRUE(data->send(rec(nodekeep::USER_PROXY_DUMP)));
      ASSERT_TRUE(dump->recv().ok);
    };
    ASSERT_TRUE(
        cacert->send(std::make_shared<common::CACertInfo>(common::CACertInfo{"junk", "c"})));
    settle();
    EXPECT_EQ(s->Template(), nullptr) << "a CA that does not parse changes nothing";
    ASSERT_TRUE(
        cacert->send(std::make_shared<common::CACertInfo>(common::CACertInfo{ca.CertPEM(), "c"})));
    settle();
    ASSERT_NE(s->Template(), nullptr);
    ASSERT_NE(s->NodekeepCertPool(), nullptr);

    auto id = testing::Client(ca, "c1", {"3.web"});
    ASSERT_TRUE(data->send(rec(nodekeep::USER_PROXY_CERT_INFO, Cert(id, {"172.17.0.2"}, "c1"))));
    auto bad = Cert(id, {"172.17.0.3"}, "c2");
    bad->Priv = testing::Client(ca, "c2").key;
    ASSERT_TRUE(data->send(rec(nodekeep::USER_PROXY_CERT_INFO, bad)));
    ASSERT_TRUE(data->send(rec(static_cast<nodekeep::UserProxyMsgType>(3))));
    ASSERT_TRUE(data->send(rec(static_cast<nodekeep::UserProxyMsgType>(42))));
    ASSERT_TRUE(data->send(rec(nodekeep::USER_PROXY_DUMP)));
    auto [answer, ok] = dump->recv();
    ASSERT_TRUE(ok && answer);
    EXPECT_EQ(answer->S, std::vector<std::string>{"172.17.0.2 Sorvel Client c1 roles=[3.web]"});

    const std::string text = logs.Sync();
    EXPECT_NE(
        text.find("EROR PROXY CCTRL qvnCABundle AppendCertsFromPEM failed to parse the cert PEM"),
        std::string::npos);
    EXPECT_NE(text.find("EROR PROXY qvnClientCerts.Add: m=&nodekeep.UserProxyCertInfo{Client:true"),
              std::string::npos);
    EXPECT_NE(text.find("err=private key does not match public key"), std::string::npos);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << "no key in the log";
    EXPECT_NE(
        text.find("WARN PROXY unknown user proxy message type: USER_PROXY_SECURITY_POLICIES_INFO"),
        std::string::npos);
    EXPECT_NE(text.find("WARN PROXY unknown user proxy message type: UserProxyMsgType(42)"),
              std::string::npos);

    data->close();
    handler.join();
    qvnClientNodekeepHandler(*s, nullptr, data, dump);
    EXPECT_EQ(logs.Count("EROR nil chan arg"), 1);
  });
}

TEST_F(ClientStoreTest, TheWatcherRefreshesOnAddressChangesAndEvery420s) {
  OnHost([&] {
    ClientStoreEnv env;
    env.getInfo = [this] {
      std::lock_guard lk(mu);
      infoCalls++;
      return HostWith({});
    };
    env.ipAdded = util::MakeChan<bool>(1);
    env.ipRemoved = util::MakeChan<bool>(1);
    auto s = qvnClientInitialize(env);
    auto calls = [this] {
      std::lock_guard lk(mu);
      return infoCalls;
    };
    ASSERT_EQ(calls(), 1);
    // The watcher runs for the life of the process, as in the agent: its clock is never freed and
    // nothing moves it once the test ends.
    util::VirtualClock& clock = *new util::VirtualClock;
    std::thread([s, &clock] { WatchHostAddresses(*s, clock); }).detach();
    ASSERT_TRUE(clock.AwaitTimers(1, 10s));
    clock.Advance(419s);
    env.ipAdded->send(true);
    EXPECT_TRUE(testfw::Eventually([&] { return calls() == 2; }));
    env.ipRemoved->send(true);
    EXPECT_TRUE(testfw::Eventually([&] { return calls() == 3; }));
    clock.Advance(1s);
    EXPECT_TRUE(testfw::Eventually([&] { return calls() == 4; }));
  });
}

}  // namespace
}  // namespace nk::proxy
