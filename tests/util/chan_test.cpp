#include "util/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/select.h"

namespace nk::util {
namespace {

using namespace std::chrono_literals;

// Calls try_send until a receiver parked on a rendezvous channel takes the value.
template <class T>
void SendWhenReceiverWaits(Chan<T>& ch, T v) {
  while (!ch.try_send(v)) std::this_thread::sleep_for(100us);
}

TEST(Chan, RendezvousSendReturnsOnlyAfterAReceiverTookTheValue) {
  Chan<std::string> ch;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send("hello"));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(ch.size(), 0u);
  auto [v, ok] = ch.recv();
  sender.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, "hello");
  EXPECT_TRUE(returned);

  // Without a waiting receiver an offer fails; with one it succeeds.
  EXPECT_FALSE(ch.try_send("nobody"));
  std::thread receiver([&] { EXPECT_EQ(ch.recv().value, "late"); });
  SendWhenReceiverWaits(ch, std::string("late"));
  receiver.join();
  EXPECT_FALSE(ch.try_recv().has_value());
}

TEST(Chan, BufferedKeepsOrderAndCapacity) {
  for (size_t cap : {1u, 3u, 8u}) {
    Chan<int> ch(cap);
    EXPECT_EQ(ch.capacity(), cap);
    for (size_t i = 0; i < cap; i++) EXPECT_TRUE(ch.try_send(static_cast<int>(i)));
    EXPECT_FALSE(ch.try_send(-1)) << "cap " << cap;
    EXPECT_EQ(ch.size(), cap);
    // A sender blocked on the full buffer gets in once a value leaves, behind the others.
    std::thread sender([&] { EXPECT_TRUE(ch.send(100)); });
    for (size_t i = 0; i < cap; i++) EXPECT_EQ(ch.recv().value, static_cast<int>(i));
    EXPECT_EQ(ch.recv().value, 100);
    sender.join();
  }
}

TEST(Chan, TryRecvManyTakesInOrderAndLetsABlockedSenderIn) {
  Chan<int> ch(3);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(ch.try_send(i));
  // Parked on the full buffer (or not yet there): either way its value lands behind the others
  // and the send returns.
  std::thread sender([&] { EXPECT_TRUE(ch.send(100)); });
  std::vector<int> got{-1};
  EXPECT_EQ(ch.try_recv_many(got, 2), 2u);
  sender.join();
  EXPECT_EQ(ch.try_recv_many(got, 10), 2u);
  EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2, 100}));
  EXPECT_EQ(ch.try_recv_many(got, 10), 0u);

  // A rendezvous sender is taken the same way; values left at a close still come out.
  Chan<int> rendezvous;
  std::thread offer([&] { EXPECT_TRUE(rendezvous.send(7)); });
  got.clear();
  while (rendezvous.try_recv_many(got, 4) == 0) std::this_thread::sleep_for(100us);
  offer.join();
  EXPECT_EQ(got, std::vector<int>{7});
  ASSERT_TRUE(ch.try_send(8));
  ch.close();
  got.clear();
  EXPECT_EQ(ch.try_recv_many(got, 4), 1u);
  EXPECT_EQ(ch.try_recv_many(got, 4), 0u);
  EXPECT_EQ(got, std::vector<int>{8});
}

TEST(Chan, CarriesMoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.send(std::make_unique<int>(1)));
  std::unique_ptr<int> got;
  EXPECT_EQ(Select(Recv(ch, [&](std::unique_ptr<int> p) { got = std::move(p); })), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(Select(Send(ch, std::make_unique<int>(2))), 0);
  EXPECT_EQ(**ch.try_recv(), 2);
}

TEST(Chan, CloseWakesEveryWaiterAndKeepsBufferedValues) {
  Chan<int> rendezvous;
  Chan<int> full(1);
  ASSERT_TRUE(full.try_send(7));
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&] {
      auto [v, ok] = rendezvous.recv();
      EXPECT_FALSE(ok);
      EXPECT_EQ(v, 0);
      woken++;
    });
    threads.emplace_back([&] {
      EXPECT_FALSE(full.send(8));
      woken++;
    });
    threads.emplace_back([&] {
      Select(Recv(rendezvous, [&](int, bool ok) { EXPECT_FALSE(ok); }),
             Send(full, 9, [&](bool sent) { EXPECT_FALSE(sent); }));
      woken++;
    });
  }
  std::this_thread::sleep_for(20ms);
  rendezvous.close();
  full.close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 9);

  // Buffered values survive the close; then the channel reads as closed.
  EXPECT_EQ(full.try_recv(), 7);
  EXPECT_FALSE(full.try_recv().has_value());
  EXPECT_FALSE(full.recv().ok);
  EXPECT_FALSE(full.send(1));
  EXPECT_FALSE(full.try_send(1));
  full.close();  // twice is harmless
}

TEST(Select, ReadyDefaultAndTimeout) {
  Chan<int> a(1), b(1);
  // Nothing ready: Default is taken at once, Timeout after waiting.
  bool dflt = false;
  EXPECT_EQ(Select(Recv(a), Recv(b), Default([&] { dflt = true; })), 2);
  EXPECT_TRUE(dflt);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Select(Recv(a), Timeout(20ms)), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  EXPECT_EQ(Select(Recv(a), Deadline(t0)), 1);  // already past

  // A ready case wins over Default and delivers its value to the callback.
  ASSERT_TRUE(b.try_send(5));
  int got = 0;
  EXPECT_EQ(Select(Recv(a), Recv(b, [&](int v) { got = v; }), Default()), 1);
  EXPECT_EQ(got, 5);
  bool sent = false;
  EXPECT_EQ(Select(Recv(a), Send(b, 6, [&](bool ok) { sent = ok; })), 1);
  EXPECT_TRUE(sent);
  EXPECT_EQ(b.try_recv(), 6);

  // A send case on a closed channel completes with sent = false instead of blocking.
  a.close();
  sent = true;
  EXPECT_EQ(Select(Send(a, 1, [&](bool ok) { sent = ok; })), 0);
  EXPECT_FALSE(sent);
}

TEST(Select, ChoosesAtRandomAmongReadyCases) {
  Chan<int> a(1), b(1);
  int chosen[2] = {0, 0};
  for (int i = 0; i < 400; i++) {
    ASSERT_TRUE(a.try_send(1) || a.size() == 1);
    ASSERT_TRUE(b.try_send(2) || b.size() == 1);
    chosen[Select(Recv(a), Recv(b))]++;
  }
  EXPECT_GT(chosen[0], 100);
  EXPECT_GT(chosen[1], 100);
}

TEST(Select, SameChannelTwiceDoesNotMatchItself) {
  Chan<int> ch;
  EXPECT_EQ(Select(Recv(ch), Send(ch, 1), Timeout(10ms)), 2);
  // ...but each case still pairs with another thread.
  std::thread peer([&] { EXPECT_TRUE(ch.send(3)); });
  int got = 0;
  EXPECT_EQ(Select(Recv(ch, [&](int v) { got = v; }), Send(ch, 1)), 0);
  peer.join();
  EXPECT_EQ(got, 3);
}

TEST(Select, RendezvousBetweenTwoSelects) {
  Chan<int> ch;
  Chan<int> never;
  std::thread sender([&] { EXPECT_EQ(Select(Recv(never), Send(ch, 42)), 1); });
  int got = 0;
  EXPECT_EQ(Select(Recv(never), Recv(ch, [&](int v) { got = v; })), 1);
  sender.join();
  EXPECT_EQ(got, 42);
}

// Producers and consumers share a rendezvous and a buffered channel through selects with
// timeouts and tickers racing the messages; every message must arrive exactly once.
TEST(Select, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 3000;
  Chan<int> a;     // rendezvous
  Chan<int> b(4);  // buffered
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);

  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) {
        const int m = p * kPerProducer + i;
        if (i % 7 == 0) {
          ASSERT_TRUE((i % 2 ? a : b).send(m));
          continue;
        }
        bool sent = false;
        while (!sent) {
          Select(Send(a, m, [&] { sent = true; }), Send(b, m, [&] { sent = true; }),
                 Timeout(std::chrono::microseconds(i % 50)));
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; c++) {
    consumers.emplace_back([&, c] {
      auto ticker = Clock::Real().NewTicker(std::chrono::microseconds(200 + 100 * c));
      auto record = [&](int m, bool ok) {
        if (ok) seen[m]++;
      };
      bool a_open = true, b_open = true;
      while (a_open || b_open) {
        if (c == 0 && a_open) {  // one consumer mixes in plain receives
          auto [m, ok] = a.recv();
          record(m, ok);
          a_open = ok;
          continue;
        }
        Select(Recv(a, [&](int m, bool ok) { record(m, ok), a_open = ok; }),
               Recv(b, [&](int m, bool ok) { record(m, ok), b_open = ok; }), Recv(ticker->C),
               Timeout(std::chrono::microseconds(300)));
      }
    });
  }
  for (auto& t : producers) t.join();
  a.close();
  b.close();
  for (auto& t : consumers) t.join();
  int lost = 0, duplicated = 0;
  for (auto& s : seen) {
    lost += s == 0;
    duplicated += s > 1;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
}

}  // namespace
}  // namespace nk::util
