// The run loop: one connection at a time, with an adaptive, randomised back-off between them.

#include "log/log.h"
#include "parapet/link.h"
#include "util/random.h"
#include "util/tasks.h"

namespace nk::parapet {
namespace {

constexpr int64_t kMaxDelay = 300;
constexpr util::Duration kMaxSendTimeout = 600s;
// Connections shorter than this lengthen D and T; longer than kLongLived shorten them.
constexpr util::Duration kShortLived = 1200s;
constexpr util::Duration kLongLived = 1800s;

}  // namespace

Backoff NextBackoff(Backoff b, util::Duration lived) {
  if (lived < kShortLived) {
    return {std::min(b.D * 150 / 100, kMaxDelay), std::min(b.T * 150 / 100, kMaxSendTimeout)};
  }
  if (lived <= kLongLived) return b;
  return {std::max(b.D * 80 / 100, LinkTiming{}.initialDelay),
          std::max(b.T * 80 / 100, LinkTiming{}.initialSendTimeout)};
}

void LogBackoff(Backoff b, util::Duration lived) {
  if (lived < kShortLived) {
    log::Info("increased Parapet base reconnect delay to min(%d, %d) seconds", b.D * 150 / 100,
              kMaxDelay);
    log::Info("increased Parapet send timeout to min(%s, %s)", b.T * 150 / 100, kMaxSendTimeout);
  } else if (lived <= kLongLived) {
    log::Info("retaining Parapet base reconnect delay of %d seconds", b.D);
    log::Info("retaining Parapet send timeout of %s", b.T);
  } else {
    log::Info("decreased Parapet base reconnect delay to max(%d, %d) seconds", b.D * 80 / 100,
              LinkTiming{}.initialDelay);
    log::Info("decreased Parapet send timeout to max(%s, %s)", b.T * 80 / 100,
              LinkTiming{}.initialSendTimeout);
  }
}

util::Duration HeartbeatPeriod(util::Duration T) { return std::max(2 * T, kMinHeartbeat); }

ParapetLink::ParapetLink(ParapetClient& client, LinkEnv env)
    : client_(client), env_(std::move(env)), clock_(*env_.clock) {}

ParapetLink::~ParapetLink() = default;

void ParapetLink::Run(const StatusChan& statusChan) {
  if (!statusChan) return void(log::Error("nil statusChan arg"));
  if (client_.gm().ParapetIP().empty()) return void(log::Error("empty Parapet host"));

  auto batchQueue = util::MakeChan<Batch>();
  auto pauseQueue = util::MakeChan<bool>(1);
  auto pauseAckQueue = util::MakeChan<bool>(1);
  util::StartTask("collectMsgBatches", [this, batchQueue, pauseQueue, pauseAckQueue] {
    collectMsgBatches(batchQueue, pauseQueue, pauseAckQueue);
  });
  auto pause = [&](bool v) {
    util::SetTaskState(v ? "pausing the batcher" : "resuming the batcher");
    pauseQueue->send(v);
    pauseAckQueue->recv();
  };

  Backoff b{env_.timing.initialDelay, env_.timing.initialSendTimeout};
  util::ChanPtr<bool> receiverDone;  // the current connection's receiver has ended
  for (;;) {
    log::Info("Parapet client setting up connection");
    pause(true);
    // One receiver at a time: the previous connection's is closed, but may still be handing in
    // the last message it read (applying one can wait for the proxy or the supervision loop).
    // It is waited for before the next connection is made, so that no connection stays unread
    // meanwhile, and while the batcher is paused, so that what it waits on cannot wait on a
    // full outbound queue.
    if (receiverDone) {
      log::Info("Parapet client waiting for the previous connection's receiver to end");
      util::SetTaskState("waiting for the previous connection's receiver to end");
      receiverDone->recv();
      receiverDone.reset();
    }
    SetupResult s = setupParapetConn(statusChan);
    while (client_.queues().mainQueue->try_recv()) {
    }
    pause(false);

    auto closeNotifyCh = util::MakeChan<bool>(2);
    auto resyncReplyCh = util::MakeChan<std::string>(1);
    receiverDone = util::MakeChan<bool>(1);
    util::StartTask("parapetConnectionReceiver", [this, conn = s.conn, statusChan, closeNotifyCh,
                                                  resyncReplyCh, done = receiverDone] {
      parapetConnectionReceiver(conn, statusChan, closeNotifyCh, resyncReplyCh);
      done->send(true);
    });
    log::Warn("Parapet client successfully set up connection");
    const util::Clock::Time start = clock_.Now();
    util::SetTaskState("queueing ResyncRequest");
    client_.SendResync();
    client_.connStatus().SetConnected(clock_.Now());

    parapetConnectionSender({s.conn, s.enc.get(), b.T, s.publicIP, statusChan, batchQueue,
                             closeNotifyCh, resyncReplyCh});

    client_.gm().SetParapetIP({""});
    log::Warn("Parapet client closed connection");
    client_.csrMan().SetReady(false);
    client_.connStatus().SetDisconnected();

    const util::Duration lived = clock_.Now() - start;
    LogBackoff(b, lived);
    b = NextBackoff(b, lived);
    const int64_t wait =
        b.D + static_cast<int64_t>(util::Random::Global().Below(static_cast<uint64_t>(b.D)));
    log::Info("waiting %d seconds before attempting to reconnect to Parapet", wait);
    util::SetTaskState("waiting before reconnecting to Parapet");
    clock_.Sleep(std::chrono::seconds(wait));
  }
}

}  // namespace nk::parapet
