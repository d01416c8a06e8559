#pragma once
// The controller link: connection set-up, the run loop with its adaptive back-off, the batcher
// that merges the outbound queues, the sender that writes batches on the current connection, the
// receiver that dispatches what the controller sends, and the resync exchange.
//
// Tasks: the run loop (which also runs the sender), the batcher (one per process), one receiver
// per connection and one watchdog per sender. The connection is read only by its
// receiver and written only by its sender (set-up aside), which Conn allows at the same time.

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "parapet/client.h"
#include "parapet/conn.h"
#include "parapet/recordstream.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/duration.h"

namespace nk::parapet {

using namespace std::chrono_literals;

// Settings the link reads.
struct LinkSettings {
  util::Duration parapetTimeout{};  // fail-open after this long without a connection; 0: never
  bool secureBootstrap = false;
  bool kubelet = false;
};

// The link's periods and limits. Those counted on the clock seam (the long ones) are moved by a
// virtual clock in tests; deadlines on the socket are real time.
struct LinkTiming {
  util::Duration retryPause = 30s;           // after a failed try or name lookup (clock)
  util::Duration dialTimeout = 5s;           // TCP connect (real)
  util::Duration handshakeTimeout = 5s;      // server-authenticated TLS handshake (real)
  util::Duration hostInfoDeadline = 1s;      // write deadline of the first value (real)
  int64_t initialDelay = 20;                 // D at start, seconds
  util::Duration initialSendTimeout = 120s;  // T at start
  util::Duration keepalive = 60s;            // clock
  util::Duration coalesce = 50ms;            // batcher cycle (real)
};

// The host facts that start every connection.
struct HostFacts {
  common::HostInfo Host;  // host name and addresses, the public address last when known
  std::string PublicIP;   // empty when unknown
  util::Error err;
};

// Everything the link uses beside the client record.
struct LinkEnv {
  util::Clock* clock = &util::Clock::Real();
  LinkSettings settings;
  LinkTiming timing;
  std::function<HostFacts()> hostFacts;
  // The pod addresses of the pods whose name begins with the prefix (kubelet mode).
  std::function<util::Result<std::vector<std::string>>(const std::string& prefix)> podIPs;
  // Secures a plain connection in the secure_bootstrap mode: enrolment frames over the plain
  // connection (Read and Write with deadlines), then mutual TLS with Conn::ClientHandshake given
  // the fixed controller name. Unset, every try in that mode fails.
  std::function<util::Error(Conn&)> bootstrapHandshake;
};

// Prefix of the names of the controller's CA pods.
inline constexpr const char* kParapetCAPodPrefix = "sorvel-parapet-ca";
// Messages written per value, and per batch.
inline constexpr size_t kChunkSize = 1000;
inline constexpr size_t kMaxBatch = 1000;
// Longest wait for the sender's heartbeat and watchdog: the larger of 2T and this.
inline constexpr util::Duration kMinHeartbeat = 300s;

using Batch = std::vector<MessagePtr>;
// A run of a batch's messages.
using Messages = std::span<const MessagePtr>;

// ---- Back-off ----

struct Backoff {
  int64_t D = 20;           // base reconnect delay, seconds
  util::Duration T = 120s;  // send timeout
  friend bool operator==(const Backoff&, const Backoff&) = default;
};
// The next D and T after a connection that lasted `lived`.
Backoff NextBackoff(Backoff b, util::Duration lived);
// Logs the change NextBackoff makes, as the run loop does.
void LogBackoff(Backoff b, util::Duration lived);
// W: the larger of 2T and 300 s.
util::Duration HeartbeatPeriod(util::Duration T);

// ---- Set-up ----

// The connection's encoder. A value can be staged in memory first, so that it is encoded while
// the link records it reads are locked and written to the connection once the lock is released.
class StagedEncoder : private ByteWriter {
 public:
  explicit StagedEncoder(Conn& conn) : conn_(conn), enc_(*this) {}
  // Encodes v straight onto the connection.
  template <class T>
  util::Error Encode(const T& v) {
    Keep();
    return enc_.Encode(v);
  }
  // Encodes v into memory; Flush writes it.
  template <class T>
  util::Error Stage(const T& v) {
    Keep();
    staging_ = true;
    // A value whose type went out before is one message, left in the encoder's buffer until
    // Flush; anything else is copied.
    inPlace_ = staged_.empty() && enc_.Defined<T>();
    util::Error err = enc_.Encode(v);
    staging_ = false;
    return err;
  }
  // Stages, as a value of the list type L, the records at(0) .. at(n - 1) (RecordEncoder's
  // EncodeList).
  template <class L, class At, class Ahead>
  util::Error StageList(size_t n, At&& at, Ahead&& ahead) {
    Keep();
    staging_ = true;
    inPlace_ = staged_.empty() && enc_.Defined<L>();
    util::Error err = enc_.EncodeList<L>(n, at, ahead);
    staging_ = false;
    return err;
  }
  util::Error Flush();

 private:
  util::Error Write(std::string_view bytes) override;
  // Copies a staged message still in the encoder's buffer, before the encoder reuses it.
  void Keep() {
    staged_.append(inBuffer_);
    inBuffer_ = {};
  }

  Conn& conn_;
  RecordEncoder enc_;
  bool staging_ = false, inPlace_ = false;
  std::string staged_;
  std::string_view inBuffer_;  // the staged message in the encoder's buffer
};

struct SetupResult {
  std::shared_ptr<Conn> conn;
  std::unique_ptr<StagedEncoder> enc;
  std::string publicIP;
};

// The check of the controller's certificate in the server-authenticated mode (the chain has been
// verified by then): its subject common name must be the fixed controller name.
util::Error verifyParapetCert(X509* cert);

// ---- The link ----

class ParapetLink {
 public:
  ParapetLink(ParapetClient& client, LinkEnv env);
  ~ParapetLink();
  ParapetLink(const ParapetLink&) = delete;
  ParapetLink& operator=(const ParapetLink&) = delete;

  // The run loop; does not return while the link can run.
  void Run(const StatusChan& statusChan);

  // Pieces of the run loop, public for tests.
  SetupResult setupParapetConn(const StatusChan& statusChan);
  util::Error ResolveParapetAddr();
  util::Error addPodExceptions();
  // The batcher task; returns at once when a queue is missing.
  void collectMsgBatches(util::ChanPtr<Batch> batchQueue, util::ChanPtr<bool> pauseQueue,
                         util::ChanPtr<bool> pauseAckQueue);
  // The receiver task of one connection.
  void parapetConnectionReceiver(std::shared_ptr<Conn> conn, StatusChan statusChan,
                                 util::ChanPtr<bool> closeNotifyCh,
                                 util::ChanPtr<std::string> resyncReplyCh);
  // The sender of one connection; returns when the connection has ended.
  struct SenderArgs {
    std::shared_ptr<Conn> conn;
    StagedEncoder* enc = nullptr;
    util::Duration T{};
    std::string publicIP;
    StatusChan statusChan;
    util::ChanPtr<Batch> batchQueue;
    util::ChanPtr<bool> closeNotifyCh;
    util::ChanPtr<std::string> resyncReplyCh;
  };
  void parapetConnectionSender(SenderArgs a);
  // Container messages (with public-address copies), then the others, then the TLS details.
  Batch extendForParapet(Batch batch, const std::string& publicIP);

 private:
  struct Iteration;
  util::Error sendToParapet(Batch batch, const SenderArgs& a, Iteration& it);
  util::Result<Batch> resyncExchange(const Batch& request, const SenderArgs& a, Iteration& it);
  Batch resyncState();
  // Writes a chunk as one value; says whether it held a ResyncDone and whether any of its messages
  // has a line for parapetPrintMsgs to write (either pointer may be null).
  util::Error writeChunk(Messages chunk, const SenderArgs& a, util::Duration deadline,
                         bool* resyncDone, bool* lines);
  void parapetPrintMsgs(Messages chunk);
  util::Error secure(Conn& conn);

  ParapetClient& client_;
  const LinkEnv env_;
  util::Clock& clock_;
};

// The sender's watchdog: reports (and only reports) a sender iteration that outlives `period`. A
// false on the kick queue starts a new period, a true or the queue's close ends it. After a report
// it waits for the next kick before it times again.
void parapetClientWatchDog(util::Clock& clock, util::Duration period,
                           util::ChanPtr<bool> watchdogKick);

}  // namespace nk::parapet
