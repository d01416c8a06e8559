// The Kafka route's pumps between loopback sockets: the test plays client and broker with blocking
// sockets (a receive time-out of 20 s stands watch so that a fault fails rather than hangs), the
// route runs on a reactor thread of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "kafkawire/kparser.h"
#include "kafkawire/packet.h"
#include "proxy/kafka.h"
#include "testing/loopback/loopback.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string I32(int32_t v) {
  const uint32_t u = uint32_t(v);
  return {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}
std::string I16(int16_t v) { return {char(uint16_t(v) >> 8), char(v)}; }

// A Metadata v0 request for every topic: no topic to check, passed on as it is.
std::string MetadataRequest(int32_t corr) {
  const std::string body = I16(3) + I16(0) + I32(corr) + I16(1) + "c" + I32(0);
  return I32(int32_t(body.size())) + body;
}
std::string Response(int32_t corr, size_t bodyBytes) {
  return I32(int32_t(4 + bodyBytes)) + I32(corr) + std::string(bodyBytes, 'r');
}

// Waits (at most 20 s) until the condition holds.
template <class F>
bool WaitUntil(F f) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The test's end of a socket, blocking, with the watch's receive time-out.
class SocketEnd {
 public:
  explicit SocketEnd(asio::ip::tcp::socket s) : fd_(s.release()) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~SocketEnd() { ::close(fd_); }
  void Send(const std::string& b) {
    size_t at = 0;
    while (at < b.size()) {
      const ssize_t k = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(k, 0) << "send: " << std::strerror(errno);
      at += size_t(k);
    }
  }
  // Sends what the peer takes before it closes the connection.
  void SendUntilClosed(const std::string& b) {
    for (size_t at = 0; at < b.size();) {
      const ssize_t k = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (k <= 0) return;
      at += size_t(k);
    }
  }
  // Exactly n bytes, or what came before the end.
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t at = 0;
    while (at < n) {
      const ssize_t k = ::recv(fd_, out.data() + at, n - at, 0);
      if (k <= 0) {
        EXPECT_EQ(k, 0) << "recv: " << std::strerror(errno);  // a time-out is a fault
        break;
      }
      at += size_t(k);
    }
    out.resize(at);
    return out;
  }
  // True when the peer ended the connection (end of stream or reset) before the watch ran out.
  bool Ended() {
    char b[4096];
    for (;;) {
      const ssize_t k = ::recv(fd_, b, sizeof b, 0);
      if (k == 0) return true;
      if (k < 0) return errno == ECONNRESET;
    }
  }
  // Reads and drops n bytes.
  void Drain(size_t n) {
    char b[64 << 10];
    while (n > 0) {
      const ssize_t k = ::recv(fd_, b, std::min(n, sizeof b), 0);
      ASSERT_GT(k, 0) << "recv: " << std::strerror(errno);
      n -= size_t(k);
    }
  }
  // Bytes waiting to be read now.
  bool Readable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  void ShutWrite() { ::shutdown(fd_, SHUT_WR); }
  // Ends both ways, also for a thread blocked sending on it.
  void ShutBoth() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// A stream that throws on its first read, as a fault deep in a pump would.
class ThrowingStream final : public stream::Stream {
 public:
  explicit ThrowingStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  Kind kind() const override { return Kind::Wrapper; }
  Stream* Inner() override { return inner_.get(); }
  asio::awaitable<stream::IoResult> ReadSome(asio::mutable_buffer) override {
    throw std::runtime_error("a fault in the pump");
    co_return stream::IoResult{};
  }
  asio::awaitable<stream::IoResult> Write(asio::const_buffer b) override {
    co_return co_await inner_->Write(b);
  }
  stream::ErrorCode Close() override { return inner_->Close(); }
  asio::ip::tcp::socket& Socket() override { return inner_->Socket(); }

 private:
  std::unique_ptr<Stream> inner_;
};

// One client connection carried by the route to one broker connection.
struct Carried {
  std::unique_ptr<SocketEnd> client, broker;
  int routeFd = -1;  // the route's end of the client's connection, while the route runs
  std::future<void> done;
};

class KafkaPumpTest : public ::testing::Test {
 protected:
  KafkaPumpTest() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
    settings_.events = util::MakeChan<SecEventPtr>(100);
  }
  ~KafkaPumpTest() override {
    work_.reset();
    thread_.join();
  }

  // Starts the route; throwClient: the client's stream throws on its first read.
  // from: the client's address.
  Carried Carry(bool throwClient = false, const std::string& from = "10.0.0.1:5000") {
    auto c = nk::testing::ConnectedPair(io_);
    auto b = nk::testing::ConnectedPair(io_);
    auto rec = std::make_shared<QVNConn>("cid-k", QvnConnHelpers{}, ConnMode::SERVER_MODE, from,
                                         "10.0.0.2:9092");
    const int routeFd = c.server.native_handle();
    std::unique_ptr<stream::Stream> client =
        std::make_unique<stream::TcpStream>(std::move(c.server));
    if (throwClient) client = std::make_unique<ThrowingStream>(std::move(client));
    auto backend = std::make_unique<stream::TcpStream>(std::move(b.client));
    Carried out;
    out.routeFd = routeFd;
    out.client = std::make_unique<SocketEnd>(std::move(c.client));
    out.broker = std::make_unique<SocketEnd>(std::move(b.server));
    out.done = asio::co_spawn(
        io_,
        [](std::shared_ptr<QVNConn> rec, std::unique_ptr<stream::Stream> client,
           std::unique_ptr<stream::Stream> backend, KafkaSettings s) -> asio::awaitable<void> {
          co_await qvnServerFuseKafka(*rec, client.get(), backend.get(), s);
        }(rec, std::move(client), std::move(backend), settings_),
        asio::use_future);
    return out;
  }
  static void Finished(Carried& k) {
    ASSERT_EQ(k.done.wait_for(20s), std::future_status::ready);
    k.done.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  KafkaSettings settings_;
};

TEST_F(KafkaPumpTest, FramesPassBothWaysAndGiveTheirMemoryBack) {
  nk::testing::LogCapture logs;
  settings_.memory = std::make_shared<KafkaMemory>(1 << 20);
  Carried k = Carry();
  // Frames that come together go on together, in order: more than one write of the route takes.
  std::string requests;
  for (int i = 1; i <= 100; i++) requests += MetadataRequest(i);
  k.client->Send(requests);
  EXPECT_EQ(k.broker->Read(requests.size()), requests);
  // Small answers around one larger than one read or one write of the route.
  std::string answers;
  for (int i = 1; i <= 50; i++) answers += Response(i, 10);
  answers += Response(51, 300 << 10);
  for (int i = 52; i <= 100; i++) answers += Response(i, 10);
  k.broker->Send(answers);
  EXPECT_EQ(k.client->Read(answers.size()), answers);
  // The client's end passes on as a half-close; answers still flow until the broker ends.
  k.client->ShutWrite();
  EXPECT_TRUE(k.broker->Ended());
  k.broker->Send(Response(101, 5));
  EXPECT_EQ(k.client->Read(13), Response(101, 5));
  k.broker->ShutWrite();
  EXPECT_TRUE(k.client->Ended());
  Finished(k);
  EXPECT_EQ(settings_.memory->Held(), 0u);
  EXPECT_EQ(logs.Count("FINE Waiting for err channel 10.0.0.1:5000: "), 1);
}

// A direction that fails leaves nothing half open: the other direction is closed as well, so
// neither the client nor the broker waits on a connection nobody serves.
TEST_F(KafkaPumpTest, AFailingOrThrowingPumpClosesBothConnections) {
  settings_.memory = std::make_shared<KafkaMemory>(1 << 20);
  const struct {
    const char* name;
    bool throwClient;
    std::string fromClient, fromBroker;
  } cases[] = {
      {"request frame over the codec's limit", false, I32(int32_t(kafkawire::kMaxRequestSize) + 1),
       ""},
      {"request frame larger than all the memory of Kafka connections", false, I32(2 << 20) + "abc",
       ""},
      {"answer over the codec's limit", false, "", I32(-7)},
      {"request pump throws", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Carried k = Carry(c.throwClient);
    if (!c.fromClient.empty()) k.client->Send(c.fromClient);
    if (!c.fromBroker.empty()) k.broker->Send(c.fromBroker);
    EXPECT_TRUE(k.client->Ended());
    EXPECT_TRUE(k.broker->Ended());
    Finished(k);
    EXPECT_EQ(settings_.memory->Held(), 0u);
  }
}

// A frame that has started must arrive whole within frameTime; a connection between frames may
// stay idle (the proxy has no idle limit on carried connections).
TEST_F(KafkaPumpTest, AStalledFrameEndsItsConnectionAnIdleOneStays) {
  settings_.frameTime = 300ms;
  Carried idle = Carry();
  Carried stalled = Carry();
  stalled.client->Send(MetadataRequest(1).substr(0, 9));
  EXPECT_TRUE(stalled.client->Ended());
  EXPECT_TRUE(stalled.broker->Ended());
  Finished(stalled);
  // idle has now been idle for longer than frameTime.
  idle.client->Send(MetadataRequest(4));
  EXPECT_EQ(idle.broker->Read(MetadataRequest(4).size()), MetadataRequest(4));
  idle.client->ShutWrite();
  idle.broker->ShutWrite();
  EXPECT_TRUE(idle.client->Ended());
  Finished(idle);
  EXPECT_EQ(settings_.memory->Held(), 0u);
}

// Frames of all connections share one budget, taken as their bytes arrive: a frame that does not
// fit waits, its connection's reading stopped, until another gives its bytes back.
TEST_F(KafkaPumpTest, ConnectionsShareOneMemoryBudget) {
  settings_.memory = std::make_shared<KafkaMemory>(1 << 20);
  const std::string big = I32(700 << 10) + std::string(700 << 10, 'a');
  const std::string second = I32(600 << 10) + std::string(600 << 10, 'b');
  Carried a = Carry();
  Carried b = Carry();
  a.client->Send(big.substr(0, big.size() - 100));
  ASSERT_TRUE(WaitUntil([&] { return settings_.memory->Held() == big.size(); }));
  // b's frame is more than the kernel's buffers hold while the route does not read it.
  std::thread sender([&] { b.client->Send(second); });
  ASSERT_TRUE(WaitUntil([&] { return settings_.memory->Waiting() > 0; }));
  EXPECT_FALSE(b.broker->Readable());
  EXPECT_GT(settings_.memory->Held(), big.size());
  a.client->Send(big.substr(big.size() - 100));
  EXPECT_EQ(a.broker->Read(big.size()), big);
  EXPECT_EQ(b.broker->Read(second.size()), second);
  sender.join();
  for (Carried* k : {&a, &b}) {
    k->client->ShutWrite();
    k->broker->ShutWrite();
    EXPECT_TRUE(k->client->Ended());
    Finished(*k);
  }
  EXPECT_EQ(settings_.memory->Held(), 0u);
}

// A frame waiting for memory leaves the queue as soon as its connection is closed (here by the
// broker's answer failing), not at its deadline: it would hold up every frame behind it.
TEST_F(KafkaPumpTest, AClosedConnectionLeavesTheMemoryQueueAtOnce) {
  settings_.memory = std::make_shared<KafkaMemory>(1 << 20);
  settings_.frameTime = std::chrono::minutes(10);
  const std::string big = I32(700 << 10) + std::string(700 << 10, 'a');
  Carried a = Carry();
  Carried b = Carry();
  a.client->Send(big.substr(0, big.size() - 100));
  ASSERT_TRUE(WaitUntil([&] { return settings_.memory->Held() == big.size(); }));
  std::thread sender(
      [&] { b.client->SendUntilClosed(I32(600 << 10) + std::string(600 << 10, 'b')); });
  ASSERT_TRUE(WaitUntil([&] { return settings_.memory->Waiting() > 0; }));
  b.broker->Send(I32(-7));
  EXPECT_TRUE(b.client->Ended());
  Finished(b);
  sender.join();
  EXPECT_EQ(settings_.memory->Waiting(), 0u);
  EXPECT_EQ(settings_.memory->Held(), big.size());
  a.client->Send(big.substr(big.size() - 100));
  EXPECT_EQ(a.broker->Read(big.size()), big);
  a.client->ShutWrite();
  a.broker->ShutWrite();
  EXPECT_TRUE(a.client->Ended());
  Finished(a);
  EXPECT_EQ(settings_.memory->Held(), 0u);
}

// The frames of a burst before one over the budget reach the broker, and nothing after it: the
// connection is closed and everything it held is given back.
TEST_F(KafkaPumpTest, ABurstBeforeAnOversizedFrameReachesTheBroker) {
  settings_.memory = std::make_shared<KafkaMemory>(1 << 20);
  Carried k = Carry();
  const std::string two = MetadataRequest(1) + MetadataRequest(2);
  k.client->Send(two + I32(2 << 20) + MetadataRequest(3));
  EXPECT_EQ(k.broker->Read(two.size() + 100), two);
  EXPECT_TRUE(k.client->Ended());
  Finished(k);
  EXPECT_EQ(settings_.memory->Held(), 0u);
}

// Answers whole in what was read ahead go out together, and none waits behind what follows them:
// a frame not yet whole, a size prefix alone, a frame of no bytes or one over the budget.
TEST_F(KafkaPumpTest, AnswersReadAheadGoOutWhateverFollowsThem) {
  const struct {
    const char* name;
    std::string tail;
  } cases[] = {
      {"a frame not yet whole", Response(61, 5000).substr(0, 100)},
      {"a size prefix alone", I32(8)},
      {"a frame of no bytes", I32(0)},
      {"a frame over the budget", I32(0x7fffffff) + "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.memory = std::make_shared<KafkaMemory>(1 << 20);
    Carried k = Carry();
    std::string requests;
    for (int i = 1; i <= 70; i++) requests += MetadataRequest(i);
    k.client->Send(requests);
    EXPECT_EQ(k.broker->Read(requests.size()), requests);
    std::string answers;
    for (int i = 1; i <= 60; i++) answers += Response(i, 1 + i % 7);
    k.broker->Send(answers + c.tail);
    EXPECT_EQ(k.client->Read(answers.size()), answers);
    k.broker->ShutBoth();
    k.client->ShutBoth();
    Finished(k);
  }
}

// With the budget full, connections waiting for room have read nothing past their frames' size
// prefixes: the read-ahead buffer comes out of the budget too, so without room the route reads
// straight into the frame and leaves the rest in the socket.
TEST_F(KafkaPumpTest, AWaitingConnectionHoldsNothingOutsideTheBudget) {
  // Every frame up to 1 MiB is small: one frame can take the whole budget.
  settings_.memory = std::make_shared<KafkaMemory>(1 << 20, 1 << 20, 1 << 20);
  settings_.frameTime = std::chrono::minutes(10);
  KafkaMemory& m = *settings_.memory;
  const std::string big = I32((1 << 20) - 4) + std::string((1 << 20) - 4, 'a');
  Carried a = Carry();
  a.client->Send(big.substr(0, big.size() - 100));
  ASSERT_TRUE(WaitUntil([&] { return m.Held() == m.Capacity(); }));
  constexpr int kSent = 20 << 10;  // of a 600 KiB frame
  std::vector<Carried> waiting;
  for (int i = 0; i < 4; i++) {
    waiting.push_back(Carry());
    waiting.back().client->Send(I32(600 << 10) + std::string(kSent, 'b'));
  }
  ASSERT_TRUE(WaitUntil([&] { return m.Waiting() == waiting.size(); }));
  for (size_t i = 0; i < waiting.size(); i++) {
    SCOPED_TRACE(i);
    int unread = 0;
    EXPECT_TRUE(WaitUntil([&] {
      return ::ioctl(waiting[i].routeFd, FIONREAD, &unread) == 0 && unread == kSent;
    })) << unread
        << " bytes left unread";
  }
  EXPECT_EQ(m.Held(), m.Capacity());
  for (auto& k : waiting) k.client->ShutWrite();
  a.client->Send(big.substr(big.size() - 100));
  EXPECT_EQ(a.broker->Read(big.size()), big);
  a.client->ShutWrite();
  a.broker->ShutWrite();
  Finished(a);
  // Their frames end short once there is room to read them.
  for (auto& k : waiting) {
    EXPECT_TRUE(k.client->Ended());
    Finished(k);
  }
  EXPECT_EQ(m.Held(), 0u);
  EXPECT_EQ(m.Waiting(), 0u);
}

// A Produce v2 request of one topic and n empty partitions: a few bytes on the wire per
// partition, a map node each once decoded.
std::string ProduceOfEmptyPartitions(int32_t corr, int32_t n) {
  std::string body = I16(0) + I16(2) + I32(corr) + I16(1) + "c" + I16(1) + I32(1000) + I32(1) +
                     I16(1) + "t" + I32(n);
  for (int32_t p = 0; p < n; p++) body += I32(p) + I32(0);
  return I32(int32_t(body.size())) + body;
}

// What a decoded request holds past its frame is taken from the budget too: a request whose
// partitions decode into more than a connection's share is refused and its connection closed,
// one of ordinary size passes, and everything is given back.
TEST_F(KafkaPumpTest, DecodedPartitionsAreChargedToTheBudget) {
  settings_.memory = std::make_shared<KafkaMemory>(4 << 20);
  const std::string few = ProduceOfEmptyPartitions(1, 1000);
  // 100,000 partitions: a frame of 800 KB, over 10 MB once decoded.
  const std::string many = ProduceOfEmptyPartitions(2, 100000);
  ASSERT_LT(many.size(), size_t(1) << 20);
  Carried k = Carry();
  k.client->Send(few);
  EXPECT_EQ(k.broker->Read(few.size()), few);
  k.client->Send(many + MetadataRequest(3));
  EXPECT_TRUE(k.client->Ended());
  Finished(k);
  EXPECT_TRUE(k.broker->Ended());  // nothing of the refused request came through
  EXPECT_EQ(settings_.memory->Held(), 0u);

  // With no room now, the request waits for it (its decoded maps let go meanwhile), then passes;
  // the requests that came before it in the same burst reach the broker while it waits.
  KafkaMemory& m = *settings_.memory;
  const std::string big = I32(5 << 19) + std::string(5 << 19, 'a');
  const std::string waits = ProduceOfEmptyPartitions(4, 20000);
  const std::string before = MetadataRequest(5) + MetadataRequest(6);
  Carried a = Carry();
  Carried b = Carry();
  a.client->Send(big.substr(0, big.size() - 100));
  ASSERT_TRUE(WaitUntil([&] { return m.Held() == big.size(); }));
  b.client->Send(before + waits);
  ASSERT_TRUE(WaitUntil([&] { return m.Waiting() > 0; }));
  EXPECT_EQ(b.broker->Read(before.size()), before);
  EXPECT_FALSE(b.broker->Readable());
  EXPECT_LT(m.Held(), big.size() + waits.size() + (64 << 10));  // its frame is in, not its maps
  a.client->Send(big.substr(big.size() - 100));
  EXPECT_EQ(a.broker->Read(big.size()), big);
  EXPECT_EQ(b.broker->Read(waits.size()), waits);
  for (Carried* c : {&a, &b}) {
    c->client->ShutWrite();
    c->broker->ShutWrite();
    EXPECT_TRUE(c->client->Ended());
    Finished(*c);
  }
  EXPECT_EQ(m.Held(), 0u);
}

// The read-ahead buffer's bytes wait for room in the frame they belong to (and the frames after
// it), so the share must hold them beside it: a frame or decoded request that cannot fit beside
// them is refused at once rather than waiting out its deadline; one that fits once an empty
// buffer has gone back passes.
TEST_F(KafkaPumpTest, TheReadAheadCountsInTheShare) {
  // Longer than the watches below (a refusal comes at once), short enough that a wait for room
  // ends the route before the test's own time does.
  settings_.frameTime = std::chrono::seconds(60);
  // A request whose decoded partitions take a wait for room, and what it holds beyond its frame.
  const std::string request = ProduceOfEmptyPartitions(1, 200);
  const size_t decoded =
      kafkawire::ParseRequestFrame(std::make_shared<const std::string>(request)).Blob->entryBytes -
      request.size();
  ASSERT_GT(decoded, size_t(8 << 10));
  // The request and its maps fit the share only without the read-ahead buffer beside them.
  const size_t share = request.size() + decoded + (8 << 10);
  const struct {
    const char* name;
    std::string sent;  // in one write: the route's first read takes it all
    size_t share;
    bool passes;
    const char* line;  // of a refusal
  } cases[] = {
      {"frame held in the read-ahead", I32((8 << 10) - 4) + std::string((8 << 10) - 4, 'x'),
       20 << 10, false,
       "EROR PROXY kafka frame of 8192 bytes from 10.0.0.1:5000 is larger than the 4096 bytes one "
       "Kafka connection may hold"},
      {"decoded request alone", request, share, true, ""},
      {"decoded request, the next request behind it", request + MetadataRequest(2), share, false,
       "EROR PROXY kafka request of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nk::testing::LogCapture logs;
    settings_.memory = std::make_shared<KafkaMemory>(1 << 20, c.share, 1 << 20);
    Carried k = Carry();
    k.client->Send(c.sent);
    if (c.passes) {
      EXPECT_EQ(k.broker->Read(c.sent.size()), c.sent);
      k.client->ShutWrite();
      k.broker->ShutWrite();
    }
    EXPECT_TRUE(k.client->Ended());
    EXPECT_TRUE(k.broker->Ended());
    Finished(k);
    EXPECT_EQ(settings_.memory->Held(), 0u);
    if (!c.passes) {
      EXPECT_EQ(logs.Count(c.line), 1) << logs.Sync();
    }
  }
}

// Size prefixes alone hold none of the budget: connections that claim big frames and send nothing
// more do not hold up another connection's frame.
TEST_F(KafkaPumpTest, ClaimedSizesAloneHoldNoMemory) {
  settings_.memory = std::make_shared<KafkaMemory>(1 << 20);
  std::vector<Carried> idle;
  for (int i = 0; i < 3; i++) {
    idle.push_back(Carry());
    idle.back().client->Send(I32(700 << 10) + "x");
  }
  ASSERT_TRUE(WaitUntil([&] { return settings_.memory->Held() >= 3 * (4 + (64 << 10)); }));
  Carried k = Carry();
  const std::string frame = I32(300 << 10) + std::string(300 << 10, 'k');
  std::thread sender([&] { k.client->Send(frame); });
  EXPECT_EQ(k.broker->Read(frame.size()), frame);
  sender.join();
  EXPECT_EQ(settings_.memory->Waiting(), 0u);
  for (Carried* c : {&idle[0], &idle[1], &idle[2], &k}) {
    c->client->ShutWrite();
    c->broker->ShutWrite();
    Finished(*c);
  }
  EXPECT_EQ(settings_.memory->Held(), 0u);
}

// Peers that send large frames on many connections, or one that holds a large frame, do not
// take the memory from the others: small frames pass at once beside them, and a large frame
// beside a single large sender. Their memory comes back when they are gone.
TEST_F(KafkaPumpTest, LargeFramesLeaveRoomForTheOthers) {
  // 1 MiB; 512 KiB for one connection; frames up to 16 KiB are small; 768 KiB for large frames.
  const struct {
    const char* name;
    int senders;         // connections that send part of a large frame, then stall
    size_t honestLarge;  // a large frame of the honest client that passes beside them, or none
  } cases[] = {
      {"many connections trickle large frames", 4, 0},
      {"one connection trickles a large frame", 1, 200 << 10},
  };
  settings_.frameTime = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.memory = std::make_shared<KafkaMemory>(1 << 20, 512 << 10, 16 << 10);
    KafkaMemory& m = *settings_.memory;
    std::vector<Carried> senders;
    std::vector<std::thread> threads;
    for (int i = 0; i < c.senders; i++) senders.push_back(Carry());
    for (auto& k : senders)
      threads.emplace_back(
          [&k] { k.client->SendUntilClosed(I32(500 << 10) + std::string(400 << 10, 's')); });
    // Each frame grows its buffer with what arrives: 64 KiB, 192 KiB once 64 KiB are in, then
    // 448 KiB once 192 KiB are in.
    ASSERT_TRUE(WaitUntil(
        [&] { return c.senders > 1 ? m.Waiting() > 0 : m.HeldLarge() == 4 + (448 << 10); }));
    Carried honest = Carry(false, "10.0.0.9:5000");  // another peer
    for (int32_t corr = 1; corr <= 5; corr++) {
      const std::string req = MetadataRequest(corr);
      honest.client->Send(req);
      EXPECT_EQ(honest.broker->Read(req.size()), req);
      const std::string resp = Response(corr, 12 << 10);
      honest.broker->Send(resp);
      EXPECT_EQ(honest.client->Read(resp.size()), resp);
    }
    if (c.honestLarge) {
      const std::string frame = I32(int32_t(c.honestLarge)) + std::string(c.honestLarge, 'h');
      std::thread t([&] { honest.client->Send(frame); });
      EXPECT_EQ(honest.broker->Read(frame.size()), frame);
      t.join();
    }
    EXPECT_LE(m.HeldLarge(), m.LargeRoom());
    EXPECT_LE(m.Held(), m.Capacity());
    honest.client->ShutWrite();
    honest.broker->ShutWrite();
    EXPECT_TRUE(honest.client->Ended());
    Finished(honest);
    // Their frames end when their time is up.
    for (size_t i = 0; i < senders.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(senders[i].broker->Ended());
      Finished(senders[i]);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(m.Held(), 0u);
    EXPECT_EQ(m.Waiting(), 0u);
  }
}

size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// Large frames held at once by several connections (here through the default budget) leave
// nothing resident once they are written on: the allocator keeps freed pages unless told to give
// them back.
TEST_F(KafkaPumpTest, ASpikeOfLargeFramesHandsItsMemoryBack) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages";
#endif
  constexpr size_t kBody = 12 << 20;
  const std::string frame = I32(int32_t(kBody)) + std::string(kBody, 'f');
  std::vector<Carried> conns;
  for (int i = 0; i < 4; i++) conns.push_back(Carry());
  const size_t before = ResidentBytes();
  std::vector<std::thread> threads;
  for (auto& k : conns) threads.emplace_back([&] { k.client->Send(frame); });
  // The broker reads nothing yet: the route holds all four frames. A frame goes out only once
  // it is whole, so each broker's first bytes say its frame is in; the read-ahead buffer that
  // read a frame's last bytes may still be held beside it until the direction waits for its
  // client again.
  ASSERT_TRUE(WaitUntil([&] {
    return std::all_of(conns.begin(), conns.end(), [](Carried& k) { return k.broker->Readable(); });
  }));
  EXPECT_GE(settings_.memory->Held(), 4 * frame.size());
  const size_t peak = ResidentBytes();
  EXPECT_GT(peak, before + 3 * kBody);
  for (auto& k : conns) k.broker->Drain(frame.size());
  for (auto& t : threads) t.join();
  for (auto& k : conns) {
    k.client->ShutWrite();
    k.broker->ShutWrite();
    EXPECT_TRUE(k.client->Ended());
    Finished(k);
  }
  EXPECT_EQ(settings_.memory->Held(), 0u);
  EXPECT_LT(ResidentBytes(), before + (16 << 20))
      << (ResidentBytes() - before) / 1024 << " KiB more than before, peak "
      << (peak - before) / 1024 << " KiB more";
}

// The budget itself: a connection's share, the room kept for small frames, first come first
// served within a class, a deadline, and a size that never fits.
TEST(KafkaMemoryTest, SharesTurnsAndDeadlines) {
  asio::io_context io;
  // 100 bytes; 60 for one connection; frames of up to 10 bytes are small, 25 bytes kept for them.
  auto m = std::make_shared<KafkaMemory>(100, 60, 10);
  std::map<std::string, KafkaMemory::Account> acct;
  std::vector<std::string> order;
  auto taker = [&](std::string name, std::string conn, bool small, size_t n,
                   stream::TimePoint deadline) -> asio::awaitable<void> {
    const bool ok = co_await m->Take(acct[conn], small, n, deadline);
    order.push_back(name + (ok ? " got" : " gave up"));
  };
  // Runs what is ready: waiters without a deadline stay waiting.
  auto settle = [&] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  auto run = [&](auto&&... takers) {
    (asio::co_spawn(io, std::move(takers), asio::detached), ...);
    settle();
  };
  acct["A"], acct["B"], acct["C"], acct["D"], acct["E"], acct["F"];  // stable before any waits
  run(taker("a", "A", false, 60, {}));
  run(taker("b", "B", false, 50, {}),  // waits: large frames hold at most 75
      taker("c", "C", false, 10, {}),  // would fit, but comes after b
      taker("s", "D", true, 8, {}),    // small: passes the large ones waiting
      taker("d", "E", false, 61, {}),  // more than one connection's share: never fits
      taker("e", "A", false, 10, {}),  // waits for its own connection's share, holding up nobody
      taker("t", "F", true, 9, {}),    // small, passes e
      taker("f", "F", false, 5, stream::Clock::now() - 1s));
  EXPECT_EQ(order, (std::vector<std::string>{"a got", "s got", "d gave up", "t got", "f gave up"}));
  EXPECT_EQ(m->Waiting(), 3u);
  EXPECT_EQ(m->Held(), 77u);
  EXPECT_EQ(m->HeldLarge(), 60u);
  m->Give(acct["A"], false, 60);
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a got", "s got", "d gave up", "t got", "f gave up",
                                             "b got", "c got", "e got"}));
  EXPECT_EQ(m->HeldLarge(), 70u);
  EXPECT_EQ(acct["A"].held, 10u);
  m->Give(acct["A"], false, 10);
  m->Give(acct["B"], false, 50);
  m->Give(acct["C"], false, 10);
  m->Give(acct["D"], true, 8);
  m->Give(acct["F"], true, 9);
  EXPECT_EQ(m->Held(), 0u);
  EXPECT_EQ(m->HeldLarge(), 0u);
}

// The connections of one peer (one source address, or one client identity) share one
// connection's share: a peer over it waits, holding up no other peer, and its table entries go with
// its last connection.
TEST(KafkaMemoryTest, APeersConnectionsShareOneShare) {
  asio::io_context io;
  // 100 bytes; 40 for one connection or one peer; every frame small.
  auto m = std::make_shared<KafkaMemory>(100, 40, 100);
  std::vector<std::string> order;
  auto taker = [&](std::string name, KafkaMemory::Account& a, size_t n) -> asio::awaitable<void> {
    const bool ok = co_await m->Take(a, true, n, {});
    order.push_back(name + (ok ? " got" : " gave up"));
  };
  auto run = [&](auto&&... takers) {
    (asio::co_spawn(io, std::move(takers), asio::detached), ...);
    io.restart();
    while (io.poll() > 0) {
    }
  };
  {
    auto hog1 = m->Open("10.0.0.1", "hog"), hog2 = m->Open("10.0.0.1", "hog");
    auto sameName = m->Open("10.0.0.7", "hog");    // another address, the same identity
    auto sameAddr = m->Open("10.0.0.1", "other");  // the same address, another identity
    auto honest = m->Open("10.0.0.2", "honest"), bare = m->Open("", "");
    EXPECT_EQ(m->Peers(), 6u);
    run(taker("hog1", *hog1, 30), taker("hog2", *hog2, 30), taker("sameName", *sameName, 15),
        taker("sameAddr", *sameAddr, 15), taker("honest", *honest, 40), taker("bare", *bare, 20));
    EXPECT_EQ(order, (std::vector<std::string>{"hog1 got", "honest got", "bare got"}));
    EXPECT_FALSE(m->TryTake(*hog1, true, 11));
    EXPECT_EQ(m->Held(), 90u);
    auto settle = [&] {
      io.restart();
      while (io.poll() > 0) {
      }
    };
    m->Give(*hog1, true, 30);
    settle();
    EXPECT_EQ(order.back(), "hog2 got");
    EXPECT_EQ(m->Waiting(), 2u);  // both still over a share hog2 takes
    m->Give(*hog2, true, 30);
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"hog1 got", "honest got", "bare got", "hog2 got",
                                               "sameName got", "sameAddr got"}));
    m->Give(*sameName, true, 15);
    m->Give(*sameAddr, true, 15);
    m->Give(*honest, true, 40);
    m->Give(*bare, true, 20);
    EXPECT_EQ(m->Held(), 0u);
  }
  EXPECT_EQ(m->Peers(), 0u);
}

// A waiter whose reactor goes away (the proxy stopping) leaves the queue with its coroutine, so
// later gives neither wake a reactor that is gone nor count it.
TEST(KafkaMemoryTest, AWaiterLeavesWithItsReactor) {
  auto m = std::make_shared<KafkaMemory>(100, 100, 100);
  KafkaMemory::Account a, b;
  asio::io_context keep;
  asio::co_spawn(
      keep, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await m->Take(a, true, 100, {})); },
      asio::detached);
  keep.poll();
  {
    asio::io_context gone;
    asio::co_spawn(
        gone, [&]() -> asio::awaitable<void> { co_await m->Take(b, true, 50, {}); },
        asio::detached);
    gone.poll();
    EXPECT_EQ(m->Waiting(), 1u);
  }
  EXPECT_EQ(m->Waiting(), 0u);
  EXPECT_EQ(b.held, 0u);
  m->Give(a, true, 100);
  EXPECT_EQ(m->Held(), 0u);
}

}  // namespace
}  // namespace nk::proxy
