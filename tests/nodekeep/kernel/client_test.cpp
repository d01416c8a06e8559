// The kernel link's client against the fake kernel: greeting, count acknowledgements, time-outs,
// the exit check, refused frames, the watchdog and the link remover; and the real libnl path on a
// host without the module's family.

#include "nodekeep/kernel/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/fake_kernel/fake_kernel.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::kernel {
namespace {

using nk::testing::Bytes;
using nk::testing::ErrorFrame;
using nk::testing::FakeKernel;
using nk::testing::FamilyFrame;
using nk::testing::LinkDetails;
using nk::testing::RecordBytes;
using nk::testing::Request;
using nk::testing::TopoLink;
using namespace std::chrono_literals;

struct Recorder : Handlers {
  void GoAddTopoLink(const topo_link& r) override {
    if (int ms = sleepMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lk(mu);
    links.push_back(r.link_id);
  }
  int GoAddLinkDetails(const link_details& r) override {
    std::lock_guard lk(mu);
    details.push_back(r.link_id);
    return 0;
  }
  void GoAddCertificate(const CertificateView& r) override {
    std::lock_guard lk(mu);
    certs.push_back(r.payload.size());
  }
  std::mutex mu;
  std::vector<uint64_t> links, details;
  std::vector<size_t> certs;
  std::atomic<int> sleepMs{0};
};

Bytes Activity(uint32_t seq, uint64_t id = 7) {
  return FamilyFrame(FakeKernel::kFamily, seq, CMD_LINK_ACTIVITY,
                     RecordBytes(LinkDetails(id, 1, "10.0.0.1", 5000, 80)));
}

// A link on the fake kernel with its receive task; stopped by failing the next set-up.
struct Fixture {
  explicit Fixture(std::function<void(KernelLink::Env&)> tune = {}) {
    KernelLink::Env env;
    env.transport = &fk;
    env.handlers = &rec;
    env.pollTimeout = 300ms;
    env.shouldExit = [this] {
      shouldExitCalls++;
      return shouldExitAnswer.load();
    };
    if (tune) tune(env);
    link = std::make_unique<KernelLink>(std::move(env));
    task = std::thread([this] { link->do_qvnet(); });
  }
  ~Fixture() {
    fk.FailConnects(true);
    task.join();
  }
  // Waits (up to 10 s) until the stored counters are these.
  bool Counts(uint32_t count, uint32_t seq) {
    for (int i = 0; i < 1000; i++) {
      const auto c = link->MsgCounts();
      if (c.msgCnt == count && c.seq == seq) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The next request, which must be sound and of the command.
  Request Expect(uint8_t cmd) {
    auto r = fk.Next();
    EXPECT_TRUE(r) << "no request " << int(cmd);
    if (!r) return {};
    EXPECT_EQ(r->bad, "");
    EXPECT_EQ(r->cmd, cmd);
    return *r;
  }

  FakeKernel fk;
  Recorder rec;
  std::atomic<int> shouldExitCalls{0};
  std::atomic<bool> shouldExitAnswer{false};
  std::unique_ptr<KernelLink> link;
  std::thread task;
};

TEST(KernelClient, GreetsWith33AndAcknowledgesEvery64thFamilyMessage) {
  testing::LogCapture logs;
  Fixture f;
  const Request hello = f.Expect(CMD_HELLO);
  EXPECT_EQ(hello.seq, 33u);
  EXPECT_EQ(hello.Text(ATTR_HELLO), "hello there!");
  for (uint32_t i = 1; i <= 64; i++) {
    ASSERT_TRUE(f.fk.Send(Activity(1000 + i, i)));
    // Acknowledgements and errors count for nothing.
    if (i == 10) {
      ASSERT_TRUE(f.fk.Send(ErrorFrame(5000, 0, 33)));
    }
    if (i == 20) {
      ASSERT_TRUE(f.fk.Send(ErrorFrame(5001, -2, 34)));
    }
  }
  const Request ack = f.Expect(CMD_MSG_COUNT);
  EXPECT_EQ(ack.seq, 34u);
  EXPECT_EQ(ack.U32(ATTR_SEQ), 1064u);
  EXPECT_EQ(ack.order, std::vector<uint16_t>{ATTR_SEQ});
  EXPECT_TRUE(f.Counts(64, 1064));
  EXPECT_TRUE(f.fk.Pending().empty());
  {
    std::vector<uint64_t> inOrder(64);
    std::iota(inOrder.begin(), inOrder.end(), 1);
    std::lock_guard lk(f.rec.mu);
    EXPECT_EQ(f.rec.details, inOrder) << "each datagram handled once, in order";
  }
  const std::string text = logs.Sync();
  EXPECT_NE(text.find("INFO QVNET: Sent hello to kernel\n"), std::string::npos);
  EXPECT_NE(text.find("INFO QVNET: Received netlink ACK for seq 33\n"), std::string::npos);
  EXPECT_NE(text.find("EROR QVNET: Received netlink error message -2 for seq 34\n"),
            std::string::npos);
}

// The log as text on standard error, where a death test reads it.
struct KernelDeathStderr : log::Writer {
  util::Error Write(std::string_view bytes) override {
    return ::write(2, bytes.data(), bytes.size()) < 0 ? util::Error("write") : util::Error();
  }
  util::Error Close() override { return {}; }
};

TEST(KernelClient, TimeOutAfterTrafficReconnectsWithoutAskingToExit) {
  Fixture f;
  f.Expect(CMD_HELLO);
  ASSERT_TRUE(f.fk.Send(Activity(77)));
  // The silent poll after the traffic: the count so far, then a fresh connection and greeting.
  const Request ack = f.Expect(CMD_MSG_COUNT);
  EXPECT_EQ(ack.U32(ATTR_SEQ), 77u);
  ASSERT_TRUE(f.fk.WaitConnects(2));
  EXPECT_EQ(f.Expect(CMD_HELLO).seq, 33u);
  EXPECT_TRUE(f.Counts(1, 77));
  EXPECT_EQ(f.shouldExitCalls, 0);
  // A connection silent from its greeting on asks; told no, it sets up again.
  ASSERT_TRUE(f.fk.WaitConnects(3));
  EXPECT_EQ(f.shouldExitCalls, 1);
}

TEST(KernelClientDeathTest, SilentFirstPollWithTheControllerUpLongEnoughEndsWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::Main().AddFilter("stderr", log::Level::Info,
                              std::make_shared<log::IOWriterLogger>(
                                  std::make_shared<KernelDeathStderr>(), log::kFileFormat));
        Fixture f;
        f.shouldExitAnswer = true;
        std::this_thread::sleep_for(10s);
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "first poll timed out with active Parapet");
}

TEST(KernelClient, SilentKernelWithoutControllerReconnectsForEver) {
  util::VirtualClock clock;
  parapet::ConnStatus never;
  Fixture f(
      [&](KernelLink::Env& env) { env.shouldExit = [&] { return ShouldExit(never, clock); }; });
  for (int c = 1; c <= 3; c++) {
    ASSERT_TRUE(f.fk.WaitConnects(c));
    EXPECT_EQ(f.Expect(CMD_HELLO).seq, 33u);
    EXPECT_EQ(f.Expect(CMD_MSG_COUNT).U32(ATTR_SEQ), kNoSeq);
  }
}

TEST(KernelClient, MonitorLogsTheStoredCountersEvery300Seconds) {
  testing::LogCapture logs;
  // The monitor runs for ever: its objects are never destroyed.
  auto& clock = *new util::VirtualClock;
  auto& fk = *new FakeKernel;
  auto& rec = *new Recorder;
  KernelLink::Env env;
  env.transport = &fk;
  env.handlers = &rec;
  env.clock = &clock;
  auto& link = *new KernelLink(std::move(env));
  std::thread([&link] { link.qvnetMonitor(); }).detach();
  link.GoUpdateMsgCnt(128, 4711);
  ASSERT_TRUE(clock.AwaitTimers(1, 10s));
  clock.Advance(299s);
  clock.Advance(1s);
  EXPECT_TRUE(logs.Wait("INFO QVNET msgCnt 128 seq 4711"));
}

TEST(KernelClient, ExitCheckNeedsThirtyMinutesOfController) {
  util::VirtualClock clock;
  parapet::ConnStatus status;
  EXPECT_FALSE(ShouldExit(status, clock));
  status.SetConnected(clock.Now());
  clock.Advance(29min);
  EXPECT_FALSE(ShouldExit(status, clock));
  clock.Advance(1min);
  EXPECT_TRUE(ShouldExit(status, clock));
  status.SetDisconnected();
  EXPECT_FALSE(ShouldExit(status, clock));
}

TEST(KernelClient, CountStartsAgainAtTheWrap) {
  Fixture f([](KernelLink::Env& env) { env.countWrap = 128; });
  f.Expect(CMD_HELLO);
  for (uint32_t i = 1; i <= 192; i++) ASSERT_TRUE(f.fk.Send(Activity(i)));
  EXPECT_EQ(f.Expect(CMD_MSG_COUNT).U32(ATTR_SEQ), 64u);
  EXPECT_EQ(f.Expect(CMD_MSG_COUNT).U32(ATTR_SEQ), 128u);
  EXPECT_EQ(f.Expect(CMD_MSG_COUNT).U32(ATTR_SEQ), 192u);
  EXPECT_TRUE(f.Counts(64, 192));  // 128 reported, then counting from 0 again
}

TEST(KernelClient, MalformedFramesAreRefusedAndFamilyMessagesStillCount) {
  testing::LogCapture logs;
  Fixture f;
  f.Expect(CMD_HELLO);
  const auto fam = FakeKernel::kFamily;
  auto topo = RecordBytes(TopoLink(9, "10.0.0.9", 80, 1, {1, 2, 3, 4}, 100));
  auto noNul = topo;
  std::fill(noNul.begin() + 8, noNul.begin() + 72, 'x');
  const auto shortRec = Bytes(topo.begin(), topo.begin() + 50);
  auto bigSz = nk::testing::CertificateRecord(9, 1, 0x0303c02f, "abcdef", 4001);
  Bytes header = FamilyFrame(fam, 1, CMD_NEW_LINK, topo);
  header.resize(10);
  Bytes longLen = FamilyFrame(fam, 1, CMD_NEW_LINK, topo);
  longLen[0] = 0xff;
  Bytes attrCut = FamilyFrame(fam, 1, CMD_NEW_LINK, topo);
  attrCut[20] = 0xff;  // the attribute claims more than the message holds
  attrCut[21] = 0x7f;
  struct Case {
    const char* name;
    Bytes frame;
    bool family;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"short record", FamilyFrame(fam, 1, CMD_NEW_LINK, shortRec), true,
       "refused kernel command 2: topo_link record of 50 bytes, want 104"},
      {"text without NUL", FamilyFrame(fam, 2, CMD_NEW_LINK, noNul), true,
       "refused kernel command 2: topo_link dest_ip not ended"},
      {"sz above 4000", FamilyFrame(fam, 3, CMD_CERTIFICATE, bigSz), true,
       "refused kernel command 7: x509_certificate sz 4001 above 4000"},
      {"attribute beyond the message", attrCut, true,
       "refused kernel command 2: topo_link record of 0 bytes"},
      {"unknown command", FamilyFrame(fam, 5, 42, topo), true,
       "Received generic netlink command 42"},
      {"truncated netlink header", header, false,
       "refused kernel message: datagram of 10 bytes holds no netlink header"},
      {"length beyond the datagram", longLen, false, "outside the datagram"},
      {"longer than a receive buffer", FamilyFrame(fam, 4, CMD_NEW_LINK, Bytes(17000, 1)), false,
       "netlink length 17024 outside the datagram of 16384 bytes"},
      {"other type", FamilyFrame(77, 6, CMD_NEW_LINK, topo), false,
       "Unexpected netlink message type 77"},
  };
  uint32_t familyCount = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(f.fk.Send(c.frame)) << c.name;
    familyCount += c.family;
    EXPECT_TRUE(logs.Wait(c.line)) << c.name;
  }
  {
    std::lock_guard lk(f.rec.mu);
    EXPECT_TRUE(f.rec.links.empty());
    EXPECT_TRUE(f.rec.certs.empty());
  }
  // A record in an attribute of another type is still its command's record.
  ASSERT_TRUE(f.fk.Send(FamilyFrame(fam, 900, CMD_NEW_LINK, topo, 9)));
  familyCount++;
  for (uint32_t i = familyCount + 1; i <= 64; i++) ASSERT_TRUE(f.fk.Send(Activity(1000 + i)));
  EXPECT_EQ(f.Expect(CMD_MSG_COUNT).U32(ATTR_SEQ), 1064u);
  std::lock_guard lk(f.rec.mu);
  EXPECT_EQ(f.rec.links, std::vector<uint64_t>{9});
}

TEST(KernelClientDeathTest, WatchdogRestartsForEveryDatagramAndFiresOnOneSlowHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start: it finds the directory in its environment.
  if (!std::getenv("NK_WATCHDOG_DIR")) {
    char d[] = "/tmp/nkwd.XXXXXX";
    ::setenv("NK_WATCHDOG_DIR", ::mkdtemp(d), 1);
  }
  const std::string logDir = std::getenv("NK_WATCHDOG_DIR");
  EXPECT_EXIT(
      {
        // A poll time-out longer than the pause below: a datagram sent while the link sets itself
        // up again after a time-out would be lost, and with it the slow handler.
        Fixture f([&](KernelLink::Env& env) {
          env.watchdog = 400ms;
          env.pollTimeout = 3s;
          env.logDir = logDir;
        });
        f.rec.sleepMs = 150;
        f.Expect(CMD_HELLO);
        const auto topo = RecordBytes(TopoLink(9, "10.0.0.9", 80, 1, {1, 2, 3, 4}, 100));
        for (uint32_t i = 1; i <= 5; i++) {
          f.fk.Send(FamilyFrame(FakeKernel::kFamily, i, CMD_NEW_LINK, topo));
        }
        for (int i = 0; i < 300; i++) {
          {
            std::lock_guard lk(f.rec.mu);
            if (f.rec.links.size() == 5) break;
          }
          std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(500ms);
        // 750 ms of handlers, none above 400 ms: still running.
        std::fprintf(stderr, "five handlers done\n");
        f.rec.sleepMs = 700;
        f.fk.Send(FamilyFrame(FakeKernel::kFamily, 6, CMD_NEW_LINK, topo));
        std::this_thread::sleep_for(10s);
        _exit(0);
      },
      ::testing::ExitedWithCode(2), "five handlers done\n(.|\n)*Kernel watchdog fired!");
  std::filesystem::remove_all(logDir);
  ::unsetenv("NK_WATCHDOG_DIR");
}

// Run as a child of the test below: a handler that outlasts the watchdog ends the process.
TEST(KernelWatchdog, ChildBlocksInAHandler) {
  const char* dir = std::getenv("NK_WATCHDOG_CHILD");
  if (!dir) GTEST_SKIP() << "run by KernelWatchdog.WritesPanicLogAndEndsWithStatus2";
  FakeKernel fk;
  Recorder rec;
  rec.sleepMs = 10000;
  KernelLink::Env env;
  env.transport = &fk;
  env.handlers = &rec;
  env.watchdog = 200ms;
  env.logDir = dir;
  KernelLink link(std::move(env));
  std::thread t([&] { link.do_qvnet(); });
  fk.WaitConnects(1);
  fk.Send(FamilyFrame(FakeKernel::kFamily, 1, CMD_NEW_LINK,
                      RecordBytes(TopoLink(9, "10.0.0.9", 80, 1, {1, 2, 3, 4}, 100))));
  t.join();  // never returns: the watchdog ends the process first
}

TEST(KernelWatchdog, WritesPanicLogAndEndsWithStatus2) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("nk-watchdog-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("NK_WATCHDOG_CHILD", dir.c_str(), 1);
    int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(err, 2) < 0) _exit(98);
    execl("/proc/self/exe", "child", "--gtest_filter=KernelWatchdog.ChildBlocksInAHandler",
          nullptr);
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::ifstream in(dir / "panic.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Kernel watchdog fired!"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Stack trace: "), std::string::npos);
  EXPECT_NE(text.str().find("KernelLink::dispatch"), std::string::npos)
      << "the blocked handler's stack";
  std::ifstream errIn(dir / "stderr");
  std::stringstream errText;
  errText << errIn.rdbuf();
  EXPECT_TRUE(("\n" + errText.str()).ends_with("\nKernel watchdog fired!\n"))
      << "the reason, last on standard error: " << errText.str();
  std::filesystem::remove_all(dir);
}

TEST(KernelRemover, AsksTheKernelToForgetLinks) {
  testing::LogCapture logs;
  FakeKernel fk;
  util::VirtualClock clock;
  std::shared_mutex fields;
  auto gc = util::MakeChan<std::vector<parapet::LinkPtr>>();
  auto drops = util::MakeChan<uint64_t>(100);
  std::shared_ptr<util::Ticker> tick = clock.NewTicker(3000s);
  std::thread t([&] { kernelLinkRemoval({&fk, &clock, &fields}, gc, drops, tick); });
  auto link = [](std::string id, std::string type) {
    auto r = std::make_shared<common::LinksInfo>();
    r->LinkID = std::move(id);
    r->Type = std::move(type);
    r->SrcIP = "10.0.0.1";
    r->DestIP = "10.0.0.2";
    r->DestPort = 443;
    return r;
  };
  init_seq();
  gc->send({link("00000000000000ab", "CONNECT"), nullptr, link("00000000000000cd", "ACCEPT"),
            link("zz", "CONNECT"), link("00000000000000ef", "OTHER")});
  auto r1 = fk.Next(10s, true), r2 = fk.Next(10s, true);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->bad, "");
  EXPECT_EQ(r1->cmd, CMD_REMOVE_LINK);
  EXPECT_EQ(r1->order, (std::vector<uint16_t>{ATTR_LINK_ID, ATTR_IP, ATTR_PORT, ATTR_LINK_TYPE}));
  EXPECT_EQ(r1->seq, 33u);
  EXPECT_EQ(r1->U64(ATTR_LINK_ID), 0xabu);
  EXPECT_EQ(r1->Text(ATTR_IP), "10.0.0.2");
  EXPECT_EQ(r1->U32(ATTR_PORT), 443u);
  EXPECT_EQ(r1->U32(ATTR_LINK_TYPE), 1u);
  EXPECT_EQ(r2->U64(ATTR_LINK_ID), 0xcdu);
  EXPECT_EQ(r2->Text(ATTR_IP), "10.0.0.1");
  EXPECT_EQ(r2->U32(ATTR_LINK_TYPE), 2u);
  EXPECT_TRUE(logs.Wait("WARN strconv.ParseUint: parsing \"zz\": invalid syntax"));
  EXPECT_TRUE(logs.Wait("EROR unknown link type"));

  drops->send(0x1234);
  auto r3 = fk.Next(10s, true);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->cmd, CMD_REMOVE_LINK_ID);
  EXPECT_EQ(r3->U64(ATTR_LINK_ID), 0x1234u);
  EXPECT_TRUE(logs.Wait("INFO kernel will remove link 0000000000001234"));

  clock.Advance(3000s);
  auto r4 = fk.Next(10s, true);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->cmd, CMD_OUTSTANDING);
  EXPECT_TRUE(r4->attrs.empty());
  EXPECT_TRUE(fk.Pending(true).empty());
  gc->close();
  t.join();
}

// What the process writes to its standard output ("1>") and error ("2>") from construction to End,
// the log's own lines (which go to standard output as well) taken out.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  ~ConsoleCapture() { (void)End(); }
  std::string End() {
    if (ended_) return {};
    ended_ = true;
    static const std::regex record(
        R"(\[\d\d:\d\d:\d\d \d{4}/\d\d/\d\d [A-Z]+\] \[[A-Z]+\] [^\n]*\n+)");
    const std::string out =
        std::regex_replace(::testing::internal::GetCapturedStdout(), record, "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    return (out.empty() ? "" : "1>" + out) + (err.empty() ? "" : "2>" + err);
  }

 private:
  bool ended_ = false;
};

TEST(KernelClient, KeeperWaitsAndSetsUpAgainAfterAFailure) {
  testing::LogCapture logs;
  util::VirtualClock clock;
  FakeKernel fk;
  fk.FailConnects(true);
  Recorder rec;
  KernelLink::Env env;
  env.transport = &fk;
  env.handlers = &rec;
  env.clock = &clock;
  ConsoleCapture console;
  KernelLink link(std::move(env));
  EXPECT_EQ(link.State(), "DISCONNECTED");
  std::thread t([&] { link.doQvnet(2); });
  ASSERT_TRUE(clock.AwaitTimers(1, 10s));
  EXPECT_EQ(link.State(), "DISCONNECTED");
  EXPECT_EQ(logs.Count("QVNET returned unexpectedly. Is kernel module loaded?"), 1);
  clock.Advance(29s);
  EXPECT_EQ(logs.Count("QVNET returned unexpectedly. Is kernel module loaded?"), 1);
  clock.Advance(1s);
  ASSERT_TRUE(clock.AwaitTimers(1, 10s));
  EXPECT_EQ(logs.Count("QVNET returned unexpectedly. Is kernel module loaded?"), 2);
  clock.Advance(30s);
  t.join();
  EXPECT_EQ(console.End(), "1>Calling qvnet\n");
}

// The real transport: with no module loaded, the family lookup fails and the keeper retries after
// 30 s; the remover logs through the client's entry points and retries too.
TEST(KernelLibnl, MissingFamilyIsReportedAndRetried) {
  testing::LogCapture logs;
  util::VirtualClock clock;
  LibnlTransport real;
  Recorder rec;
  KernelLink::Env env;
  env.transport = &real;
  env.handlers = &rec;
  env.clock = &clock;
  KernelLink link(std::move(env));
  ConsoleCapture capture;
  std::thread t([&] { link.doQvnet(2); });
  ASSERT_TRUE(clock.AwaitTimers(1, 10s));
  // The keeper's own line comes first.
  std::string console = capture.End();
  ASSERT_TRUE(console.starts_with("1>Calling qvnet\n")) << console;
  console = "1>" + console.substr(std::string("1>Calling qvnet\n").size());
  if (console.find("genetlink connect failed") != std::string::npos) {
    clock.Advance(30s);
    ASSERT_TRUE(clock.AwaitTimers(1, 10s));
    clock.Advance(30s);
    t.join();
    GTEST_SKIP() << "no generic netlink here: " << console;
  }
  if (console.find("Found family SORVEL") != std::string::npos) {
    GTEST_SKIP() << "the kernel module is loaded here";
  }
  EXPECT_EQ(console, "1>Allocated controller cache2>Failed to lookup family SORVEL\n");
  EXPECT_EQ(logs.Count("EROR QVNET returned unexpectedly."), 1);
  clock.Advance(30s);
  ASSERT_TRUE(clock.AwaitTimers(1, 10s));
  EXPECT_EQ(logs.Count("EROR QVNET returned unexpectedly."), 2);
  clock.Advance(30s);
  t.join();

  auto gc = util::MakeChan<std::vector<parapet::LinkPtr>>();
  auto drops = util::MakeChan<uint64_t>(100);
  std::shared_mutex fields;
  std::thread r([&] {
    kernelLinkRemoval({&real, &clock, &fields, 30s, 2}, gc, drops, clock.NewTicker(3000s));
  });
  ASSERT_TRUE(clock.AwaitTimers(2, 10s));  // the ticker and the 30 s wait
  clock.Advance(30s);
  r.join();
  const std::string text = logs.Sync();
  EXPECT_EQ(logs.Count("EROR QVNET: Failed to lookup family SORVEL\n"), 2);
  EXPECT_EQ(logs.Count("INFO QVNET: Allocated controller cache\n"), 2);
  EXPECT_EQ(logs.Count("EROR kernel netlink setup returned nil"), 2);
}

TEST(KernelLog, EntryPointsPrefixAndCutTo159Characters) {
  testing::LogCapture logs;
  GoQlogInfo(std::string(200, 'a'));
  GoQlogError("short\n");
  EXPECT_TRUE(logs.Wait("INFO QVNET: " + std::string(159, 'a') + "\n"));
  EXPECT_EQ(logs.Count(std::string(160, 'a')), 0);
  EXPECT_TRUE(logs.Wait("EROR QVNET: short\n"));
}

}  // namespace
}  // namespace nk::nodekeep::kernel
