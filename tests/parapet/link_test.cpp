// The controller link against the Go fake controller: set-up, the resync exchange, dispatch,
// streaming, keepalives, certificate checks, and the faults it must survive. Long periods pass
// on a virtual clock; what the link leaves running after a test is left to end with the process.

#include "parapet/link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "common/jsonform.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/parapet/link_fixture.h"
#include "util/gofmt.h"
#include "util/tasks.h"

namespace nk::parapet {
namespace {

using namespace testing;
using nk::testing::LogCapture;

// Everything one link uses. Never freed: the link's tasks run on after the test.
struct World {
  util::VirtualClock* clock = new util::VirtualClock();
  std::shared_ptr<FakeLinks> links = std::make_shared<FakeLinks>();
  std::shared_ptr<FakeContainers> containers = std::make_shared<FakeContainers>();
  std::shared_ptr<FakeCerts> certs = std::make_shared<FakeCerts>();
  std::shared_ptr<FakeCSR> csr = std::make_shared<FakeCSR>();
  std::shared_ptr<FakeGen> gen = std::make_shared<FakeGen>();
  ParapetClient* client = new ParapetClient({links, containers, certs, csr, gen},
                                            util::MakeChan<SecEventPtr>(kProxyEventCap));
  ParapetLink* link = nullptr;
  StatusChan status = util::MakeChan<std::string>();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> words;  // guarded by m

  bool WaitWord(const std::string& w, std::chrono::seconds timeout = 20s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, timeout,
                       [&] { return std::find(words.begin(), words.end(), w) != words.end(); });
  }
  // Moves the virtual clock on in steps until pred holds (checked up to 20 s of real time).
  template <class Pred>
  bool AdvanceUntil(util::Duration step, Pred pred) {
    for (int i = 0; i < 500; i++) {
      if (pred()) return true;
      clock->Advance(step);
      std::this_thread::sleep_for(20ms);  // lets the link react before the next step
    }
    return pred();
  }
};

// Polls pred for up to 10 s.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); i++) std::this_thread::sleep_for(20ms);
  return pred();
}

// Declared before a test's fake controller: once the fake has gone, waits until the test's link
// has noticed and gone to sleep on its virtual clock, so its lines do not reach the next test.
struct Quiet {
  ~Quiet() {
    if (!w) return;
    Eventually([&] { return w->client->connStatus().Get().status == ConnStatus::kDisconnected; });
    std::this_thread::sleep_for(200ms);
  }
  World* w = nullptr;
};

struct Options {
  LinkSettings settings;
  LinkTiming timing;
  std::function<util::Result<std::vector<std::string>>(const std::string&)> podIPs;
  bool trustTestCA = true;
};

World& Make(const std::string& addr, Options o = {}) {
  auto* w = new World;
  w->gen->addr = addr;
  w->gen->dir = TempDir();
  if (o.trustTestCA) std::filesystem::copy_file(Certs() + "/ca.crt", w->gen->dir + "/cacert.crt");
  LinkEnv env;
  env.clock = w->clock;
  env.settings = o.settings;
  env.timing = o.timing;
  env.podIPs = o.podIPs;
  env.hostFacts = [] {
    HostFacts f;
    f.Host.Hostname = "node-test";
    f.Host.IPs = {"10.9.8.7"};
    return f;
  };
  w->link = new ParapetLink(*w->client, env);
  return *w;
}

void RunLink(World& w) {
  World* p = &w;
  util::StartTask("status reader", [p] {
    for (;;) {
      auto word = p->status->recv();
      std::lock_guard lk(p->m);
      p->words.push_back(word.value);
      p->cv.notify_all();
    }
  });
  util::StartTask("ParapetClient", [p] { p->link->Run(p->status); });
}

World& Start(const std::string& addr, Options o = {}) {
  World& w = Make(addr, std::move(o));
  RunLink(w);
  return w;
}
std::vector<std::string> Kinds(const Json& msgs) {
  std::vector<std::string> k;
  for (const auto& m : msgs) k.push_back(m.value("MsgType", ""));
  return k;
}

template <class T>
T Decode(const Json& j) {
  T v;
  EXPECT_FALSE(common::UnmarshalJSON(j.dump(), v)) << j.dump();
  return v;
}

LinkPtr MakeLink(std::string id, std::string type, std::string srcID, std::string srcIP,
                 std::string destID, std::string destIP) {
  auto l = std::make_shared<common::LinksInfo>();
  l->LinkID = std::move(id);
  l->Type = std::move(type);
  l->SrcID = std::move(srcID);
  l->SrcIP = std::move(srcIP);
  l->SrcName = "/web";
  l->DestID = std::move(destID);
  l->DestIP = std::move(destIP);
  l->DestName = "/db";
  l->DestPort = 5432;
  l->Hostname = "node-test";
  return l;
}

safe::ContainerPtr MakeContainer(std::string id, std::string name) {
  auto r = std::make_shared<common::ContainerEventsInfo>();
  r->ContainerID = std::move(id);
  r->ContainerName = std::move(name);
  r->Action = "START";
  r->Labels = std::map<std::string, std::string>{{"app", "web"}};
  r->PortMap = std::map<std::string, std::vector<common::PortBindingInfo>>{
      {"80/tcp", {{"0.0.0.0", "8080"}}}};
  return safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r);
}

Json Msg(const std::string& kind, Json fields = Json::object()) {
  fields["MsgType"] = kind;
  return fields;
}

// ---- The connection ----

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

std::unique_ptr<SSL_CTX, CtxFree> TrustingTestCA() {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), (Certs() + "/ca.crt").c_str(), nullptr), 1);
  return ctx;
}

// The fixture's child closes its input once: a second close would take a file the code under test
// has opened meanwhile under the same number.
TEST(Fixture, ChildClosesItsInputOnce) {
  int other;
  {
    Child c({"/bin/cat"});
    c.CloseInput();
    other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number: the input's
    ASSERT_GE(other, 0);
  }
  EXPECT_NE(::fcntl(other, F_GETFD), -1) << "a file opened after the input was closed";
  ::close(other);
}

TEST(Conn, ChecksTheServerNameWhenGiven) {
  FakeController fc(Certs());
  auto ctx = TrustingTestCA();
  for (const auto& [name, ok] : {std::pair{"sorvelctl", true}, {"elsewhere", false}, {"", true}}) {
    SCOPED_TRACE(name);
    auto c = Conn::Dial(fc.addr(), 5s);
    ASSERT_FALSE(c.err) << c.err.What();
    util::Error err = c.value->ClientHandshake(ctx.get(), 5s, name);
    EXPECT_EQ(!err, ok) << err.What();
  }
}

// A write the controller does not take fails at its deadline and claims none of its bytes, whether
// its records could not all be made (more than the socket and the write buffer hold) or were all
// made and sat in the write buffer (less than it holds, once the socket's buffers are full).
TEST(Conn, AWriteThatDoesNotLeaveClaimsNoneOfIt) {
  auto ctx = TrustingTestCA();
  for (size_t size : {size_t{8} << 20, size_t{200} << 10}) {
    SCOPED_TRACE(size);
    FakeController fc(Certs(), "good", "noread");
    auto c = Conn::Dial(fc.addr(), 5s);
    ASSERT_FALSE(c.err) << c.err.What();
    ASSERT_FALSE(c.value->ClientHandshake(ctx.get(), 5s));
    RecordEncoder enc(*c.value);
    ASSERT_FALSE(enc.Encode(common::NodeKeepMessages{NewMessage(MsgKind::ResyncRequest)}));
    ASSERT_FALSE(fc.Next("stopped reading").is_null());
    // Writes until the socket's buffers are full and one fails.
    const std::string bytes(size, 'x');
    util::Error err;
    size_t written = 0;
    for (int i = 0; i < 100 && !err; i++) {
      c.value->SetWriteDeadline(Conn::In(300ms));
      err = c.value->Write(bytes, written);
      if (!err) {
        EXPECT_EQ(written, size);
      }
    }
    EXPECT_EQ(err.What(), kTimeoutError);
    EXPECT_EQ(written, 0u);
    fc.Command("read");
  }
}

TEST(Conn, DeadlinesEndWaitsAndCloseWakesAReader) {
  FakeController fc(Certs(), "good", "notls");
  auto c = Conn::Dial(fc.addr(), 5s);
  ASSERT_FALSE(c.err);
  char buf[16];
  c.value->SetReadDeadline(Conn::In(100ms));
  EXPECT_EQ(c.value->Read(buf, sizeof buf).err.What(), kTimeoutError);
  c.value->SetReadDeadline({});
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    c.value->Close();
  });
  EXPECT_TRUE(c.value->Read(buf, sizeof buf).err) << "a read waiting when the connection closes";
  closer.join();
  EXPECT_TRUE(static_cast<bool>(c.value->Write("x")));
  EXPECT_TRUE(Conn::Dial("127.0.0.1:" + std::to_string(0), 1s).err);
}

// ---- Against the fake controller ----

TEST(Link, ConnectsSynchronisesAndStreams) {
  LogCapture logs;
  Quiet quiet;
  FakeController fc(Certs());
  ASSERT_NE(fc.port(), 0);
  World& w = Make(fc.addr());
  quiet.w = &w;
  // The state a resync restates: a container and an ignored one, a resolved link, an unresolved
  // CONNECT and ACCEPT, and one TLS detail.
  w.containers->all = {MakeContainer("c1", "/web"), MakeContainer("c9", "ignored")};
  auto resolved = MakeLink("00000000000000a1", "CONNECT", "c1", "10.0.0.1", "", "10.0.0.2");
  w.links->all = {resolved, MakeLink("00000000000000a2", "CONNECT", "", "10.0.0.1", "", ""),
                  MakeLink("00000000000000a3", "ACCEPT", "c1", "10.0.0.1", "", "10.0.0.2")};
  auto tls = std::make_shared<common::TLSInfo>();
  tls->LinkID = "00000000000000a1";
  tls->Version = "TLS 1.3";
  w.certs->all = {tls};
  RunLink(w);

  Json first = fc.Next("recv");
  ASSERT_FALSE(first.is_null());
  ASSERT_EQ(Kinds(first["msgs"]), std::vector<std::string>{"HostInfo"}) << "HostInfo comes first";
  EXPECT_EQ(Decode<common::HostInfo>(first["msgs"][0]["HostInfo"]),
            (common::HostInfo{"node-test", {"10.9.8.7"}}));
  EXPECT_EQ(Kinds(fc.Next("recv")["msgs"]), std::vector<std::string>{"ResyncRequest"});
  Json state = fc.Next("recv")["msgs"];
  EXPECT_EQ(Kinds(state), (std::vector<std::string>{"ContainerEventsInfo", "LinksInfo",
                                                    "ResyncDone", "TLSInfo"}));
  EXPECT_EQ(state[0]["ContainerEventsInfo"]["ContainerID"], "c1");
  EXPECT_EQ(Decode<common::LinksInfo>(state[1]["LinksInfo"]), *resolved);
  EXPECT_EQ(Decode<common::TLSInfo>(state[3]["TLSInfo"]), *tls);
  EXPECT_TRUE(w.WaitWord("ResyncDone"));
  EXPECT_EQ(w.client->connStatus().Get().status, "CONNECTED");

  // A container start and a link reach the controller as queued.
  auto started = MakeContainer("c2", "/api");
  w.client->SendContainerEventsInfo(started);
  auto link = MakeLink("00000000000000b1", "ACCEPT", "c3", "10.0.0.3", "c2", "10.0.0.4");
  link->InsertTime = common::Time::UnixUTC(1709634030, 5000);
  w.client->SendLinksInfo(link);
  Json got = fc.Next("recv")["msgs"];
  ASSERT_EQ(Kinds(got), (std::vector<std::string>{"ContainerEventsInfo", "LinksInfo"}));
  EXPECT_EQ(Decode<common::ContainerEventsInfo>(got[0]["ContainerEventsInfo"]),
            *started->Reported());
  EXPECT_EQ(Decode<common::LinksInfo>(got[1]["LinksInfo"]), *link);
  EXPECT_TRUE(logs.Wait("INFO sent container info to Parapet"));
  EXPECT_TRUE(logs.Wait("sent link info to Parapet: link 00000000000000b1,"));
  // A chunk of links alone has its lines at the debug level too.
  w.client->SendLinksInfo(
      MakeLink("00000000000000b3", "ACCEPT", "c3", "10.0.0.3", "c2", "10.0.0.4"));
  EXPECT_EQ(Kinds(fc.Next("recv")["msgs"]), std::vector<std::string>{"LinksInfo"});
  EXPECT_TRUE(logs.Wait("sent link info to Parapet: link 00000000000000b3,"));

  // Discarded links still stored, and IDs that are no link IDs, are left out.
  w.links->existing = {0xa1};
  w.client->SendDiscardLinks({"00000000000000a1", "zz", "00000000000000b2"});
  got = fc.Next("recv")["msgs"];
  ASSERT_EQ(Kinds(got), std::vector<std::string>{"DiscardLinks"});
  EXPECT_EQ(got[0]["DiscardLinks"], Json::array({"00000000000000b2"}));

  // A statistics record goes out as it is; its debug line shows the request's path (as the
  // kernel's classifier takes it, control characters and all) escaped.
  auto stats = std::make_shared<common::LinkStatsInfo>();
  stats->LinkID = "00000000000000b1";
  stats->QueryType = "GET";
  stats->QueryResource = std::string("/a\r\n[CRIT] forged\x1b[2J\0", 22);
  w.client->SendLinkStatsInfo(stats);
  got = fc.Next("recv")["msgs"];
  ASSERT_EQ(Kinds(got), std::vector<std::string>{"LinkStatsInfo"});
  EXPECT_EQ(Decode<common::LinkStatsInfo>(got[0]["LinkStatsInfo"]), *stats);
  EXPECT_TRUE(
      logs.Wait("DEBG sent to Parapet: QUERY: GET /a\\x0d\\x0a[CRIT] forged\\x1b[2J\\x00, TPUT: "));
  EXPECT_EQ(logs.Text().find("\n[CRIT]"), std::string::npos) << logs.Text();

  // A keepalive every 60 s.
  w.clock->Advance(60s);
  EXPECT_EQ(Kinds(fc.Next("recv")["msgs"]), std::vector<std::string>{"KeepAlive"});
  EXPECT_TRUE(logs.Wait("INFO sent keepalive to Parapet"));
}

TEST(Link, DispatchesWhatTheControllerSends) {
  LogCapture logs;
  Quiet quiet;
  FakeController fc(Certs());
  World& w = Make(fc.addr());
  quiet.w = &w;
  w.links->all = {MakeLink("00000000000000c1", "CONNECT", "c1", "10.0.0.1", "", "10.0.0.2")};
  RunLink(w);
  ASSERT_TRUE(w.WaitWord("ResyncDone"));

  fc.Send(Json::array({Msg("Resync")}));
  EXPECT_TRUE(w.WaitWord("Resync"));
  fc.Send(Json::array({Msg("CASignInfo", {{"CASignInfo", {{"ID", "7"}, {"CertPEM", "pem"}}}}),
                       Msg("CASignInfo"),
                       Msg("ContainerMDs", {{"ContainerMDs", Json::array({Json::object()})}}),
                       Msg("DiscardLinks", {{"DiscardLinks", {"00000000000000c1"}}}),
                       Msg("SecurityMessageInfo"), Msg("NoSuchKind")}));
  EXPECT_TRUE(logs.Wait("EROR received Unknown message type NoSuchKind from Parapet"));
  EXPECT_EQ(logs.Count("EROR security message is nil"), 1);
  {
    std::lock_guard lk(w.gen->m);
    EXPECT_EQ(w.gen->certs, std::vector<std::string>{"pem"});
    EXPECT_EQ(w.gen->containerMDs, 1);
  }
  EXPECT_EQ(logs.Count("INFO received CASignInfo from Parapet"), 2);
  EXPECT_EQ(logs.Count("EROR received empty CASignInfo from Parapet"), 1);
  {
    std::lock_guard lk(w.links->m);
    ASSERT_EQ(w.links->silenced.size(), 1u);
    EXPECT_EQ(w.links->silenced[0], std::vector<std::string>{"00000000000000c1"});
  }
  // Undiscarded links are queued again.
  fc.Send(Json::array({Msg("UndiscardLinksCIDs", {{"UndiscardLinksCIDs", {"c1"}}})}));
  Json again = fc.NextValue("LinksInfo");
  ASSERT_FALSE(again.is_null()) << "the connection stays open after an unknown kind";
  EXPECT_EQ(again[0]["LinksInfo"]["LinkID"], "00000000000000c1");

  // "Error" in the middle of a list: what comes before is applied, what follows is not.
  fc.Send(Json::array({Msg("SecurityMessageInfo", {{"SecurityMessageInfo", Json::object()}}),
                       Msg("Error"),
                       Msg("ContainerMDs", {{"ContainerMDs", Json::array({Json::object()})}})}));
  EXPECT_TRUE(logs.Wait("EROR received error from Parapet -- closing connection"));
  EXPECT_FALSE(fc.Next("closed").is_null());
  EXPECT_EQ(w.gen->securityMessages, 1);
  {
    std::lock_guard lk(w.gen->m);
    EXPECT_EQ(w.gen->containerMDs, 1);
  }
  EXPECT_TRUE(Eventually([&] { return !w.csr->Ready(); }));
  EXPECT_EQ(w.client->connStatus().Get().status, "DISCONNECTED");
  EXPECT_EQ(w.gen->ParapetIP(), std::vector<std::string>{""});
  EXPECT_FALSE(w.csr->Ready());
  // And reconnects after its back-off.
  EXPECT_TRUE(w.AdvanceUntil(60s, [&] { return !fc.Next("accept", 100ms).is_null(); }));
}

size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A value that took tens of MiB leaves nothing resident once it is handled: the allocator keeps
// freed pages unless told to give them back.
TEST(Link, HandsBackTheMemoryOfABigValue) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages";
#endif
  Quiet quiet;
  FakeController fc(Certs());
  World& w = Make(fc.addr());
  quiet.w = &w;
  RunLink(w);
  ASSERT_TRUE(w.WaitWord("ResyncDone"));
  const size_t before = ResidentBytes();
  fc.Send(Json::array(
      {Msg("SecurityMessageInfo",
           {{"SecurityMessageInfo", {{"Message", {{"pad", std::string(40 << 20, 'a')}}}}}})}));
  // The fake controller reads the value as a JSON line and decodes it twice: some 20-40 s of the
  // Go peer's time on a loaded machine, against a few milliseconds of the link's.
  for (int i = 0; i < 1200 && w.gen->securityMessages != 1; i++) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(w.gen->securityMessages.load(), 1);
  EXPECT_TRUE(Eventually([&] { return ResidentBytes() < before + (8 << 20); }))
      << (ResidentBytes() - before) / 1024 << " KiB more than before";
}

// A resync silences again every link of an ignored container. There may be thousands of them,
// and a task per link would start as many threads at once: a process limit then ends the agent.
TEST(Link, ResyncSilencesIgnoredLinksTogether) {
  Quiet quiet;
  FakeController fc(Certs());
  ASSERT_NE(fc.port(), 0);
  World& w = Make(fc.addr());
  quiet.w = &w;
  std::vector<std::string> ids;
  for (int i = 0; i < 300; i++) {
    auto l = MakeLink(util::gofmt("%016x", i + 1), "CONNECT", "c1", "10.0.0.1", "c2", "10.0.0.2");
    l->DestName = "ignored";
    w.links->all.push_back(l);
    ids.push_back(l->LinkID);
  }
  RunLink(w);
  ASSERT_TRUE(w.WaitWord("ResyncDone"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(w.links->m);
    size_t n = 0;
    for (const auto& call : w.links->silenced) n += call.size();
    return n >= ids.size();
  }));
  std::lock_guard lk(w.links->m);
  ASSERT_EQ(w.links->silenced.size(), 1u);
  EXPECT_EQ(w.links->silenced[0], ids);
}

TEST(Link, RefusesServerCertificatesItCannotTrust) {
  const struct {
    const char* cert;
    bool trustTestCA;
    const char* line;
  } cases[] = {
      {"wrongcn", true, "failed TLS handshake to Parapet: invalid server cert"},
      {"unknownca", true, "failed TLS handshake to Parapet: certificate verify failed"},
      {"expired", true,
       "failed TLS handshake to Parapet: certificate verify failed: certificate has expired"},
      {"good", false, "/cacert.crt or in the system trust store"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cert);
    LogCapture logs;
    Quiet quiet;
    FakeController fc(Certs(), tc.cert);
    Options o;
    o.trustTestCA = tc.trustTestCA;
    World& w = Start(fc.addr(), o);
    quiet.w = &w;
    EXPECT_TRUE(logs.Wait(tc.line)) << logs.Text();
    // Nothing is written on an untrusted connection: the fake's side of it ends (its handshake
    // fails, or the agent closes it after one) with nothing received.
    Json ended = fc.NextOf({"tls", "recv", "closed"});
    while (!ended.is_null() && ended["ev"] == "tls" && ended["err"] == "")
      ended = fc.NextOf({"tls", "recv", "closed"});
    ASSERT_FALSE(ended.is_null()) << "the connection did not end";
    EXPECT_NE(ended["ev"], "recv") << "nothing is written on an untrusted connection";
    // The set-up tries again after 30 s.
    EXPECT_TRUE(w.AdvanceUntil(30s, [&] { return !fc.Next("accept", 100ms).is_null(); }));
  }
}

// A port nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(LinkSetup, KubeletModeRebuildsTheExceptionsOnEveryTry) {
  LogCapture logs;
  const std::string port = std::to_string(ClosedPort());
  Options o;
  o.settings.kubelet = true;
  o.podIPs = [](const std::string& prefix) -> util::Result<std::vector<std::string>> {
    if (prefix != "sorvel-parapet-ca") return {{}, util::Error("unexpected prefix " + prefix)};
    return {{"10.244.0.7"}, {}};
  };
  World& w = Start("127.0.0.1:" + port, o);
  ASSERT_TRUE(logs.Wait("retrying after delay 30s"));
  ASSERT_TRUE(w.clock->AwaitTimers(1, 10s));
  w.clock->Advance(30s);
  ASSERT_TRUE(w.WaitWord("Connection Try 2"));
  ASSERT_TRUE(logs.Wait("retrying after delay 30s", 2));
  const std::vector<std::string> once{"<delete all>", "127.0.0.1 --dport " + port, "10.244.0.7"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  std::lock_guard lk(w.gen->m);
  EXPECT_EQ(w.gen->exceptions, twice);
}

TEST(LinkSetup, MalformedAddressIsRetriedWithoutDialling) {
  LogCapture logs;
  World& w = Start("127.0.0.1");
  ASSERT_TRUE(logs.Wait("EROR Invalid argument format 127.0.0.1. Need ip_addr:port"));
  ASSERT_TRUE(w.clock->AwaitTimers(1, 10s));
  w.clock->Advance(30s);
  ASSERT_TRUE(logs.Wait("Invalid argument format 127.0.0.1", 2));
  EXPECT_EQ(logs.Count("dialing Parapet..."), 0);
}

// ---- Faults ----

TEST(LinkFaults, RefusingControllerFailsOpenOnceAfterItsTimeout) {
  LogCapture logs;
  Options o;
  o.settings.parapetTimeout = 5min;
  const std::string addr = "127.0.0.1:" + std::to_string(ClosedPort());
  World& w = Start(addr, o);
  ASSERT_TRUE(logs.Wait("INFO initialized Parapet timeout to 5m0s, fail-open"));
  ASSERT_TRUE(logs.Wait(": error in connecting to Parapet at: " + addr));
  EXPECT_TRUE(logs.Wait("retrying after delay 30s"));
  // Ten failed tries of 30 s each: the fire is seen at the start of the try after 5 min.
  for (int i = 2; i <= 12; i++) {
    // The pause, and the fail-open timer until it has fired.
    ASSERT_TRUE(w.clock->AwaitTimers(i <= 11 ? 2 : 1, 10s)) << i;
    w.clock->Advance(30s);
    ASSERT_TRUE(w.WaitWord("Connection Try " + std::to_string(i))) << i;
    EXPECT_EQ(w.gen->permissive, i <= 10 ? 0 : 1) << i;
  }
  EXPECT_EQ(logs.Count("EROR Parapet timeout fired! switching policies to permissive mode"), 1);
  EXPECT_EQ(logs.Count("INFO Parapet timeout did not fire yet"), 11);
  EXPECT_EQ(w.client->connStatus().Get().status, "DISCONNECTED");
}

TEST(LinkFaults, FlappingControllerLengthensTheBackoff) {
  LogCapture logs;
  Quiet quiet;
  FakeController fc(Certs(), "good", "flap");
  World& w = Start(fc.addr());
  quiet.w = &w;
  const char* delays[] = {"min(30, 300)", "min(45, 300)", "min(67, 300)"};
  const char* timeouts[] = {"min(3m0s, 10m0s)", "min(4m30s, 10m0s)", "min(6m45s, 10m0s)"};
  ASSERT_FALSE(fc.Next("accept").is_null());
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(logs.Wait(std::string("increased Parapet base reconnect delay to ") + delays[i]));
    EXPECT_TRUE(logs.Wait(std::string("increased Parapet send timeout to ") + timeouts[i]));
    // Reconnects once the back-off has passed.
    ASSERT_TRUE(w.AdvanceUntil(60s, [&] { return !fc.Next("accept", 100ms).is_null(); }));
  }
}

TEST(LinkFaults, ControllerThatNeverAnswersAResyncRequest) {
  LogCapture logs;
  Quiet quiet;
  FakeController fc(Certs(), "good", "normal", "never");
  World& w = Start(fc.addr());
  quiet.w = &w;
  ASSERT_FALSE(fc.NextValue("ResyncRequest").is_null());
  ASSERT_TRUE(logs.Wait("INFO sent ResyncRequest to Parapet"));
  EXPECT_TRUE(w.AdvanceUntil(10s, [&] {
    return logs.Text().find("Timed out waiting for Parapet ResyncAllow/ResyncDeny") !=
           std::string::npos;
  }));
  EXPECT_TRUE(logs.Wait("increased Parapet send timeout to min(3m0s, 10m0s)"));
  EXPECT_TRUE(w.AdvanceUntil(60s, [&] { return !fc.Next("accept", 100ms).is_null(); }));
}

TEST(LinkFaults, ControllerThatDeniesThenAllows) {
  LogCapture logs;
  Quiet quiet;
  FakeController fc(Certs(), "good", "normal", "deny1");
  World& w = Start(fc.addr());
  quiet.w = &w;
  ASSERT_FALSE(fc.NextValue("ResyncRequest").is_null());
  ASSERT_TRUE(logs.Wait("INFO Resync Denied. Waiting to retry"));
  EXPECT_TRUE(fc.NextValue("ResyncRequest", 500ms).is_null()) << "not before 3 s";
  ASSERT_TRUE(w.clock->AwaitTimers(1, 10s));
  w.clock->Advance(3s);
  EXPECT_TRUE(fc.NextValue("ResyncRequest", 500ms).is_null()) << "nor at 3 s when drawn above";
  w.clock->Advance(4s);
  EXPECT_FALSE(fc.NextValue("ResyncRequest").is_null());
  EXPECT_TRUE(logs.Wait("INFO Resync Allowed"));
  EXPECT_FALSE(fc.NextValue("ResyncDone").is_null());
  EXPECT_TRUE(w.WaitWord("ResyncDone"));
}

TEST(LinkFaults, ControllerThatNeverCompletesTLS) {
  LogCapture logs;
  Quiet quiet;
  FakeController fc(Certs(), "good", "notls");
  Options o;
  o.timing.handshakeTimeout = 1s;  // the same path as the 5 s of production, sooner
  World& w = Start(fc.addr(), o);
  quiet.w = &w;
  ASSERT_TRUE(logs.Wait("EROR failed TLS handshake to Parapet: handshake: i/o timeout"));
  EXPECT_FALSE(fc.Next("closed").is_null());
  EXPECT_TRUE(w.AdvanceUntil(30s, [&] { return !fc.Next("accept", 100ms).is_null(); }));
}

TEST(LinkFaults, ControllerThatStopsReading) {
  LogCapture logs;
  Quiet quiet;
  FakeController fc(Certs(), "good", "noread");
  Options o;
  o.timing.initialSendTimeout = 2s;  // the write deadline
  World& w = Start(fc.addr(), o);
  quiet.w = &w;
  ASSERT_FALSE(fc.Next("stopped reading").is_null());
  ASSERT_TRUE(logs.Wait("INFO Resync Allowed"));
  // Far more than the socket buffers hold.
  for (int i = 0; i < 40000; i++) {
    auto l = MakeLink(util::gofmt("%016x", i + 1), "CONNECT", "c1", "10.0.0.1", "c2", "10.0.0.2");
    l->TLSData = std::string(200, 'x');
    w.client->SendLinksInfo(l);
  }
  ASSERT_TRUE(logs.Wait("EROR Parapet connection sender closing connection: i/o timeout"));
  // Meanwhile the queues kept their rules: the TLS queue never makes its producer wait.
  for (size_t i = 0; i < kTLSQueueCap + 10; i++)
    w.client->SendTLSInfo(std::make_shared<common::TLSInfo>());
  EXPECT_TRUE(logs.Wait("WARN Parapet client closed connection"));
  fc.Command("read");
  EXPECT_TRUE(w.AdvanceUntil(60s, [&] { return !fc.Next("accept", 100ms).is_null(); }));
}

TEST(LinkFaults, ControllerThatSendsNoRecordStream) {
  for (const char* mode : {"junk", "truncate", "hugelen"}) {
    SCOPED_TRACE(mode);
    LogCapture logs;
    Quiet quiet;
    FakeController fc(Certs(), "good", mode);
    World& w = Start(fc.addr());
    quiet.w = &w;
    ASSERT_TRUE(logs.Wait("EROR Parapet client receive error -- closing connection: "));
    EXPECT_TRUE(logs.Wait("WARN Parapet client closed connection"));
    EXPECT_TRUE(w.AdvanceUntil(60s, [&] { return fc.Next("accept", 100ms).size() > 0; }));
  }
}

}  // namespace
}  // namespace nk::parapet
