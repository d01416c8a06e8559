// The connection-owner callback: real TCP connections in a test namespace for the fast path (link
// registry), the slow path (socket diagnostics, then conntrack) and the container directory; the
// timing rules on a virtual clock.
#include "nodekeep/proxycallback.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "nodekeep/containers/pseudo.h"
#include "testing/fwfake/fake_tool.h"
#include "tests/conntrack/flows.h"
#include "tests/nodekeep/containers/fixture.h"
#include "tests/nodekeep/links/certs.h"
#include "tests/nodekeep/links/fixture.h"
#include "tests/nodekeep/log_capture.h"
#include "util/linkhash.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;
using containers::testing::Record;
using links::testing::Connect;

template <class T>
std::shared_ptr<T> Borrow(T& t) {
  return std::shared_ptr<T>(&t, [](T*) {});
}

class CallbackTest : public ::testing::Test {
 protected:
  CallbackTest() {
    fx.host.ips = {"10.77.0.1", "10.77.0.5", "10.77.0.6"};
    fx.env.initTuple = containers::testing::OwnTuple();
  }
  // The callback on the fixture's objects.
  std::unique_ptr<proxyCallback> Make(util::Clock* clock) {
    CallbackEnv e;
    e.containers = Borrow(fx.Map());
    e.links = Borrow(reg.m);
    e.certs = certs;
    e.procs = &fx.procs;
    e.sendContainer = [this](const safe::ContainerPtr&) { reported++; };
    e.sendLink = [this](const parapet::LinkPtr&) { linksSent++; };
    e.sendTLS = [this](std::shared_ptr<common::TLSInfo>) { tlsSent++; };
    e.assignServiceAndRoles = [this](const safe::ContainerPtr&) { assigned++; };
    e.rolesFromServiceAccount = [](const std::string& name) {
      return proxy::RolesResult{{"role-of-" + name}, {3}, {"id-" + name}};
    };
    e.listenPort = 9999;
    e.clock = clock;
    return std::make_unique<proxyCallback>(e);
  }

  containers::testing::Fixture fx;
  links::testing::Registry reg;
  std::shared_ptr<links::LinkCertMap> certs = std::make_shared<links::LinkCertMap>(reg.clock);
  std::atomic<int> reported{0}, assigned{0}, linksSent{0}, tlsSent{0};
};

TEST_F(CallbackTest, TuplesThatAreNotLocalOrNotTuples) {
  nk::testing::LogCapture logs;
  auto cb = Make(&util::Clock::Real());
  struct Case {
    const char* tuple;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"10.77.0.1-80", "invalid addrTuple 10.77.0.1-80"},
      {"10.77.0.1:5/10.0.0.2:80/x", "invalid addrTuple 10.77.0.1:5/10.0.0.2:80/x"},
      {"10.77.0.1:5:10.0.0.2:80", "invalid addrTuple 10.77.0.1:5:10.0.0.2:80"},
      {"node:5/10.0.0.2:80", "address node:5: invalid IP address"},
      {"10.9.9.9:5/10.0.0.2:80", ""},  // not an address of this host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tuple);
    auto now = cb->AnswerAtOnce(c.tuple);
    ASSERT_TRUE(now.has_value()) << "answered at once: the proxy asks on its loop";
    for (const proxy::CallbackResult& r : {*now, cb->Callback(c.tuple, "cid-1")}) {
      EXPECT_FALSE(r.handled);
      EXPECT_EQ(r.err.What(), c.err);
      EXPECT_EQ(r.container, nullptr);
    }
  }
  EXPECT_EQ(logs.Count(" path "), 0) << "no search for a client that is not local";
  EXPECT_FALSE(cb->AnswerAtOnce("10.77.0.5:5555/10.77.0.2:80")) << "a host address is searched for";
}

TEST_F(CallbackTest, RolesOfAServiceAccountAreThoseOfItsName) {
  auto cb = Make(&util::Clock::Real());
  struct Case {
    const char* uri;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"spiffe://cluster.local/ns/default/sa/web", "web"},
                                         {"web", "web"},
                                         {"spiffe://cluster.local/ns/default/sa/", ""}}) {
    auto r = cb->RolesFromServiceAccount(c.uri);
    EXPECT_EQ(r.names, std::vector<std::string>{"role-of-" + c.name}) << c.uri;
    EXPECT_EQ(r.ids, std::vector<std::string>{"id-" + c.name});
  }
}

TEST_F(CallbackTest, DerivedLinksAreRecordedOnceAndForgotten) {
  auto cb = Make(&util::Clock::Real());
  auto clientCert = links::testing::MakeCert({"Sorvel Client pc1", "pc1-name"});
  auto serverCert = links::testing::MakeCert({"svc", "svc-id", "Sorvel CA", {"workload"}});
  ASSERT_FALSE(fx.Map().AddProcessContainer(Record(common::PROCESS_CONTAINER_TYPE, "pc1"),
                                            ::getpid(), fx.env.initTuple));
  const std::string tuple = "10.77.0.1:40000/10.77.0.9:443";
  cb->RecordClientConn(tuple, 0x0303, 0xc02b, clientCert.get(), serverCert.get(), "pc1", "pc1-name",
                       "svc-id");
  const uint64_t id = util::HashClientProxyLink("pc1", "svc-id", "10.77.0.1", "10.77.0.9", "443");
  auto link = reg.m.Get(id);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Type, "CONNECT");
  EXPECT_EQ(linksSent.load(), 1);
  EXPECT_EQ(tlsSent.load(), 1);
  EXPECT_EQ(reg.m.ClientProxyConnect(tuple), id);
  // Again: the link is known and its TLS details unchanged.
  cb->RecordClientConn(tuple, 0x0303, 0xc02b, clientCert.get(), serverCert.get(), "pc1", "pc1-name",
                       "svc-id");
  EXPECT_EQ(linksSent.load(), 1);
  EXPECT_EQ(tlsSent.load(), 1);
  cb->DeleteClientConn(tuple);
  EXPECT_FALSE(reg.m.ClientProxyConnect(tuple));

  // Nothing for a client that is not a known container, and nothing over a different link that
  // already holds the ID.
  cb->RecordClientConn("10.77.0.1:40001/10.77.0.9:443", 0x0303, 0xc02b, clientCert.get(),
                       serverCert.get(), "gone", "gone", "svc-id");
  const uint64_t other =
      util::HashClientProxyLink("pc1", "svc-id", "10.77.0.5", "10.77.0.9", "443");
  auto squatter = Connect(other, "10.77.0.8", 443);
  squatter->SrcIP = "10.77.0.5";
  reg.m.Add(other, squatter);
  cb->RecordClientConn("10.77.0.5:40002/10.77.0.9:443", 0x0303, 0xc02b, clientCert.get(),
                       serverCert.get(), "pc1", "pc1-name", "svc-id");
  EXPECT_EQ(linksSent.load(), 1);
  EXPECT_FALSE(reg.m.ClientProxyConnect("10.77.0.5:40002/10.77.0.9:443"));

  const std::string accepted = "10.1.2.3:5000/10.77.0.1:8443";
  cb->RecordConn(accepted, 0x0303, 0xc02b, nullptr, serverCert.get(), "", "", "pc1");
  const uint64_t acceptID = util::HashServerProxyLink("", "pc1", "10.1.2.3", "10.77.0.1:8443");
  ASSERT_NE(reg.m.Get(acceptID), nullptr);
  EXPECT_EQ(reg.m.Get(acceptID)->Type, "ACCEPT");
  EXPECT_EQ(reg.m.ServerProxyAccept(accepted), acceptID);
  cb->DeleteConn(accepted);
  EXPECT_FALSE(reg.m.ServerProxyAccept(accepted));
}

// Real connections in a namespace with the addresses 10.77.0.1 (this host's, the client) and
// 10.77.0.2 (the server).
class CallbackNetnsTest : public CallbackTest {
 protected:
  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    if (!testflows::Have("conntrack")) GTEST_SKIP() << "conntrack not found";
    auto [ns, err] = testnet::NetNs::Create();
    ASSERT_FALSE(err) << err.What();
    ns_ = std::move(ns);
    for (const char* a : {"10.77.0.1/32", "10.77.0.2/32"}) {
      ASSERT_FALSE(ns_->Ip({"addr", "add", a, "dev", "lo"}));
    }
    ns_->Call([&] { listener_ = testflows::Listen("10.77.0.2", 80); });
    ASSERT_TRUE(listener_);
  }
  // A connection from 10.77.0.1 to 10.77.0.2:80 held by this process; its tuple.
  std::string Dial() {
    return ns_->Call([&] {
      testflows::Fd c = testflows::Bound("10.77.0.1");
      EXPECT_TRUE(testflows::Connect(c, "10.77.0.2", 80));
      std::string tuple = testflows::LocalText(c.get()) + "/10.77.0.2:80";
      conns_.push_back(std::move(c));
      conns_.push_back(testflows::Accept(listener_));
      return tuple;
    });
  }
  // Callback called from inside the namespace: its searches run there too.
  proxy::CallbackResult CallIn(proxyCallback& cb, const std::string& tuple) {
    return ns_->Call([&] { return cb.Callback(tuple, "cid-1"); });
  }
  util::Error Conntrack(std::vector<std::string> args) {
    args.insert(args.begin(), "conntrack");
    return testflows::InNs(*ns_, args).err;
  }

  std::unique_ptr<testnet::NetNs> ns_;
  testflows::Fd listener_;
  std::vector<testflows::Fd> conns_;
};

TEST_F(CallbackNetnsTest, TheFastPathFindsARegisteredLink) {
  nk::testing::LogCapture logs;
  auto cb = Make(&util::Clock::Real());
  const std::string tuple = Dial();
  ASSERT_FALSE(fx.Map().AddProcessContainer(Record(common::PROCESS_CONTAINER_TYPE, "pc1"),
                                            ::getpid(), fx.env.initTuple));
  constexpr uint64_t kLink = 0x1234;
  reg.m.Add(kLink, Connect(kLink, "10.77.0.2", 80));
  ASSERT_FALSE(reg.m.RecordSocket(tuple, kLink));
  reg.m.SetSrc(links::IDText(kLink), "pc1", "pc1");

  auto r = CallIn(*cb, tuple);
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.err) << r.err.What();
  ASSERT_NE(r.container, nullptr);
  EXPECT_EQ(r.container->Copy().ContainerID, "pc1");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(logs.Count("slow path"), 0) << "the slow path never started";
}

// On the agent's clock: a client that neither the link registry nor the kernel knows.
TEST_F(CallbackNetnsTest, TheSearchEndsWithinTenSecondsAndTwoErrorsGiveTheSecond) {
  util::VirtualClock clock;
  auto cb = Make(&clock);
  auto start = [&](const std::string& tuple) {
    return std::async(std::launch::async, [&, tuple] { return CallIn(*cb, tuple); });
  };
  // The slow path finds no socket and no conntrack record; the fast path still waits for a kernel
  // link when the bound ends the search.
  nk::testing::LogCapture logs;
  const std::string unknown = "10.77.0.5:5556/10.77.0.2:80";
  auto r = start(unknown);
  ASSERT_TRUE(clock.AwaitTimers(2, 10s));
  clock.Advance(100ms);
  ASSERT_TRUE(logs.Wait("INFO PROXY [cid-1] slow path err in")) << logs.Text();
  EXPECT_EQ(r.wait_for(50ms), std::future_status::timeout);
  clock.Advance(9800ms);
  EXPECT_EQ(r.wait_for(50ms), std::future_status::timeout);
  clock.Advance(100ms);
  auto got = r.get();
  EXPECT_TRUE(got.handled);
  EXPECT_EQ(got.container, nullptr);
  EXPECT_EQ(got.err.What(), "both slow path and fast path timed out in resolving " + unknown);

  // The fast path fails first (its link is deleted before its source is known), then the slow
  // path: the second error is the answer.
  constexpr uint64_t kLink = 0x77;
  reg.m.Add(kLink, Connect(kLink, "10.77.0.2", 80));
  ASSERT_FALSE(reg.m.RecordSocket(unknown, kLink));
  auto twice = start(unknown);
  ASSERT_TRUE(clock.AwaitTimers(2, 10s));
  ASSERT_TRUE(logs.Wait("PROXY fast path found link 0000000000000077"));
  reg.m.Del({kLink});
  ASSERT_TRUE(logs.Wait("INFO PROXY [cid-1] fast path err in"));
  clock.Advance(100ms);
  got = twice.get();
  EXPECT_TRUE(got.handled);
  EXPECT_FALSE(got.errCallback);
  // Conntrack has no record of the flow.
  EXPECT_EQ(got.err.What(), "netlink receive: No such file or directory");
  EXPECT_TRUE(logs.Wait("WARN PROXY [cid-1] slow path failed MatchReply " + unknown +
                        ": netlink receive: No such file or directory"));
}

TEST_F(CallbackNetnsTest, TheSlowPathFindsTheSocketOwnerThroughTheKernel) {
  auto cb = Make(&util::Clock::Real());
  const std::string tuple = Dial();
  nk::testing::LogCapture logs;
  auto r = CallIn(*cb, tuple);
  EXPECT_TRUE(r.handled);
  ASSERT_NE(r.container, nullptr) << r.err.What();
  EXPECT_EQ(r.container->CType, common::PROCESS_CONTAINER_TYPE);
  // The trace names the connection the super process was searched for.
  ASSERT_TRUE(logs.Wait("slow path super pid=")) << logs.Text();
  EXPECT_TRUE(std::regex_search(
      logs.Text(), std::regex("PROXY \\[cid-1\\] slow path super pid=[0-9]+ for " +
                              std::regex_replace(tuple, std::regex("[.]"), "\\.") + "\n")))
      << logs.Text();
  const std::string id = r.container->Copy().ContainerID;
  EXPECT_EQ(reported.load(), 1) << "a new host-process container is reported";
  EXPECT_EQ(assigned.load(), 1);

  // Another connection of the same process: the same container, reported no more.
  r = CallIn(*cb, Dial());
  ASSERT_NE(r.container, nullptr) << r.err.What();
  EXPECT_EQ(r.container->Copy().ContainerID, id);
  EXPECT_EQ(reported.load(), 1);
  EXPECT_EQ(assigned.load(), 1);

  // A source the sockets do not show: conntrack's redirected flow names the original source.
  const std::string real = Dial();
  const std::string port = real.substr(real.find(':') + 1, real.find('/') - real.find(':') - 1);
  (void)Conntrack({"-D", "-p", "tcp", "-s", "10.77.0.1", "--sport", port});  // if tracked already
  ASSERT_FALSE(Conntrack({"-I",          "-p",
                          "tcp",         "-s",
                          "10.77.0.1",   "-d",
                          "10.77.0.2",   "--sport",
                          port,          "--dport",
                          "80",          "--reply-src",
                          "127.0.0.1",   "--reply-dst",
                          "10.77.0.6",   "--reply-port-src",
                          "9999",        "--reply-port-dst",
                          "6666",        "--state",
                          "ESTABLISHED", "--timeout",
                          "100"}));
  r = CallIn(*cb, "10.77.0.6:6666/10.77.0.2:80");
  ASSERT_NE(r.container, nullptr) << r.err.What();
  EXPECT_EQ(r.container->Copy().ContainerID, id);

  // A flow conntrack knows only half open: "closed", and the proxy drops it.
  ASSERT_FALSE(Conntrack({"-I",        "-p",
                          "tcp",       "-s",
                          "10.77.0.5", "-d",
                          "10.77.0.2", "--sport",
                          "5555",      "--dport",
                          "80",        "--reply-src",
                          "127.0.0.1", "--reply-dst",
                          "10.77.0.5", "--reply-port-src",
                          "9999",      "--reply-port-dst",
                          "5555",      "--state",
                          "SYN_SENT",  "--timeout",
                          "100"}));
  r = CallIn(*cb, "10.77.0.5:5555/10.77.0.2:80");
  EXPECT_TRUE(r.errCallback);
  EXPECT_EQ(r.err.What(), "10.77.0.5:5555/10.77.0.2:80 closed");
  EXPECT_EQ(r.container, nullptr);
}

}  // namespace
}  // namespace nk::nodekeep
