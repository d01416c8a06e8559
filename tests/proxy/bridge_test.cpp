// The bridge between the agent core and the proxy: record kinds, PEM chains, the Kafka log, and
// queues that never hold a sender up once the proxy has ended.

#include "proxy/bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/nodekeep/log_capture.h"

namespace nk::proxy {
namespace {

TEST(UserProxyMsgType, Names) {
  EXPECT_EQ(String(USER_PROXY_SECURITY_DELETE_MESSAGE_INFO),
            "USER_PROXY_SECURITY_DELETE_MESSAGE_INFO");
  EXPECT_EQ(String(MAX_SIZE_USER_PROXY_MSG_TYPE), "MAX_SIZE_USER_PROXY_MSG_TYPE");
  EXPECT_EQ(String(UserProxyMsgType(9)), "UserProxyMsgType(9)");
  EXPECT_EQ(String(UserProxyMsgType(-1)), "UserProxyMsgType(-1)");
}

TEST(ConcatPEMs, TrimsAndEndsInOneNewline) {
  const struct {
    const char* cert;
    const char* chain;
    const char* want;
  } cases[] = {
      {" \n CERT \n\n", "", "CERT\n"},
      {"", "CHAIN", ""},
      {"  \n", "CHAIN", ""},
      {"CERT\n", "\nCHAIN\n\n\n", "CERT\nCHAIN\n"},
      {"CERT", "A\nB", "CERT\nA\nB\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(concatPEMs(c.cert, c.chain), c.want) << c.cert;
}

UserProxyInfoPtr Rec(UserProxyMsgType t) {
  auto r = std::make_shared<UserProxyInfo>();
  r->MsgType = t;
  return r;
}

TEST(ProxyQueues, ASenderWaitsForAStartingProxyAndNeverForAnEndedOne) {
  ProxyQueues q;
  nk::testing::LogCapture logs;
  // While the proxy starts, a send waits for its handler.
  auto early =
      std::async(std::launch::async, [&] { return q.Send(kServerSide, Rec(USER_PROXY_DUMP)); });
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    ProxyQueues::Handler server(q, kServerSide);
    auto got = q.proxyDataChan[kServerSide]->recv();
    EXPECT_TRUE(got.ok && got.value->MsgType == USER_PROXY_DUMP);
    EXPECT_TRUE(early.get());
  }
  // The proxy's entry returned without handlers: nothing waits, one line per run of drops.
  q.ProxyEnded();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(q.Send(kClientSide, Rec(USER_PROXY_CERT_INFO)));
    EXPECT_FALSE(q.SendCA(kClientSide, std::make_shared<common::CACertInfo>()));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(logs.Count("proxy client side is not running: dropping"), 1);
  // A handler that runs again takes records again; a later run of drops is logged again.
  {
    ProxyQueues::Handler client(q, kClientSide);
    std::thread taker([&] { q.proxyDataChan[kClientSide]->recv(); });
    EXPECT_TRUE(q.Send(kClientSide, Rec(USER_PROXY_NAMEROLES_INFO)));
    taker.join();
  }
  EXPECT_FALSE(q.Send(kClientSide, Rec(USER_PROXY_CERT_INFO)));
  EXPECT_EQ(logs.Count("proxy client side is not running: dropping"), 2);
}

TEST(ProxyQueues, ASenderWaitingOnABusySideIsFreedWhenTheProxyEnds) {
  ProxyQueues q;
  auto handler = std::make_unique<ProxyQueues::Handler>(q, kServerSide);  // busy: never takes
  auto send =
      std::async(std::launch::async, [&] { return q.Send(kServerSide, Rec(USER_PROXY_DUMP)); });
  EXPECT_EQ(send.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  handler.reset();
  q.ProxyEnded();
  EXPECT_FALSE(send.get());
}

TEST(SendSecEvent, NeverWaitsAndLogsOncePerRunOfDrops) {
  auto ch = util::MakeChan<SecEventPtr>(1);
  nk::testing::LogCapture logs;
  sendSecEvent(ch, std::make_shared<common::SecurityEventsInfo>());
  sendSecEvent(ch, std::make_shared<common::SecurityEventsInfo>());
  sendSecEvent(ch, std::make_shared<common::SecurityEventsInfo>());
  EXPECT_EQ(logs.Count("eventChan is full"), 1);
  ch->recv();
  sendSecEvent(ch, std::make_shared<common::SecurityEventsInfo>());
  sendSecEvent(ch, std::make_shared<common::SecurityEventsInfo>());
  EXPECT_EQ(logs.Count("eventChan is full"), 2);
  sendSecEvent(nullptr, nullptr);
  EXPECT_EQ(logs.Count("nil arg: eventChan or secEvent"), 1);

  // The line of a posted event shows the start of a long body and counts the rest; the event
  // keeps it whole.
  ch->recv();
  auto big = std::make_shared<common::SecurityEventsInfo>();
  big->EventJSON = std::string(100'000, 'x');
  const size_t mark = logs.Sync().size();
  sendSecEvent(ch, big);
  const std::string text = logs.Sync().substr(mark);
  EXPECT_NE(text.find("...(95904 more bytes)"), std::string::npos);
  EXPECT_LT(text.size(), 8192u);
  EXPECT_EQ(ch->recv().value->EventJSON.size(), 100'000u);
}

TEST(KafkaLogger, FileModeAndLevel) {
  auto dir = std::filesystem::temp_directory_path() / ("kafkalog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const struct {
    const char* level;
    bool debugShown, infoShown;
  } cases[] = {{"DEBUG", true, true}, {"WARN", false, false}, {"warn", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::filesystem::remove(dir / "kafka.log");
    auto l = kafkaLogger(dir.string(), c.level, 1, 1);
    ASSERT_FALSE(l.err) << l.err.What();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "kafka.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    l.value->Debug("debug line");
    l.value->Info("info line");
    l.value->Close();
    std::ifstream in(dir / "kafka.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("debug line") != std::string::npos, c.debugShown);
    EXPECT_EQ(text.find("info line") != std::string::npos, c.infoShown);
  }
  EXPECT_TRUE(kafkaLogger("/nonexistent-dir", "INFO", 1, 1).err);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nk::proxy
