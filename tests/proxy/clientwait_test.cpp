// The wait for a local client's certificate and roles in the client store: which of the two time
// limits ends it, and which roles make the client go without TLS.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "proxy/entry.h"
#include "testing/certs/testca.h"
#include "tests/proxy/pki.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIP = "172.17.0.2";

class ClientWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
    ClientStoreEnv env;
    env.getInfo = [] { return host::Info{}; };  // no bridge: the bridge tool never runs
    store = qvnClientInitialize(env);
    common::CACertInfo info{ca.CertPEM(), "cluster"};
    ApplyClientCACert(*store, &info);
  }
  // The wait for kIP (or the host-network container `container`), with the given limits; `during`
  // runs on another thread while it waits.
  ClientTLSWait Wait(util::Duration def, util::Duration max, std::function<void()> during = {},
                     bool hostNet = false, safe::ContainerPtr container = nullptr) {
    ProxySettings s;
    s.clientTimeout = def;
    s.clientLongTimeout = max;
    ProxyServices v;
    v.clients = store;
    Proxy p(s, v);
    boost::asio::io_context io;
    auto f =
        boost::asio::co_spawn(io, qvnClientTLSConfig(p, "cid-1", kIP, "40000", hostNet, container),
                              boost::asio::use_future);
    std::jthread side;
    if (during) side = std::jthread(during);
    const auto start = std::chrono::steady_clock::now();
    io.run();
    took = std::chrono::steady_clock::now() - start;
    return f.get();
  }
  void Roles(std::vector<std::string> nameRoles) {
    UserProxyNameRolesInfo m;
    m.IPs = {kIP};
    m.NameRoles = std::move(nameRoles);
    store->AddNameRoleInfo(&m);
  }
  void Cert() {
    auto id = testing::Client(ca, "c1", {"3.web"});
    nodekeep::UserProxyCertInfo m;
    m.Client = true;
    m.IP = {kIP};
    m.Cert = id.cert;
    m.Priv = id.key;
    m.ContainerID = "c1";
    m.ContainerName = "c1-name";
    ASSERT_FALSE(store->Add(&m));
  }

  nk::testing::TestCA ca;
  std::shared_ptr<qvnClientConfigMap> store;
  util::Duration took{};
};

TEST_F(ClientWaitTest, RolesDecideWhetherTheClientMayWaitForItsCertificate) {
  struct Case {
    const char* name;
    std::vector<std::string> roles;  // delivered before the wait; empty: none
    std::string err;
  } cases[] = {
      {"the name alone", {"c1-name"}, "container name c1-name has no roles"},
      {"the insecure role alone",
       {"c1-name", "insecure"},
       "container name c1-name has the special insecure role"},
      // Roles known: only the long limit is left, whatever client_timeout says.
      {"insecure beside another role",
       {"c1-name", "insecure", "web"},
       "no config after long timeout"},
      {"roles, no certificate", {"c1-name", "web"}, "no config after long timeout"},
      {"nothing at all", {}, "no config after default timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.roles.empty()) Roles(c.roles);
    const ClientTLSWait w = Wait(50ms, 400ms);
    EXPECT_FALSE(w.config);
    EXPECT_EQ(w.err.What(), c.err);
    if (c.err == "no config after long timeout") {
      EXPECT_GE(took, 400ms);
    }
  }
}

TEST_F(ClientWaitTest, ACertificateEndsTheWaitWhenItArrives) {
  // Already there: at once, whatever the limits.
  Cert();
  auto w = Wait(10s, 10s);
  ASSERT_FALSE(w.err) << w.err.What();
  ASSERT_TRUE(w.config);
  EXPECT_EQ(w.config->Certificates.size(), 1u);

  // Arriving after the roles, past client_timeout but within the long limit.
  SetUp();
  Roles({"c1-name", "web"});
  w = Wait(20ms, 10s, [this] {
    std::this_thread::sleep_for(100ms);
    Cert();
  });
  ASSERT_FALSE(w.err) << w.err.What();
  EXPECT_TRUE(w.config);
}

TEST_F(ClientWaitTest, TheWaitEndsOnADeleteTheLongLimitOrAMissingContainer) {
  // The container stops while its client waits.
  auto w = Wait(10s, 10s, [this] {
    // Once the wait has asked for both answers.
    for (int i = 0; i < 10000 && store->WaitersForTest() < 2; i++) std::this_thread::sleep_for(1ms);
    nodekeep::UserProxyCertInfo m;
    m.Client = true;
    m.IP = {kIP};
    m.ContainerID = "c1";
    m.DeleteContainer = true;
    store->Del(&m);
  });
  EXPECT_EQ(w.err.What(), "possible container stop, TLS config has been deleted");

  // A client_timeout above the long limit: the long limit ends it.
  w = Wait(10s, 100ms);
  EXPECT_EQ(w.err.What(), "no config after long timeout");

  // A host-network client needs its container record.
  w = Wait(10s, 10s, {}, true, nullptr);
  EXPECT_EQ(w.err.What(), "nil container with net=host");
}

}  // namespace
}  // namespace nk::proxy
