// Enrolment and mutual TLS against the Go fake controller, which speaks the enrolment frames with
// Go's own gob, HMAC and x509 code: first start, later starts, refused replies, and the stored
// files. Retries pass on a virtual clock; what a link leaves running ends with the process.

#include "bootstrap/handshake.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bootstrap/frame.h"
#include "parapet/link.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/parapet/link_fixture.h"
#include "util/tasks.h"

namespace nk::bootstrap {
namespace {

using namespace parapet::testing;
using nk::testing::LogCapture;
namespace fs = std::filesystem;

constexpr const char* kOneTimeKey = "test-one-time-key";  // the fake's default

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One controller link in the secure_bootstrap mode. One that connects in the background is never
// freed: its set-up task outlives the test.
struct Agent {
  std::unique_ptr<util::VirtualClock> clock = std::make_unique<util::VirtualClock>();
  std::shared_ptr<FakeGen> gen = std::make_shared<FakeGen>();
  std::unique_ptr<parapet::ParapetClient> client = std::make_unique<parapet::ParapetClient>(
      parapet::ParapetClient::Managers{
          std::make_shared<FakeLinks>(), std::make_shared<FakeContainers>(),
          std::make_shared<FakeCerts>(), std::make_shared<FakeCSR>(), gen},
      util::MakeChan<parapet::SecEventPtr>(parapet::kProxyEventCap));
  std::unique_ptr<parapet::ParapetLink> link;
  parapet::StatusChan status = util::MakeChan<std::string>();

  Agent(const std::string& addr, HandshakeSettings s) {
    gen->addr = addr;
    gen->dir = s.dir;
    parapet::LinkEnv env;
    env.clock = clock.get();
    env.settings.secureBootstrap = true;
    env.hostFacts = [] {
      parapet::HostFacts f;
      f.Host.Hostname = "node-test";
      return f;
    };
    s.secureBootstrap = true;
    env.bootstrapHandshake = [s](parapet::Conn& c) { return bootstrapHandshake(c, s); };
    link = std::make_unique<parapet::ParapetLink>(*client, env);
  }
  // Set-up on this thread: returns once connected.
  parapet::SetupResult Connect() { return link->setupParapetConn(status); }
  // Set-up on a task of its own, for set-ups that keep failing.
  void ConnectInTheBackground() {
    util::StartTask("set-up", [this] { link->setupParapetConn(status); });
  }
};

HandshakeSettings Settings(std::string dir = TempDir()) {
  HandshakeSettings s;
  s.dir = std::move(dir);
  s.oneTimeKey = kOneTimeKey;
  return s;
}

const char* const kFiles[] = {"nodekeep.crt", "nodekeep.key", "cacert.crt", "clustername.txt"};

TEST(Enrolment, FirstStartEnrolsAndLaterStartsUseTheStoredFiles) {
  LogCapture logs;
  FakeController ctl(Certs(), "good", "enrol");
  HandshakeSettings s = Settings();
  {
    Agent a(ctl.addr(), s);
    auto r = a.Connect();
    ASSERT_TRUE(r.conn);
    Json e = ctl.Next("enrol");
    EXPECT_EQ(e["kind"], "csr");
    EXPECT_EQ(e["sig"], "ok");  // Go checked our HMAC
    EXPECT_EQ(e["id"], "-1");
    EXPECT_EQ(ctl.Next("tls")["err"], "");
    EXPECT_EQ(ctl.Next("peer")["cn"], "Sorvel Nodekeep");
    EXPECT_FALSE(ctl.NextValue("HostInfo").is_null());
    r.conn->Close();
  }
  for (const char* name : kFiles) {
    struct stat st;
    ASSERT_EQ(::lstat((s.dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(Slurp(s.dir + "/cacert.crt"), Slurp(Certs() + "/ca.crt"));
  EXPECT_EQ(Slurp(s.dir + "/clustername.txt"), "test-cluster");
  EXPECT_NE(Slurp(s.dir + "/nodekeep.key").find("BEGIN EC PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), fs::directory_iterator()), 4);
  const std::string cert = Slurp(s.dir + "/nodekeep.crt");

  {
    Agent a(ctl.addr(), s);
    auto r = a.Connect();
    ASSERT_TRUE(r.conn);
    EXPECT_EQ(ctl.Next("enrol")["kind"], "empty");
    EXPECT_EQ(ctl.Next("tls")["err"], "");
    EXPECT_EQ(ctl.Next("peer")["cn"], "Sorvel Nodekeep");
    r.conn->Close();
  }
  EXPECT_EQ(Slurp(s.dir + "/nodekeep.crt"), cert);
  std::string text = logs.Sync();
  for (const char* line :
       {"INFO starting bootstrap handshake to Parapet",
        "INFO signed CSR request for bootstrap to Parapet",
        "INFO sent bootstrap message to parapet", "INFO received 1 messages from Parapet",
        "INFO received correctly signed bootstrap reply from Parapet",
        "INFO ready to upgrade connection from nodekeep to Parapet to TLS",
        "INFO read cert, key, cacert from persistent storage",
        "INFO sent empty bootstrap message to Parapet", "INFO TLS handshake to Parapet succeeded"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_LT(text.find("saved nodekeep.key to " + s.dir), text.find("saved nodekeep.crt to "));
  EXPECT_EQ(text.find(kOneTimeKey), std::string::npos);
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
}

TEST(Enrolment, MissingCAOrAMismatchedKeyEnrolsAgain) {
  FakeController ctl(Certs(), "good", "enrol");
  HandshakeSettings s = Settings();
  ASSERT_TRUE(Agent(ctl.addr(), s).Connect().conn);
  ASSERT_EQ(ctl.Next("enrol")["kind"], "csr");

  fs::remove(s.dir + "/cacert.crt");
  ASSERT_TRUE(Agent(ctl.addr(), s).Connect().conn);
  EXPECT_EQ(ctl.Next("enrol")["kind"], "csr");
  EXPECT_TRUE(fs::exists(s.dir + "/cacert.crt"));

  // A key that is not the certificate's (as a write cut short by a crash would leave).
  fs::copy_file(Certs() + "/good.key", s.dir + "/nodekeep.key",
                fs::copy_options::overwrite_existing);
  LogCapture logs;
  ASSERT_TRUE(Agent(ctl.addr(), s).Connect().conn);
  EXPECT_EQ(ctl.Next("enrol")["kind"], "csr");
  EXPECT_TRUE(logs.Wait("WARN stored nodekeep.crt does not go with nodekeep.key"));
}

// The stored set on a file system that fills up: a small tmpfs holding the three stored files (a
// page each) with room for `failing` more pages, so that the write of that file in the order
// key, certificate, CA, cluster name runs out of space.
TEST(Enrolment, AFailedWriteLeavesTheStoredSetAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  FakeController ctl(Certs(), "good", "enrol");
  HandshakeSettings s = Settings();
  ASSERT_TRUE(Agent(ctl.addr(), s).Connect().conn);
  ASSERT_EQ(ctl.Next("enrol")["kind"], "csr");
  const std::string cert = Slurp(s.dir + "/nodekeep.crt"), key = Slurp(s.dir + "/nodekeep.key");
  fs::remove(s.dir + "/cacert.crt");

  const char* const order[] = {"nodekeep.key", "nodekeep.crt", "cacert.crt", "clustername.txt"};
  for (int failing = 0; failing < 4; failing++) {
    SCOPED_TRACE(order[failing]);
    LogCapture logs;
    HandshakeSettings f = Settings();
    const std::string size = "size=" + std::to_string((3 + failing) * 4096);
    ASSERT_EQ(::mount("tmpfs", f.dir.c_str(), "tmpfs", 0, size.c_str()), 0) << strerror(errno);
    for (const auto& e : fs::directory_iterator(s.dir))
      fs::copy_file(e.path(), f.dir + "/" + e.path().filename().string());
    // The agent is never freed (its set-up task outlives the test); its file system is detached
    // once the case is checked.
    auto& a = *new Agent(ctl.addr(), f);
    a.ConnectInTheBackground();
    EXPECT_TRUE(logs.Wait("No space left on device"));
    EXPECT_EQ(logs.Count("No space left on device"), 1) << logs.Text();
    EXPECT_NE(logs.Text().find(std::string("/.") + order[failing] + "."), std::string::npos)
        << logs.Text();
    EXPECT_EQ(Slurp(f.dir + "/nodekeep.crt"), cert);
    EXPECT_EQ(Slurp(f.dir + "/nodekeep.key"), key);
    EXPECT_FALSE(fs::exists(f.dir + "/cacert.crt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir), fs::directory_iterator()), 3)
        << "no temporary file left behind";
    EXPECT_EQ(logs.Text().find("saved nodekeep"), std::string::npos);
    ::umount2(f.dir.c_str(), MNT_DETACH);
  }
}

// CAs that are not a lone root, and a clock that lags the controller's: the agent enrols, connects,
// and connects again from what it stored.
TEST(Enrolment, IntermediateCAsAndALaggingClockEnrolAndConnect) {
  struct Case {
    const char* mode;
    const char* serverCert;
    const char* caSent;  // the fake's file
  };
  const Case cases[] = {
      {"enrol-inter", "goodinter", "inter-root.crt"},      // trusted from the intermediate on
      {"enrol-rootfirst", "goodinter", "root-inter.crt"},  // the intermediate helps build the chain
      {"enrol-ahead", "good", "ca.crt"},  // certificate valid two minutes from now on our clock
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeController ctl(Certs(), c.serverCert, c.mode);
    HandshakeSettings s = Settings();
    for (const char* kind : {"csr", "empty"}) {
      SCOPED_TRACE(kind);
      (new Agent(ctl.addr(), s))->ConnectInTheBackground();
      EXPECT_EQ(ctl.Next("enrol")["kind"], kind);
      EXPECT_EQ(ctl.Next("tls")["err"], "");
      EXPECT_EQ(ctl.Next("peer")["cn"], "Sorvel Nodekeep");
    }
    EXPECT_EQ(Slurp(s.dir + "/cacert.crt"), Slurp(Certs() + "/" + c.caSent));
  }
}

// Each refused with its line, the connection closed, and the next try 30 s later.
TEST(Enrolment, RefusedRepliesAreRetriedAfterThirtySeconds) {
  struct Case {
    const char* mode;
    std::string line;
    std::string oneTimeKey = kOneTimeKey;
    std::string alsoLogged;
  };
  const Case cases[] = {
      {"enrol-badhmac", "EROR Bootstrap for Parapet failed with bad signature verification",
       kOneTimeKey,
       // The unauthenticated reply on one line, its embedded records with their fields.
       "EROR bootstrap message: {CACertInfo:{CACertPEM:-----BEGIN CERTIFICATE-----\\nMI"},
      {"enrol-otherkey", "EROR certificate from Parapet is not for our key"},
      {"enrol-replay", "EROR certificate from Parapet is not for our key"},
      {"enrol-wrongca", "EROR certificate from Parapet does not verify against its CA"},
      {"enrol-bigframe", "EROR Object length 1048577 exceeeded maximum allowed"},
      {"enrol-stall", "bytes of message: i/o timeout"},
      {"enrol", "EROR empty --initkey", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture logs;
    FakeController ctl(Certs(), "good", c.mode);
    if (std::string(c.mode) == "enrol-replay") {
      // A reply recorded from another agent's enrolment, played back to this one.
      ASSERT_TRUE(Agent(ctl.addr(), Settings()).Connect().conn);
    }
    HandshakeSettings s = Settings();
    s.oneTimeKey = c.oneTimeKey;
    s.readLimit = 1s;
    auto& a = *new Agent(ctl.addr(), s);
    a.ConnectInTheBackground();
    ASSERT_TRUE(logs.Wait(c.line));
    if (!c.alsoLogged.empty()) {
      EXPECT_TRUE(logs.Wait(c.alsoLogged)) << logs.Text();
    }
    ASSERT_TRUE(a.clock->AwaitTimers(1, 10s));
    EXPECT_EQ(logs.Count("Connection Try"), 0);
    a.clock->Advance(30s);
    EXPECT_EQ(a.status->recv().value, "Connection Try 2");
    EXPECT_TRUE(logs.Wait(c.line, 2));
    EXPECT_FALSE(fs::exists(s.dir + "/nodekeep.crt"));
    EXPECT_FALSE(fs::exists(s.dir + "/nodekeep.key"));
    if (!c.oneTimeKey.empty()) {
      EXPECT_EQ(ctl.Next("enrol")["sig"], "ok");
    }
    ASSERT_TRUE(a.clock->AwaitTimers(1, 10s));  // asleep again before the fake goes
  }
}

TEST(Enrolment, AHandshakeRefusedOnTheStoredPathIsLoggedOnceWithItsPrefix) {
  FakeController first(Certs(), "good", "enrol");
  HandshakeSettings s = Settings();
  ASSERT_TRUE(Agent(first.addr(), s).Connect().conn);
  LogCapture logs;
  FakeController other(Certs(), "unknownca", "enrol");
  auto& a = *new Agent(other.addr(), s);
  a.ConnectInTheBackground();
  ASSERT_TRUE(logs.Wait("EROR failed TLS handshake to Parapet: certificate verify failed"));
  ASSERT_TRUE(a.clock->AwaitTimers(1, 10s));  // the set-up's own line written, the retry waiting
  EXPECT_EQ(logs.Count("failed TLS handshake to Parapet"), 1);
  EXPECT_EQ(logs.Count("EROR certificate verify failed"), 1);
}

// A frame the controller stops taking part way says how much of it went out.
TEST(Enrolment, AFrameCutShortSaysHowMuchWentOut) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  parapet::Conn conn(sv[0]);
  auto m = std::make_shared<common::NodeKeepMessage>();
  m->MsgType = std::string(500'000, 'x');
  auto frame = EncodeFrame({m});
  ASSERT_FALSE(frame.err);
  util::Error err = Send(conn, {m}, parapet::Conn::In(100ms));
  EXPECT_TRUE(err.What().starts_with("Only ")) << err.What();
  EXPECT_TRUE(err.What().ends_with(
      util::gofmt(" out of %d bytes were transmitted", frame.value.size() - 4)))
      << err.What();
  ::close(sv[1]);
}

TEST(Enrolment, StoredFilesThatAreLinksAreNotRead) {
  FakeController ctl(Certs(), "good", "enrol");
  HandshakeSettings s = Settings();
  ASSERT_TRUE(Agent(ctl.addr(), s).Connect().conn);
  ASSERT_EQ(ctl.Next("enrol")["kind"], "csr");
  fs::rename(s.dir + "/nodekeep.key", s.dir + "/real.key");
  fs::create_symlink(s.dir + "/real.key", s.dir + "/nodekeep.key");
  auto r = readPersistentInfo(s.dir);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.What().find("nodekeep.key"), std::string::npos);
}

}  // namespace
}  // namespace nk::bootstrap
