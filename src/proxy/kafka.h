#pragma once
// The Kafka route of the server path: a connection whose policy names kafka as its L7 protocol
// is carried through the topic check of kafkawire/bridge.h. The request pump takes the denied
// topics out of the client's requests before the broker sees them; the response pump puts
// "topic authorisation failed" entries for them into the broker's answers.
//
// Both pumps are coroutines on the connection's strand over the stream-free parts of the bridge
// (FrameReader, ParseRequestFrame, RequestPump, ResponsePump): no thread per connection. Each
// reads one frame of its direction at a time, and holds besides the frames it has passed but not
// yet written (a batch of at most 64 KiB, or one larger frame) and a small read-ahead buffer of
// the bytes after the frame. The frames, the read-ahead buffer and the joined copy of a batch are
// all taken from one memory budget shared by the proxy's Kafka connections (KafkaMemory), within
// the connection's share: what a connection holds is bounded by that alone. An answer to a
// rewritten Produce that lies whole in the read-ahead buffer is rewritten from there, without a
// frame of its own. A frame that has started must be read, and then written on, within a bound; a
// connection between frames has no time limit, as a spliced one has none. Messages are never
// inflated: the topic names a request is authorised by sit outside its message sets.
//
// A pump that fails (a read or write error or time-out, a frame over a limit, a refused or
// mismatched frame) or throws closes both connections, so nothing is left half open; a pump that
// ends normally (its side closed) half-closes as the bridge says and the other runs on.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log/log.h"
#include "proxy/authz.h"
#include "proxy/conn.h"
#include "proxy/events.h"
#include "stream/stream.h"
#include "util/duration.h"

namespace nk::proxy {

// The bytes the Kafka connections of a proxy may hold in frames (and in the pumps' read-ahead
// buffers and joined batches) together. A frame takes bytes as its buffer grows with what arrives,
// up to its claimed size, and gives them back when the last reference to the frame goes (a
// rewritten request is held until its answer comes). A frame that does not fit waits
// (its connection's reads stop) until others give bytes back, or its deadline passes; one larger
// than a connection's share never fits. Shared by connections on any thread.
//
// No one peer takes the budget from the others:
//  - each connection (both directions and the rewritten requests it waits on) holds at most its
//    share, never less than one frame of the codec's largest size;
//  - so do all the connections of one peer together: those from one source address, and those
//    with one client identity (Open), however many connections it opens;
//  - a quarter of the budget is kept for small frames (at most smallFrame bytes, size prefix
//    included, as the ordinary requests and answers are): large frames, however many connections
//    send them, never hold more than the rest, so small frames still pass while large ones wait.
// Large frames are served first come first served among themselves, and so are small ones; a
// frame waiting on its own connection's or peer's share holds up no other peer.
// Freed frames leave their pages with the allocator: once large frames have given back tens of
// MiB and little is held, the pages are handed back to the system at once (at most every two
// seconds); after a spike of frames of any size, they are handed back when a connection ends or
// its watch next looks (HandBackDue), no sooner than two seconds after the last time.
class KafkaMemory : public std::enable_shared_from_this<KafkaMemory> {
 public:
  // What the connections of one peer (a source address or a client identity) hold together.
  // Guarded by the memory's lock.
  struct Peer {
    size_t held = 0;
    size_t accounts = 0;               // the connections open
    const std::string* key = nullptr;  // its key in the memory's table
  };
  // One connection's part of the budget: what its frames hold, and the peers it counts against
  // (none for an account made bare, which counts alone). Guarded by the memory's lock.
  struct Account {
    size_t held = 0;
    Peer* peers[2] = {nullptr, nullptr};
  };
  explicit KafkaMemory(size_t bytes);
  KafkaMemory(size_t bytes, size_t perConnection, size_t smallFrame);

  // An account for a new connection from sourceIP with the client identity `identity` (empty:
  // none), counted against both peers' shares; it leaves them when it goes. Needs the memory made
  // shared; else the account counts alone.
  std::shared_ptr<Account> Open(const std::string& sourceIP, const std::string& identity);
  // Whether a frame of frameBytes (size prefix included) counts as small.
  bool Small(size_t frameBytes) const { return frameBytes <= smallFrame_; }
  // Takes n more bytes for a frame of the account's connection; false when they did not fit by
  // the deadline (none: no limit) or never can, or when `closed` was emitted (on the caller's
  // strand) while it waited.
  boost::asio::awaitable<bool> Take(Account& a, bool small, size_t n, stream::TimePoint deadline,
                                    boost::asio::cancellation_slot closed = {});
  // Takes n bytes as Take does when they fit now and no frame of the class waits for room before
  // them; never waits.
  bool TryTake(Account& a, bool small, size_t n);
  void Give(Account& a, bool small, size_t n);
  // When the pages of frames given back since the last hand-back are owed to the system (a
  // spike has passed): the time from which they may go, for the one caller that takes the turn
  // to hand them back; none otherwise (or while another caller has the turn).
  std::optional<std::chrono::steady_clock::time_point> HandBackDue();
  // Ends the turn HandBackDue gave; with handBack, the pages go first if they are still owed.
  void EndHandBackTurn(bool handBack);
  size_t Held() const;
  size_t HeldLarge() const;  // by large frames
  size_t Waiting() const;    // frames waiting for room
  size_t Peers() const;      // peers with connections open
  size_t Capacity() const { return capacity_; }
  size_t PerConnection() const { return perConnection_; }
  size_t LargeRoom() const { return capacity_ - reserve_; }

 private:
  struct Waiter;
  bool NeverFits(bool small, size_t n) const;
  // Whether n more bytes would take the account's connection or one of its peers past the share.
  bool OverShareLocked(const Account& a, size_t n) const;
  bool QueuedLocked(bool small) const;
  bool FitsLocked(const Account& a, bool small, size_t n) const;
  void TakeLocked(Account& a, bool small, size_t n);
  void ReturnLocked(Account& a, bool small, size_t n);
  void GrantLocked();
  bool OwedLocked() const;
  void Close(Account* a);

  const size_t capacity_, perConnection_, smallFrame_, reserve_;
  mutable std::mutex mu_;
  size_t held_ = 0, heldLarge_ = 0;  // guarded by mu_
  // Guarded by mu_: given back since memory was last handed back, by large frames and by all.
  size_t givenLarge_ = 0, given_ = 0;
  std::chrono::steady_clock::time_point handedBack_{};  // guarded by mu_: when that was
  bool handBackTurn_ = false;  // guarded by mu_: a caller of HandBackDue will hand back
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  std::map<std::string, Peer> peers_;            // guarded by mu_; "a" + address, "i" + identity
};

// The default budget: two frames of the codec's largest size and room besides.
inline constexpr size_t kKafkaMemory = size_t(256) << 20;
// Frames up to this size (Kafka's default largest message and more) are small.
inline constexpr size_t kKafkaSmallFrame = size_t(1) << 20;

struct KafkaSettings {
  EventQueue events;                      // none: Kafka connections are not carried
  std::shared_ptr<AccessEvents> access;   // none: no event is sent
  bool requestLevelEvents = false;        // an "Authorized" event for every allowed request
  std::shared_ptr<log::Logger> kafkaLog;  // none: the main log
  // How long the second direction may run on once the first has ended.
  util::Duration secondDirection = std::chrono::minutes(30);
  // The frames every connection holds; one budget for all the connections given these settings.
  std::shared_ptr<KafkaMemory> memory = std::make_shared<KafkaMemory>(kKafkaMemory);
  // How long a frame that has started may take to arrive whole, and then to be written on.
  util::Duration frameTime = std::chrono::seconds(60);
};

// Carries client <-> broker through the two pumps until both have ended; both streams are closed
// and the client's proxied-state entry marked closed on return.
boost::asio::awaitable<void> qvnServerFuseKafka(QVNConn& c, stream::Stream* client,
                                                stream::Stream* backend, const KafkaSettings& s);

// The L7 inspection of this build: Kafka. HTTP is not part of it yet (such connections are
// refused by the server path).
class L7Inspection final : public L7Routes {
 public:
  explicit L7Inspection(KafkaSettings kafka) : kafka_(std::move(kafka)) {}
  boost::asio::awaitable<void> HTTP(const std::shared_ptr<QVNConn>& c, stream::Stream& client,
                                    stream::Stream& backend) override;
  boost::asio::awaitable<void> Kafka(const std::shared_ptr<QVNConn>& c, stream::Stream& client,
                                     stream::Stream& backend) override;
  bool HasHTTP() const override { return false; }
  bool HasKafka() const override { return true; }

 private:
  const KafkaSettings kafka_;
};

}  // namespace nk::proxy
