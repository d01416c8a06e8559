// The Kafka bridge between a client and a broker, both played by the test over socket pairs with
// kcat's recorded frames; the proxy's side is a small stand-in of the bridge's interface.
#include "kafkawire/bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "kafkawire/kparser.h"
#include "tests/kafkawire/bridge_conn.h"
#include "tests/kafkawire/wire.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::kafkawire {
namespace {

namespace tw = testwire;
using tw::FdConn;
using tw::Hooks;

std::string Fixture(const std::string& name) {
  const char* src = std::getenv("NK_SOURCE_DIR");
  return tw::ReadFile(
      (std::filesystem::path(src ? src : ".") / "tests/kafkawire/frames" / name).string());
}

// The test's end of a socket pair: whole frames in and out.
struct Peer {
  int fd;
  ~Peer() { ::close(fd); }
  // Without MSG_NOSIGNAL a write after the bridge closed its side would end the test process.
  void Send(const std::string& b) const {
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())) << strerror(errno);
  }
  // The same where the bridge may already have closed its side (the send then fails).
  void SendIfOpen(const std::string& b) const {
    (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
  }
  // The next frame, or "" at the end of the stream.
  std::string Frame() const {
    std::string f(4, '\0');
    if (!ReadAll(f.data(), 4)) return "";
    uint32_t n = uint32_t(uint8_t(f[0])) << 24 | uint32_t(uint8_t(f[1])) << 16 |
                 uint32_t(uint8_t(f[2])) << 8 | uint8_t(f[3]);
    f.resize(4 + n);
    return ReadAll(f.data() + 4, n) ? f : "";
  }
  bool ReadAll(char* p, size_t n) const {
    while (n > 0) {
      ssize_t k = ::read(fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  void CloseWrite() const { ::shutdown(fd, SHUT_WR); }
};

class Bridge {
 public:
  explicit Bridge(bool enforcing) {
    int c[2], k[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, k), 0);
    client_ = std::make_unique<FdConn>(c[0]);
    kafka_ = std::make_unique<FdConn>(k[0]);
    client_->enforcing = enforcing;
    clientPeer.reset(new Peer{c[1]});
    brokerPeer.reset(new Peer{k[1]});
    to_ = std::thread([this] { ToKafka(*kafka_, *client_, sync_, done_, hooks, {}); });
    from_ = std::thread([this] { FromKafka(*kafka_, *client_, sync_, done_, hooks, {}); });
  }
  ~Bridge() {
    clientPeer->CloseWrite();
    brokerPeer->CloseWrite();
    EXPECT_TRUE(done_.recv().value);
    EXPECT_TRUE(done_.recv().value);
    to_.join();
    from_.join();
  }
  Hooks hooks;
  std::unique_ptr<Peer> clientPeer, brokerPeer;

 private:
  std::unique_ptr<FdConn> client_, kafka_;
  PCSync sync_;
  DoneQueue done_{2};
  std::thread to_, from_;
};

std::string Answer(int32_t corr, const std::string& body) {
  return tw::I32(int32_t(body.size() + 4)) + tw::I32(corr) + body;
}
// The correlation ID of an answer, or -1 when there is none.
int32_t Corr(const std::string& answer) {
  if (answer.size() < 8) return -1;
  return int32_t(uint32_t(uint8_t(answer[4])) << 24 | uint32_t(uint8_t(answer[5])) << 16 |
                 uint32_t(uint8_t(answer[6])) << 8 | uint8_t(answer[7]));
}

// kcat's Fetch with a second topic "secret", under a new correlation ID.
std::string FetchWithSecret(int32_t corr) {
  std::string frame = Fixture("consume-006-01-2.bin");
  Request r;
  EXPECT_FALSE(Decode(std::string_view(frame).substr(4), r));
  auto& f = dynamic_cast<FetchRequest&>(*r.body);
  auto parts = f.blocks.begin()->second;  // a copy: the insertion below may move the entries
  f.blocks["secret"] = std::move(parts);
  r.correlationID = corr;
  std::string out;
  EXPECT_FALSE(Encode(r, out));
  return out;
}
std::string KcatFetch(int32_t corr) {
  std::string frame = Fixture("consume-006-01-2.bin");
  Request r;
  EXPECT_FALSE(Decode(std::string_view(frame).substr(4), r));
  r.correlationID = corr;
  std::string out;
  EXPECT_FALSE(Encode(r, out));
  return out;
}
std::string ProduceAcks0(const std::string& topic) {
  std::string frame = Fixture("produce-none-004-00-2.bin");
  Request r;
  EXPECT_FALSE(Decode(std::string_view(frame).substr(4), r));
  auto& p = dynamic_cast<ProduceRequest&>(*r.body);
  p.RequiredAcks = 0;
  if (topic != "kw-topic") {
    auto parts = p.msgSets.begin()->second;  // a copy: the insertion below may move the entries
    p.msgSets[topic] = std::move(parts);
  }
  r.correlationID = 40;
  std::string out;
  EXPECT_FALSE(Encode(r, out));
  return out;
}

const std::string kFetchAnswer = Fixture("consume-006-01-2.resp");

int16_t SecretError(const std::string& answer) {
  FetchResponse f;
  EXPECT_FALSE(VersionedDecode(std::string_view(answer).substr(8), f, 2));
  auto* b = f.GetBlock("secret", 0);
  return b ? b->Err : -1;
}

TEST(KafkaBridge, EnforcingSplicesAndAnswersWith29PermissiveOnlyReports) {
  for (bool enforcing : {true, false}) {
    SCOPED_TRACE(enforcing ? "enforcing" : "permissive");
    Bridge b(enforcing);
    b.clientPeer->Send(FetchWithSecret(6));
    std::string got = b.brokerPeer->Frame();
    EXPECT_EQ(got, enforcing ? KcatFetch(6) : FetchWithSecret(6));
    b.brokerPeer->Send(Answer(6, kFetchAnswer));
    std::string answer = b.clientPeer->Frame();
    EXPECT_EQ(Corr(answer), 6);
    if (enforcing) {
      EXPECT_EQ(SecretError(answer), kTopicAuthorizationFailed);
    } else {
      EXPECT_EQ(answer, Answer(6, kFetchAnswer));
    }
    std::lock_guard lk(b.hooks.mu);
    ASSERT_EQ(b.hooks.events.size(), 1u);
    EXPECT_FALSE(b.hooks.events[0].first);
    EXPECT_EQ(b.hooks.events[0].second.QueryResources, std::vector<std::string>{"secret"});
    EXPECT_EQ(b.hooks.events[0].second.RequestType, "FetchRequest");
  }
}

// The response pump's lines: a failed write of a rewritten answer and of one passed as it came
// name the answer by its size, and the pump's normal end says what it waits for.
TEST(KafkaBridge, ResponsePumpLines) {
  nk::testing::LogCapture logs;
  {
    PCSync sync;
    BridgeOptions opts;
    ResponsePump pump("10.0.0.7:40000", sync, opts);
    QueryRequestInfo r = ParseRequestFrame(std::make_shared<const std::string>(FetchWithSecret(6)));
    sync.AppendUnauth({{"secret", "no"}}, r, 2);
    ResponseInfo first{std::make_shared<const std::string>(Answer(5, kFetchAnswer)), 5};
    ResponseInfo second{std::make_shared<const std::string>(Answer(6, kFetchAnswer)), 6};
    ASSERT_FALSE(pump.OnResponse(first).fail);
    pump.WriteFailed(std::make_error_code(std::errc::broken_pipe), 3, 100);
    ASSERT_FALSE(pump.OnResponse(second).fail);
    pump.WriteFailed(std::make_error_code(std::errc::broken_pipe), 4, 200);
  }
  { Bridge b(true); }
  const std::string text = logs.Sync();
  for (const std::string want :
       {"EROR 1. FromKafka io.Copy(conn, r) 10.0.0.7:40000 err Broken pipe: written=3: "
        "resp=100 bytes\n",
        "EROR 2. FromKafka io.Copy(conn, r) 10.0.0.7:40000 err Broken pipe: written=4: "
        "finalRespb=200 bytes\n",
        "FINE Waiting for err channel "})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

// kcat's gzip Produce (version 2) with a second topic "secret", under a new correlation ID.
std::string ProduceWithSecret(int32_t corr) {
  std::string frame = Fixture("produce-gzip-004-00-2.bin");
  Request r;
  EXPECT_FALSE(Decode(std::string_view(frame).substr(4), r, Inflate::kNo));
  auto& p = dynamic_cast<ProduceRequest&>(*r.body);
  auto sets = p.msgSets.begin()->second;
  p.msgSets["secret"] = std::move(sets);
  r.correlationID = corr;
  std::string out;
  EXPECT_FALSE(Encode(r, out));
  return out;
}

// Answers lent to the response pump where they lie (read ahead whole) are rewritten from those
// bytes when they answer the rewritten Produce next in line; every other answer is left to
// OnResponse. Either way the pump gives the bytes and the failures of OnResponse alone.
TEST(KafkaBridge, LentAnswersComeOutAsTakenOnes) {
  const std::string produced = Fixture("produce-gzip-004-00-2.resp");
  // A Produce answer (version 2) laid out otherwise than the codec writes it: topics out of order.
  std::string unordered = tw::I32(2);
  for (const char* t : {"zz", "aa"})
    unordered += tw::Str(t) + tw::I32(1) + tw::I32(0) + tw::I16(0) + tw::I64(5) + tw::I64(-1);
  unordered += tw::I32(0);
  const std::vector<std::string> answers = {
      Answer(1, produced),      // rewritten from its bytes
      Answer(3, produced),      // of a request passed as it came, under the ID of the rewritten
                                // Produce next in line (a client that uses an ID twice)
      Answer(3, produced),      // rewritten from its bytes
      Answer(4, kFetchAnswer),  // of a rewritten Fetch: the codec's way
      Answer(5, unordered),     // the codec's way
      Answer(6, produced),      // rewritten from its bytes
      Answer(99, produced),     // the correlation of request 7 is 7: the pump fails
  };
  auto run = [&](bool lend, std::vector<bool>& lent) {
    PCSync sync;
    BridgeOptions opts;
    ResponsePump pump("10.0.0.7:40000", sync, opts);
    const DeniedTopics denied = {{"secret", "no"}};
    auto parse = [](std::string f) {
      return ParseRequestFrame(std::make_shared<const std::string>(std::move(f)));
    };
    sync.AppendUnauth(denied, parse(ProduceWithSecret(1)), 1);
    sync.AppendUnauth(denied, parse(ProduceWithSecret(3)), 3);
    sync.AppendUnauth(denied, parse(FetchWithSecret(4)), 4);
    sync.AppendUnauth(denied, parse(ProduceWithSecret(5)), 5);
    sync.AppendUnauth(denied, parse(ProduceWithSecret(6)), 6);
    sync.AppendUnauth(denied, parse(ProduceWithSecret(7)), 7);
    std::vector<std::pair<std::string, bool>> out;
    for (const std::string& a : answers) {
      PumpStep step;
      lent.push_back(lend && pump.OnLentResponse(a, step));
      if (!lent.back()) {
        ResponseInfo r = ParseResponseFrame(std::make_shared<const std::string>(a));
        step = pump.OnResponse(r);
      }
      out.emplace_back(step.out ? *step.out : "<none>", step.fail);
      if (step.fail) break;
    }
    return out;
  };
  // Rewrites from the bytes are made only while no info line is written.
  log::Main().RemoveFilter("stdout");
  struct Restore {
    ~Restore() { nk::testing::StartupMainLog(); }
  } restore;
  ASSERT_FALSE(log::Main().Enabled(log::Level::Info));
  std::vector<bool> lent, none;
  const auto got = run(true, lent);
  const auto taken = run(false, none);
  ASSERT_EQ(got.size(), answers.size());
  EXPECT_EQ(lent, (std::vector<bool>{true, false, true, false, false, true, false}));
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], taken[i]);
  }
  EXPECT_TRUE(got.back().second);
  EXPECT_NE(got[0].first, answers[0]);  // error 29 for "secret" put in
  EXPECT_EQ(got[1].first, answers[1]);
}

TEST(KafkaBridge, AnswersArePairedByPosition) {
  // Two plain requests, then two rewritten ones: answers 3 and 4 are rewritten, 1 and 2 pass.
  Bridge b(true);
  const std::vector<std::string> sent = {KcatFetch(1), KcatFetch(2), FetchWithSecret(3),
                                         FetchWithSecret(4)};
  for (const auto& f : sent) b.clientPeer->Send(f);
  for (size_t i = 0; i < sent.size(); ++i) b.brokerPeer->Frame();
  for (int32_t c = 1; c <= 4; ++c) b.brokerPeer->Send(Answer(c, kFetchAnswer));
  for (int32_t c = 1; c <= 4; ++c) {
    std::string answer = b.clientPeer->Frame();
    EXPECT_EQ(Corr(answer), c);
    EXPECT_EQ(SecretError(answer), c >= 3 ? kTopicAuthorizationFailed : -1);
  }
}

// The pairing list gives its entries back oldest first, whole, however appends and removals
// interleave as the list grows, wraps round its slots and empties; with its lock or without.
TEST(KafkaBridge, ThePairingListKeepsItsOrder) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "one thread");
    PCSync sync(shared);
    int64_t next = 1, expect = 1;
    auto append = [&](int n) {
      for (int i = 0; i < n; i++, next++) {
        QueryRequestInfo r;
        r.RequestID = next;
        r.QueryResources = {"t" + std::to_string(next)};
        sync.AppendUnauth({{"t" + std::to_string(next), "no"}}, std::move(r), next);
      }
    };
    auto remove = [&](int n) {
      for (int i = 0; i < n; i++, expect++) {
        std::optional<PCShareInfo> e;
        ASSERT_TRUE(sync.RemoveFirstUnauth(e)) << expect;
        EXPECT_EQ(e->Counter, expect);
        EXPECT_EQ(e->Qreq.RequestID, expect);
        EXPECT_EQ(e->Qreq.QueryResources, std::vector<std::string>{"t" + std::to_string(expect)});
        EXPECT_EQ(e->UnauthQRs, (DeniedTopics{{"t" + std::to_string(expect), "no"}}));
      }
    };
    // {appended, removed} in turn: wraps within 4 slots, grows while wrapped, empties a large ring.
    const std::pair<int, int> steps[] = {{3, 2}, {3, 3}, {3, 2}, {6, 3}, {40, 45}, {2, 1}, {1, 2}};
    for (const auto& [in, out] : steps) {
      append(in);
      remove(out);
    }
    std::optional<PCShareInfo> none;
    EXPECT_FALSE(sync.RemoveFirstUnauth(none));
    EXPECT_FALSE(none);
  }
}

TEST(KafkaBridge, ProduceWithoutAcksTakesNoPlaceInThePairing) {
  // Allowed and denied produces without acks, then a rewritten fetch: its own answer is
  // rewritten, not taken for a mismatch.
  for (const std::string topic : {"kw-topic", "secret"}) {
    SCOPED_TRACE(topic);
    Bridge b(true);
    b.clientPeer->Send(ProduceAcks0(topic));
    b.clientPeer->Send(FetchWithSecret(41));
    b.brokerPeer->Frame();
    b.brokerPeer->Frame();
    b.brokerPeer->Send(Answer(41, kFetchAnswer));
    std::string answer = b.clientPeer->Frame();
    EXPECT_EQ(Corr(answer), 41);
    EXPECT_EQ(SecretError(answer), kTopicAuthorizationFailed);
  }
}

TEST(KafkaBridge, CorrelationMismatchEndsTheClientsReadingSide) {
  Bridge b(true);
  b.clientPeer->Send(FetchWithSecret(9));
  b.brokerPeer->Frame();
  b.brokerPeer->Send(Answer(10, kFetchAnswer));
  // The bridge may have closed the broker's side by now: the matching answer is then refused.
  b.brokerPeer->SendIfOpen(Answer(9, kFetchAnswer));
  EXPECT_EQ(b.clientPeer->Frame(), "");  // nothing more reaches the client
}

TEST(KafkaBridge, AnswerNobodyAskedForEndsTheClientsReadingSide) {
  // An extra answer before a rewritten request: that request's answer comes third, after its
  // place in the pairing; the pairing cannot be trusted any more.
  Bridge b(true);
  b.clientPeer->Send(KcatFetch(1));
  b.brokerPeer->Frame();
  b.brokerPeer->Send(Answer(1, kFetchAnswer));
  b.brokerPeer->Send(Answer(77, kFetchAnswer));
  EXPECT_EQ(Corr(b.clientPeer->Frame()), 1);
  EXPECT_EQ(Corr(b.clientPeer->Frame()), 77);
  b.clientPeer->Send(FetchWithSecret(2));
  EXPECT_EQ(b.brokerPeer->Frame(), KcatFetch(2));
  b.brokerPeer->Send(Answer(2, kFetchAnswer));
  EXPECT_EQ(b.clientPeer->Frame(), "");  // not passed on without its error 29
}

// An answer that does not decode cannot be rewritten: where its request named a denied topic it
// could hold that topic's data, so the connection ends with nothing passed; an answer that needs
// no rewrite goes on as the broker wrote it.
TEST(KafkaBridge, UndecodableAnswerToARewrittenRequestEndsTheConnection) {
  const std::string cut = kFetchAnswer.substr(0, kFetchAnswer.size() / 2);
  const struct {
    const char* name;
    std::string request, sent;  // what the client sends, what the broker should get
    std::string body;           // the broker's answer after its correlation ID
    bool passed;
  } cases[] = {
      {"rewritten, answer cut short", FetchWithSecret(7), KcatFetch(7), cut, false},
      {"rewritten, answer of another kind", FetchWithSecret(7), KcatFetch(7), "\x01\x02\x03",
       false},
      {"not rewritten, answer cut short", KcatFetch(7), KcatFetch(7), cut, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nk::testing::LogCapture logs;
    {
      Bridge b(true);
      b.clientPeer->Send(c.request);
      EXPECT_EQ(b.brokerPeer->Frame(), c.sent);
      b.brokerPeer->Send(Answer(7, c.body));
      EXPECT_EQ(b.clientPeer->Frame(), c.passed ? Answer(7, c.body) : "");
    }
    EXPECT_EQ(logs.Count("Closing connection from kafka abruptly!"), c.passed ? 0 : 1)
        << logs.Sync();
  }
}

TEST(KafkaBridge, RequestsThatCannotBeCheckedUnderEnforcing) {
  const std::string produceV3 = tw::I32(20) + tw::Header(0, 3, 5, "c") + std::string(9, '\0');
  const std::string listOffsetsSecret = [] {
    OffsetRequest o;
    o.AddBlock("secret", 0, -1, 1);
    Request r{7, "rdkafka", std::make_unique<OffsetRequest>(o)};
    std::string out;
    EXPECT_FALSE(Encode(r, out));
    return out;
  }();
  const std::string overCap = tw::I32(int32_t(kMaxRequestSize + 1));
  struct Case {
    std::string name;
    std::string frame;
    bool enforcing;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"undecodable produce, enforcing", produceV3, true, false},
      {"undecodable produce, permissive", produceV3, false, true},
      {"list offsets of a denied topic", listOffsetsSecret, true, false},
      {"frame over the limit", overCap, true, false},
      {"api versions v3", Fixture("produce-none-001-18-3.bin"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b(c.enforcing);
    b.clientPeer->Send(c.frame);
    if (c.forwarded) {
      EXPECT_EQ(b.brokerPeer->Frame(), c.frame);
    } else {
      EXPECT_EQ(b.brokerPeer->Frame(), "");  // the broker's write side was closed instead
    }
  }
}

// The request pump appends while the answer pump takes, the list often empty between them (seen
// without the lock): every entry comes out once, in order, through growths and wraps.
TEST(KafkaBridge, ThePairingListKeepsItsOrderAcrossThreads) {
  PCSync sync;
  constexpr int64_t kN = 100000;
  std::thread producer([&] {
    for (int64_t i = 1; i <= kN; i++) {
      QueryRequestInfo r;
      r.RequestID = int32_t(i);
      sync.AppendUnauth({{"t", "no"}}, std::move(r), i);
      if (i % 1000 == 0) std::this_thread::yield();
    }
  });
  int64_t expect = 1;
  while (expect <= kN) {
    std::optional<PCShareInfo> e;
    if (!sync.RemoveFirstUnauth(e)) {
      std::this_thread::yield();
      continue;
    }
    if (e->Counter != expect || e->Qreq.RequestID != int32_t(expect)) break;
    ++expect;
  }
  producer.join();
  EXPECT_EQ(expect, kN + 1) << "entry out of order or lost";
  std::optional<PCShareInfo> none;
  EXPECT_FALSE(sync.RemoveFirstUnauth(none));
}

}  // namespace
}  // namespace nk::kafkawire
