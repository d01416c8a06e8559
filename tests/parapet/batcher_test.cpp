// The link's pieces that need no controller: the back-off, the batcher, the reordering with its
// public-address copies, the staged encoder and the watchdog.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "parapet/link.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/parapet/link_fixture.h"
#include "tests/parapet/samples.h"
#include "util/gofmt.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::parapet {
namespace {

using namespace testing;
using nk::testing::LogCapture;

TEST(Backoff, FollowsHowLongTheConnectionLived) {
  // Short connections: D and T grow to their caps.
  std::vector<int64_t> ds;
  std::vector<util::Duration> ts;
  for (Backoff b; ds.empty() || b.D != ds.back(); b = NextBackoff(b, 10min)) {
    ds.push_back(b.D);
    ts.push_back(b.T);
  }
  EXPECT_EQ(ds, (std::vector<int64_t>{20, 30, 45, 67, 100, 150, 225, 300}));
  EXPECT_EQ(std::vector<util::Duration>(ts.begin(), ts.begin() + 6),
            (std::vector<util::Duration>{120s, 180s, 270s, 405s, 600s, 600s}));
  // Long ones: they shrink to their floors.
  ds.clear();
  ts.clear();
  for (Backoff b{300, 600s}; ds.empty() || b.D != ds.back() || b.T != ts.back();
       b = NextBackoff(b, 1800s + 1ns)) {
    ds.push_back(b.D);
    ts.push_back(b.T);
  }
  EXPECT_EQ(ds, (std::vector<int64_t>{300, 240, 192, 153, 122, 97, 77, 61, 48, 38, 30, 24, 20}));
  EXPECT_EQ(std::vector<util::Duration>(ts.begin(), ts.begin() + 9),
            (std::vector<util::Duration>{600s, 480s, 384s, 307200ms, 245760ms, 196608ms,
                                         157286400us, 125829120us, 120s}));
  // Between 1200 s and 1800 s, both inclusive, nothing changes.
  for (auto lived : {1200s, 1500s, 1800s})
    EXPECT_EQ(NextBackoff({45, 270s}, lived), (Backoff{45, 270s}));
  EXPECT_EQ(NextBackoff({225, 600s}, 0s).D, 300);
  EXPECT_EQ(NextBackoff({24, 120s}, 1h).D, 20);

  EXPECT_EQ(HeartbeatPeriod(120s), 300s);
  EXPECT_EQ(HeartbeatPeriod(270s), 540s);

  LogCapture logs;
  LogBackoff({20, 120s}, 10min);
  LogBackoff({300, 600s}, 1h);
  LogBackoff({45, 270s}, 1200s);
  std::string text = logs.Sync();
  for (const char* line : {"INFO increased Parapet base reconnect delay to min(30, 300) seconds",
                           "INFO increased Parapet send timeout to min(3m0s, 10m0s)",
                           "INFO decreased Parapet base reconnect delay to max(240, 20) seconds",
                           "INFO decreased Parapet send timeout to max(8m0s, 2m0s)",
                           "INFO retaining Parapet base reconnect delay of 45 seconds",
                           "INFO retaining Parapet send timeout of 4m30s"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

// A batcher over a client of its own. Never freed: the batcher runs on after the test.
struct Batcher {
  Batcher() {
    auto* gen = new FakeGen;
    client = new ParapetClient(
        {std::make_shared<FakeLinks>(), std::make_shared<FakeContainers>(),
         std::make_shared<FakeCerts>(), std::make_shared<FakeCSR>(), std::shared_ptr<FakeGen>(gen)},
        util::MakeChan<SecEventPtr>(kProxyEventCap));
    link = new ParapetLink(*client, {});
    util::StartTask("collectMsgBatches",
                    [l = link, b = batches, p = pause, a = ack] { l->collectMsgBatches(b, p, a); });
  }
  void Pause(bool v) {
    pause->send(v);
    ack->recv();
  }
  // Waits (up to 10 s) until the main queue is empty: the batcher has taken every message.
  void Drained() {
    for (int i = 0; i < 2000 && client->queues().mainQueue->size() > 0; i++)
      std::this_thread::sleep_for(5ms);
  }
  // The next batch, or an empty one after 5 s.
  Batch Next() {
    Batch b;
    util::Select(util::Recv(batches, [&](Batch got) { b = std::move(got); }), util::Timeout(5s));
    return b;
  }

  ParapetClient* client;
  ParapetLink* link;
  util::ChanPtr<Batch> batches = util::MakeChan<Batch>();
  util::ChanPtr<bool> pause = util::MakeChan<bool>(1);
  util::ChanPtr<bool> ack = util::MakeChan<bool>(1);
};

MessagePtr LinkMsg(const std::string& id) {
  auto m = std::make_shared<common::NodeKeepMessage>();
  m->MsgType = "LinksInfo";
  m->LinksInfo = std::make_shared<common::LinksInfo>();
  m->LinksInfo->LinkID = id;
  return m;
}

TEST(Batcher, SplitsAtAThousandAndWaitsForQuiet) {
  Batcher b;
  b.Pause(true);  // holds the batcher back while the queue fills
  for (int i = 0; i < 1500; i++) b.client->queues().mainQueue->send(LinkMsg(std::to_string(i)));
  // Queued while paused: taken and dropped once the cycle ends (50 ms after the last is taken).
  // Then 1500 more, queued at once.
  b.Drained();
  std::this_thread::sleep_for(200ms);
  b.Pause(false);
  EXPECT_EQ(b.client->queues().mainQueue->size(), 0u);
  for (int i = 0; i < 1500; i++) b.client->queues().mainQueue->send(LinkMsg(util::gofmt("x%d", i)));
  // Measured from before the full batch is taken: a later start would count the time this thread
  // waits for the processor after taking it as part of the quiet.
  auto at = std::chrono::steady_clock::now();
  Batch first = b.Next();
  Batch second = b.Next();
  auto gap = std::chrono::steady_clock::now() - at;
  EXPECT_EQ(first.size(), 1000u);
  EXPECT_EQ(second.size(), 500u);
  EXPECT_GE(gap, 45ms) << "the second batch waits for 50 ms of quiet";
  EXPECT_EQ(first[0]->LinksInfo->LinkID, "x0");
  EXPECT_EQ(second[499]->LinksInfo->LinkID, "x1499");

  // After a long idle spell, a lone message still waits for its own 50 ms of quiet.
  std::this_thread::sleep_for(150ms);
  at = std::chrono::steady_clock::now();
  b.client->queues().mainQueue->send(LinkMsg("late"));
  Batch late = b.Next();
  EXPECT_GE(std::chrono::steady_clock::now() - at, 45ms);
  ASSERT_EQ(late.size(), 1u);
}

TEST(Batcher, DedupesLinksAndSendsAResyncRequestAlone) {
  Batcher b;
  LogCapture logs;
  int forwarded = 0;  // batches handed to the sender or waiting for it
  // Waits until the batcher holds the next batch for the sender.
  auto waitsForSender = [&] { ASSERT_TRUE(logs.Wait("forwarding ", ++forwarded)); };
  auto& main = b.client->queues().mainQueue;
  b.Pause(true);
  for (int i = 0; i < 10; i++) main->send(LinkMsg(std::to_string(i % 5)));
  b.Drained();
  std::this_thread::sleep_for(200ms);
  b.Pause(false);  // those ten dropped
  for (int i = 0; i < 10; i++) main->send(LinkMsg(std::to_string(i % 5)));
  Batch dedup = b.Next();
  ASSERT_EQ(dedup.size(), 5u);
  ++forwarded;
  // IDs as the agent writes them dedupe by value; any other spelling stays a text of its own.
  for (const char* id : {"00000000000000ab", "00000000000000ab", "00000000000000AB", "ab"})
    main->send(LinkMsg(id));
  ASSERT_EQ(b.Next().size(), 3u);
  ++forwarded;
  // The ID its builder read as a number (as the client's does) or not, the record a message holds
  // decides: one whose record was replaced after it was built is judged by the new record's ID.
  auto record = [](const std::string& id) {
    auto l = std::make_shared<common::LinksInfo>();
    l->LinkID = id;
    l->SrcIP = "10.0.0.1";
    return l;
  };
  b.client->SendLinksInfo(record("00000000000000cd"));
  main->send(NewLinkMessage(record("00000000000000cd")));
  main->send(LinkMsg("00000000000000cd"));
  auto replaced = NewLinkMessage(record("00000000000000ef"));
  replaced->LinksInfo = record("00000000000000cd");
  main->send(replaced);
  replaced = NewLinkMessage(record("00000000000000cd"));
  replaced->LinksInfo = record("0000000000000012");
  main->send(replaced);
  Batch read = b.Next();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]->LinksInfo->LinkID, "00000000000000cd");
  EXPECT_EQ(read[1]->LinksInfo->LinkID, "0000000000000012");
  ++forwarded;
  // Queued while a batch waits for the sender, so that they are there together when the next
  // cycle starts: the request drops what came before it, and what came after opens the next batch.
  auto queueAroundResync = [&](const std::string& first) {
    main->send(LinkMsg(first));
    waitsForSender();
    for (int i = 0; i < 10; i++) main->send(LinkMsg(util::gofmt("r%d", i)));
    b.client->SendResync();
    for (const char* id : {"n1", "n2"}) main->send(LinkMsg(id));
    Batch waiting = b.Next();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]->LinksInfo->LinkID, first);
  };
  queueAroundResync("before");
  waitsForSender();
  Batch alone = b.Next();
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0]->MsgType, "ResyncRequest");
  waitsForSender();
  Batch next = b.Next();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0]->LinksInfo->LinkID, "n1");
  EXPECT_EQ(next[1]->LinksInfo->LinkID, "n2");
  // A pause while the request waits for the sender drops it and what was queued behind it.
  queueAroundResync("again");
  waitsForSender();
  b.Pause(true);
  b.Pause(false);
  main->send(LinkMsg("resumed"));
  waitsForSender();
  Batch resumed = b.Next();
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]->LinksInfo->LinkID, "resumed");

  // A security event joins a batch when not paused.
  auto ev = std::make_shared<common::SecurityEventsInfo>();
  b.client->proxyEventChan()->send(ev);
  waitsForSender();
  Batch events = b.Next();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->MsgType, "SecurityEventsInfo");
  EXPECT_EQ(events[0]->SecurityEventsInfo.get(), ev.get());

  // A batch waiting for a sender is dropped by the next pause.
  main->send(LinkMsg("held"));
  waitsForSender();
  b.Pause(true);
  b.Pause(false);
  main->send(LinkMsg("after"));
  Batch after = b.Next();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->LinksInfo->LinkID, "after");
}

TEST(ExtendForParapet, OrdersAndAddsPublicAddressCopies) {
  Batcher b;
  auto rec = std::make_shared<common::ContainerEventsInfo>();
  rec->ContainerID = "c1";
  rec->PortMap = std::map<std::string, std::vector<common::PortBindingInfo>>{
      {"80/tcp", {{"0.0.0.0", "80"}, {"127.0.0.1", "81"}, {"10.0.0.5", "82"}, {"", "83"}}}};
  auto msg = [](std::string kind) {
    auto m = std::make_shared<common::NodeKeepMessage>();
    m->MsgType = std::move(kind);
    return m;
  };
  auto tls = msg("TLSInfo"), c1 = msg("ContainerEventsInfo"), c1again = msg("ContainerEventsInfo"),
       bare = msg("ContainerEventsInfo"), link = LinkMsg("a"), done = msg("ResyncDone");
  c1->ContainerEventsInfo = rec;
  c1again->ContainerEventsInfo = rec;
  Batch in{tls, c1, link, c1again, bare, done};

  Batch out = b.link->extendForParapet(in, "203.0.113.7");
  ASSERT_EQ(out.size(), 4u) << "a record queued twice counts once; a message without one goes";
  EXPECT_EQ(out[0]->MsgType, "ContainerEventsInfo");
  EXPECT_EQ(out[1], link);
  EXPECT_EQ(out[2], done);
  EXPECT_EQ(out[3], tls);
  std::vector<common::PortBindingInfo> want{{"0.0.0.0", "80"},     {"127.0.0.1", "81"},
                                            {"10.0.0.5", "82"},    {"", "83"},
                                            {"203.0.113.7", "82"}, {"203.0.113.7", "83"}};
  EXPECT_EQ(out[0]->ContainerEventsInfo->PortMap->at("80/tcp"), want);
  EXPECT_EQ(rec->PortMap->at("80/tcp").size(), 4u) << "the stored record is never changed";

  out = b.link->extendForParapet(in, "");
  EXPECT_EQ(out[0]->ContainerEventsInfo->PortMap->at("80/tcp").size(), 4u);
}

// A staged value of known types waits in the encoder's own buffer until Flush: whatever is staged
// or encoded meanwhile must not overwrite it, and every value arrives whole, in the order written.
TEST(StagedEncoder, KeepsAStagedValueAcrossLaterEncodes) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const auto samples = nk::testing::SampleStreams();
  ASSERT_GE(samples.size(), 3u);
  const auto &a = samples[0], &b = samples[1], &c = samples[2];
  {
    Conn conn(fds[0]);
    StagedEncoder enc(conn);
    ASSERT_FALSE(enc.Stage(a));  // with the definitions
    ASSERT_FALSE(enc.Flush());
    ASSERT_FALSE(enc.Stage(b));
    ASSERT_FALSE(enc.Stage(c));  // a second value before the flush
    ASSERT_FALSE(enc.Flush());
    ASSERT_FALSE(enc.Stage(a));
    ASSERT_FALSE(enc.Encode(b));  // straight out, ahead of the staged one
    ASSERT_FALSE(enc.Flush());
    ASSERT_FALSE(enc.Stage(c));
    ASSERT_FALSE(enc.Flush());
  }
  std::string stream;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) stream.append(buf, size_t(n));
  ::close(fds[1]);
  MemoryReader r(stream);
  RecordDecoder dec(r);
  for (const auto* want : {&a, &b, &c, &b, &a, &c}) {
    common::NodeKeepMessages got;
    ASSERT_FALSE(dec.Decode(got));
    ASSERT_EQ(got.size(), want->size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(*got[i], *(*want)[i]) << i;
  }
  common::NodeKeepMessages end;
  EXPECT_TRUE(IsEndOfStream(dec.Decode(end)));
}

TEST(Watchdog, ReportsOnlyAnIterationThatOutlivesItsPeriod) {
  LogCapture logs;
  util::VirtualClock clock;
  auto kick = util::MakeChan<bool>(4);
  std::thread dog([&] { parapetClientWatchDog(clock, 300s, kick); });
  // Each kick starts a full period: the kick is taken once the queue is empty again.
  auto kicked = [&] {
    kick->send(false);
    for (int i = 0; i < 1000 && kick->size() > 0; i++) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  };
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(clock.AwaitTimers(1, 10s));
    clock.Advance(299s);
    kicked();
  }
  ASSERT_TRUE(clock.AwaitTimers(1, 10s));
  EXPECT_EQ(logs.Count("Parapet client watchdog fired!"), 0);
  clock.Advance(300s);
  ASSERT_TRUE(logs.Wait("INFO EOF"));
  std::string text = logs.Sync();
  EXPECT_NE(text.find("EROR Parapet client watchdog fired!"), std::string::npos);
  EXPECT_NE(text.find("INFO EOF"), std::string::npos);
  // Reported once however long the iteration stays stuck.
  clock.Advance(3000s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logs.Count("Parapet client watchdog fired!"), 1);

  // The next iteration's kick starts a new period, and a stuck one is reported again.
  kicked();
  ASSERT_TRUE(clock.AwaitTimers(1, 10s));
  clock.Advance(300s);
  EXPECT_TRUE(logs.Wait("Parapet client watchdog fired!", 2));
  EXPECT_EQ(logs.Count("Parapet client watchdog fired!"), 2);
  kick->close();  // the sender's end ends it
  dog.join();

  // A true ends it without a report.
  auto kick2 = util::MakeChan<bool>(4);
  std::thread quiet([&] { parapetClientWatchDog(clock, 300s, kick2); });
  kick2->send(true);
  quiet.join();
  EXPECT_EQ(logs.Count("Parapet client watchdog fired!"), 2);
}

}  // namespace
}  // namespace nk::parapet
