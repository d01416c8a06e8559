#include "proxy/kafka.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "kafkawire/bridge.h"
#include "kafkawire/kparser.h"
#include "proxy/entry.h"
#include "proxy/policy.h"
#include "proxy/splice.h"
#include "rusage/monitor.h"
#include "util/gofmt.h"

namespace nk::proxy {

namespace asio = boost::asio;
namespace kw = kafkawire;

namespace {

constexpr auto kKafkaTuple = asio::as_tuple(asio::use_awaitable);

// The record's policy as the request pump asks it: the rule check runs against the rule sets the
// record holds now (the re-check may replace them while the connection lasts).
class RecordPolicy final : public kw::BridgePolicy {
 public:
  explicit RecordPolicy(QVNConn& c) : c_(c) {}
  std::string RemoteAddr() const override { return c_.ClientAddr; }
  kw::DeniedTopics L7RuleCheck(kw::QueryRequestInfo& r) override {
    // The request's lists (all the check reads of it) are lent to the check rather than copied
    // for every request, and go back however it ends; the check's record of the request is kept
    // for the next one.
    l7parsers::QueryRequestInfo& q = q_;
    q.RequestID = r.RequestID;
    q.QueryCRUDType.swap(r.QueryCRUDType);
    q.QueryResources.swap(r.QueryResources);
    struct GiveBack {
      kw::QueryRequestInfo& r;
      l7parsers::QueryRequestInfo& q;
      ~GiveBack() {
        r.QueryCRUDType.swap(q.QueryCRUDType);
        r.QueryResources.swap(q.QueryResources);
      }
    } giveBack{r, q};
    const RuleSetsPtr rules = c_.AuthorizedRules();
    // The route reads only which topics are refused, never why: no reason text is made.
    return RefusedResources(c_, *rules, &q);
  }
  bool PolicyEnabled() const override { return c_.PolicyEnabled(); }

 private:
  QVNConn& c_;
  l7parsers::QueryRequestInfo q_;  // holds nothing between checks
};

// Access events with the request, and the proxied-state entry of the client.
class RecordHooks final : public kw::BridgeHooks {
 public:
  RecordHooks(QVNConn& c, const KafkaSettings& s) : c_(c), s_(s) {}
  void Event(bool authorised, const std::string& reason, kw::KafkaRequestInfo info) override {
    if (!s_.access || !s_.events) return;
    common::RequestInfo req;
    req.Protocol = std::move(info.Protocol);
    req.RequestType = std::move(info.RequestType);
    req.QueryCRUDTypes = std::move(info.QueryCRUDTypes);
    req.QueryResources = std::move(info.QueryResources);
    if (authorised)
      s_.access->EventAuth(s_.events, &c_, reason, &req, nullptr, true, &repeat_);
    else
      s_.access->eventAccessCommon(false, s_.events, &c_, reason, &req, nullptr, true, &repeat_);
  }
  bool Skips(bool authorised, const std::string& reason) override {
    return !s_.access || !s_.events || s_.access->Repeated(authorised, c_, reason, repeat_);
  }
  void Closed(kw::HalfClose which, const std::string& addr) override {
    const auto& ps = c_.GetHelper().proxied;
    if (!ps) return;
    switch (which) {
      case kw::HalfClose::kClientRead:
        ps->ClientReadClosed(addr);
        break;
      case kw::HalfClose::kClientWrite:
        ps->ClientWriteClosed(addr);
        break;
      case kw::HalfClose::kBackendRead:
        ps->BackendReadClosed(addr);
        break;
      case kw::HalfClose::kBackendWrite:
        ps->BackendWriteClosed(addr);
        break;
    }
  }

 private:
  QVNConn& c_;
  const KafkaSettings& s_;
  AccessEvents::RepeatMemo repeat_;  // the request pump's events, one at a time
};

// Bytes of the memory budget taken for one frame (or read-ahead buffer) of a connection, given
// back when the holder goes.
class Lease {
 public:
  Lease(std::shared_ptr<KafkaMemory> m, std::shared_ptr<KafkaMemory::Account> a)
      : m_(std::move(m)), a_(std::move(a)) {}
  Lease(Lease&& o) noexcept
      : m_(std::move(o.m_)), a_(std::move(o.a_)), small_(o.small_), n_(std::exchange(o.n_, 0)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (n_) m_->Give(*a_, small_, n_);
  }
  size_t Size() const { return n_; }
  bool Small() const { return small_; }
  // The frame's class, set before anything is taken.
  void SetSmall(bool small) { small_ = small; }
  // n more bytes, already taken.
  void Add(size_t n) { n_ += n; }
  // Gives back what is held now; the lease serves again.
  void Clear() {
    if (n_) m_->Give(*a_, small_, std::exchange(n_, 0));
  }
  // A frame that gives the bytes back with its last reference; the lease serves again, empty.
  std::shared_ptr<const std::string> Hold(std::string bytes) {
    // The frame and its share of the memory in one allocation. The bytes and the charge move in
    // only once it is made: a failed allocation leaves both where they were.
    struct Held {
      Held(std::string& b, Lease& l)
          : bytes(std::move(b)), m(l.m_), a(l.a_), small(l.small_), n(std::exchange(l.n_, 0)) {}
      Held(const Held&) = delete;
      Held& operator=(const Held&) = delete;
      ~Held() {
        std::string().swap(bytes);  // freed before its bytes come back
        if (n) m->Give(*a, small, n);
      }
      std::string bytes;
      const std::shared_ptr<KafkaMemory> m;
      const std::shared_ptr<KafkaMemory::Account> a;
      const bool small;
      const size_t n;
    };
    auto held = std::make_shared<Held>(bytes, *this);
    const std::string* frame = &held->bytes;
    return std::shared_ptr<const std::string>(std::move(held), frame);
  }

 private:
  std::shared_ptr<KafkaMemory> m_;
  std::shared_ptr<KafkaMemory::Account> a_;
  bool small_ = true;
  size_t n_ = 0;
};

// The route's clocks, which its watch checks: when the current frame of each direction (0: the
// requests, 1: the answers) began to arrive and began to be written on, and when the first
// direction ended. Kept by the pumps, on the connection's strand, at no cost per read or write.
struct FrameWatch {
  stream::TimePoint reading[2]{}, writing[2]{};
  stream::TimePoint firstEnded{};
  bool stopped = false;
  // Emitted when the connections are closed: a direction waiting for memory leaves the queue.
  asio::cancellation_signal closed[2];
  // The connection's share of the memory, for both directions (its frames may outlive the route),
  // counted against its peer's.
  std::shared_ptr<KafkaMemory::Account> account;
};

// One direction of the connection, cut into frames: a frame holds as much of the shared memory as
// its buffer, which grows with the bytes that arrive (a size prefix alone holds nothing), and the
// watch sees how long it has been arriving.
class FrameSource {
 public:
  FrameSource(stream::Stream& in, const KafkaSettings& s,
              std::shared_ptr<KafkaMemory::Account> account, const std::string& addr,
              stream::TimePoint& since, asio::cancellation_slot closed)
      : in_(in),
        s_(s),
        account_(std::move(account)),
        addr_(addr),
        since_(since),
        closed_(closed),
        canTell_(in.kind() != stream::Stream::Kind::Wrapper),
        lease_(s_.memory, account_),
        ahead_{.lease = Lease(s_.memory, account_)} {}

  // kFrame: frame holds it. kEnd: the stream ended between frames. kFailed: err says why, and
  // partial counts the bytes of the frame read before. kMore, only when !wait: going on would
  // wait (for the peer's bytes or for room in the shared memory); what was read of the frame is
  // kept for the next call. A stream that cannot tell whether its bytes are there (a wrapper)
  // answers kMore to every call without wait.
  asio::awaitable<kw::FrameReader::State> Next(std::shared_ptr<const std::string>& frame,
                                               size_t& partial, util::Error& err, bool wait) {
    KafkaMemory& m = *s_.memory;
    kw::FrameReader::State st = kw::FrameReader::kMore;
    while (st == kw::FrameReader::kMore) {
      if (const size_t want = fr_.Want(); want > lease_.Size()) {
        const size_t more = want - lease_.Size();
        const size_t n = 4 + size_t(*fr_.Claimed());
        size_t share = 0;
        const bool never = Never(want, n, share);
        bool taken = false;
        if (!never && !wait) {
          if (!m.TryTake(*account_, lease_.Small(), more)) co_return kw::FrameReader::kMore;
          taken = true;
        } else if (!never && in_.Socket().is_open()) {
          // Room there now is taken without a wait; else an empty read-ahead buffer goes back
          // before what may be a long one.
          taken = m.TryTake(*account_, lease_.Small(), more);
          if (!taken) {
            ahead_.Release();
            taken =
                co_await m.Take(*account_, lease_.Small(), more, since_ + s_.frameTime, closed_);
          }
        }
        if (taken) {
          lease_.Add(more);
        } else {
          err = never ? log::Error(
                            "PROXY kafka frame of %d bytes from %s is larger than the %d bytes "
                            "one Kafka connection may hold",
                            n, addr_, lease_.Small() ? share : std::min(share, m.LargeRoom()))
                : !in_.Socket().is_open()
                    ? log::Warn(
                          "PROXY kafka frame of %d bytes from %s: connection closed while "
                          "it waited for room",
                          n, addr_)
                    : log::Error(
                          "PROXY kafka frame of %d bytes from %s: no room within %v in "
                          "the %d bytes shared by Kafka connections",
                          n, addr_, s_.frameTime, m.Capacity());
          st = kw::FrameReader::kFailed;
          break;
        }
      }
      // Only the size prefix and the last part of a frame may be followed by the next frame's
      // bytes.
      const bool last = !fr_.Claimed() || fr_.Want() == 4 + size_t(*fr_.Claimed());
      const std::span<char> room = fr_.Room();
      // Reads into room, in this coroutine rather than one of its own per read: at least one byte,
      // or the stream's error; would_block, only when !wait, when bytes are not there without
      // waiting for the peer.
      stream::IoResult r;
      while (!FromAhead(room, r)) {
        if (!canTell_) {
          r = wait ? co_await in_.ReadSome(asio::buffer(room.data(), room.size()))
                   : stream::IoResult{asio::error::would_block, 0};
          break;
        }
        if (blocked_) {
          if (!wait) {
            r = stream::IoResult{asio::error::would_block, 0};
            break;
          }
          blocked_ = false;
          ahead_.Release();
          if (const stream::ErrorCode ec = co_await in_.WaitReadable()) {
            r = stream::IoResult{ec, 0};
            break;
          }
        }
        // Read in place: a frame's part that fills a read-ahead buffer or that the frame's own
        // bytes follow (the buffer would hold the frame's bytes while its next part waits for
        // room), and anything while the memory has no room for the buffer.
        asio::mutable_buffer ahead;
        if (last && room.size() < ReadAhead::kSize) ahead = ahead_.Take(*s_.memory, *account_);
        const bool direct = ahead.size() == 0;
        r = co_await in_.ReadSomeNow(direct ? asio::buffer(room.data(), room.size()) : ahead);
        if (r.ec == asio::error::would_block) {
          blocked_ = true;
          continue;
        }
        if (direct || r.n == 0) break;
        ahead_.end = r.n;
        ahead_.ec = r.ec;
        if (lend_ && NextAhead()) {
          stoppedAhead_ = true;
          co_return kw::FrameReader::kMore;
        }
      }
      if (r.ec == asio::error::would_block) co_return kw::FrameReader::kMore;
      st = Took(r, err);
    }
    co_return Finish(st, frame, partial);
  }

  // Next's work while the bytes it reads are already read ahead and the room for them is there
  // now, with no trip through the reactor's coroutines: a frame wholly read ahead comes out here.
  // kMore when Next must go on (it finds what was taken of the frame where this left it).
  kw::FrameReader::State Now(std::shared_ptr<const std::string>& frame, size_t& partial,
                             util::Error& err) {
    kw::FrameReader::State st = kw::FrameReader::kMore;
    while (st == kw::FrameReader::kMore) {
      if (ahead_.at == ahead_.end) return kw::FrameReader::kMore;
      if (const size_t want = fr_.Want(); want > lease_.Size()) {
        const size_t more = want - lease_.Size();
        size_t share = 0;
        if (Never(want, 4 + size_t(*fr_.Claimed()), share) ||
            !s_.memory->TryTake(*account_, lease_.Small(), more))
          return kw::FrameReader::kMore;  // Next says why, or waits for room
        lease_.Add(more);
      }
      stream::IoResult r;
      FromAhead(fr_.Room(), r);
      st = Took(r, err);
    }
    return Finish(st, frame, partial);
  }

  // Whether a frame of n bytes (want of them in its buffer once this room is made) can never be
  // held by the connection; share: what its share leaves beside the bytes read ahead. Sets the
  // frame's class when nothing is taken for it yet.
  bool Never(size_t want, size_t n, size_t& share) {
    KafkaMemory& m = *s_.memory;
    if (lease_.Size() == 0) lease_.SetSmall(m.Small(n));
    // Bytes the read-ahead buffer holds are this frame's (and the next ones'): they go only into
    // the room asked for here, so the share must hold them beside it.
    const size_t stuck = ahead_.at < ahead_.end ? ahead_.lease.Size() : 0;
    share = m.PerConnection() - std::min(stuck, m.PerConnection());
    return n > m.PerConnection() || want > share || (!lease_.Small() && n > m.LargeRoom());
  }

  // What a read into the frame's room (r, not would_block) makes of the frame.
  kw::FrameReader::State Took(const stream::IoResult& r, util::Error& err) {
    kw::FrameReader::State st = kw::FrameReader::kMore;
    if (r.n > 0) {
      if (since_ == stream::TimePoint{}) since_ = stream::Clock::now();
      st = fr_.Got(r.n, err);
    }
    // An end met by the read that completed the frame is the next frame's.
    if (st == kw::FrameReader::kFrame && r.ec) ahead_.ec = r.ec;
    if (st == kw::FrameReader::kMore && r.ec) {
      const std::error_code ec =
          r.ec == asio::error::eof ? std::error_code() : std::error_code(r.ec);
      st = fr_.End(ec, err);
    }
    return st;
  }

  // The end of a frame's reading, whole (frame holds it) or not.
  kw::FrameReader::State Finish(kw::FrameReader::State st,
                                std::shared_ptr<const std::string>& frame, size_t& partial) {
    since_ = {};
    partial = fr_.Held();
    std::string bytes = fr_.Take();
    frame = st == kw::FrameReader::kFrame ? lease_.Hold(std::move(bytes)) : nullptr;
    lease_.Clear();  // what a frame that did not come whole held goes back
    if (st != kw::FrameReader::kFrame) ahead_.Release();
    return st;
  }

  // Whether the next frame is already read ahead whole, its size prefix included: taking it
  // needs no read and no wait.
  bool NextAhead() const { return !WholeAhead().empty(); }

  // The next frame (size prefix included) when it is already read ahead whole, lent until the
  // next call of this source; else empty. Skip(its size) then passes over it as taken.
  std::string_view WholeAhead() const {
    if (fr_.Held() > 0 || ahead_.end - ahead_.at < 4) return {};
    const uint32_t n = kw::ReadBig32(ahead_.buf.get() + ahead_.at);
    if (n > ahead_.end - ahead_.at - 4) return {};
    return {ahead_.buf.get() + ahead_.at, 4 + size_t(n)};
  }
  void Skip(size_t n) { ahead_.at += n; }

  // With lend set, Next stops (kMore) as soon as a read has brought the next frame whole into the
  // read-ahead buffer, for its caller to borrow (WholeAhead) or take; StoppedAhead then says so,
  // once.
  void Lend(bool lend) { lend_ = lend; }
  bool StoppedAhead() { return std::exchange(stoppedAhead_, false); }

  // Before a wait between frames: an empty read-ahead buffer goes back; what it holds for the
  // next frames stays charged to the connection's share while it waits, and is returned.
  size_t KeepAhead() {
    ahead_.Release();
    return ahead_.lease.Size();
  }

 private:
  // Bytes read past the frame being read, for the frames after it: small frames (and their size
  // prefixes) come out of one read of the stream rather than two reads each. The buffer is taken
  // from the connection's share of the memory, as a small frame is, when there is room for it now
  // (else bytes are read straight into the frame's own room), and given back once it is empty and
  // the direction waits for its peer or for room, or its stream has ended. Bytes it still holds
  // for the next frames stay charged while the direction waits.
  struct ReadAhead {
    static constexpr size_t kSize = 16 << 10;
    Lease lease;  // of buf
    std::unique_ptr<char[]> buf;
    size_t at = 0, end = 0;
    stream::ErrorCode ec;  // met by the read that filled the buffer: reported once it is empty

    // The buffer to read into, or none when the memory has no room for it now.
    asio::mutable_buffer Take(KafkaMemory& m, KafkaMemory::Account& a) {
      if (!buf) {
        if (!m.TryTake(a, true, kSize)) return {};
        lease.Add(kSize);
        buf = std::make_unique_for_overwrite<char[]>(kSize);
      }
      at = end = 0;
      return asio::buffer(buf.get(), kSize);
    }
    void Release() {
      if (at != end || !buf) return;
      buf.reset();
      lease.Clear();
    }
  };

  // What the read-ahead buffer holds for room (at least one byte), or the error met by the read
  // that filled it: false when it has neither. Needs no trip through the reactor's coroutines.
  bool FromAhead(std::span<char> room, stream::IoResult& r) {
    if (ahead_.at < ahead_.end) {
      const size_t n = std::min(room.size(), ahead_.end - ahead_.at);
      std::memcpy(room.data(), ahead_.buf.get() + ahead_.at, n);
      ahead_.at += n;
      r = stream::IoResult{
          ahead_.at == ahead_.end ? std::exchange(ahead_.ec, {}) : stream::ErrorCode(), n};
      return true;
    }
    if (!ahead_.ec) return false;
    r = stream::IoResult{std::exchange(ahead_.ec, {}), 0};
    return true;
  }

  stream::Stream& in_;
  const KafkaSettings& s_;
  const std::shared_ptr<KafkaMemory::Account> account_;
  const std::string& addr_;
  stream::TimePoint& since_;
  asio::cancellation_slot closed_;
  const bool canTell_;  // ReadSomeNow reports would_block rather than waiting
  kw::FrameReader fr_;
  Lease lease_;  // of the frame being read
  ReadAhead ahead_;
  bool blocked_ = false;  // the last read found nothing: wait before the next
  bool lend_ = false, stoppedAhead_ = false;
};

// The frames a pump has passed but not yet written, written together: the first frame of a burst
// goes out at once (the peer starts on it while the pump reads on) unless the next is already read
// whole, the frames already in behind it go out together in one write, so that a burst of small
// frames costs the peer two wake-ups and the loop two turns, not one per frame. The frames keep
// their share of the shared memory until written; a batch holds at most kBytes (one larger frame
// goes out alone) and kFrames frames, which bounds a connection's work per turn of the loop. The
// frames of a batch are joined into one copy, taken from the connection's share in their stead,
// when there is room for it now; else they are written one by one.
class Outgoing {
 public:
  static constexpr size_t kBytes = 64 << 10;
  static constexpr size_t kFrames = 64;

  Outgoing(std::shared_ptr<KafkaMemory> m, std::shared_ptr<KafkaMemory::Account> a)
      : m_(std::move(m)), a_(std::move(a)) {}

  bool Empty() const { return frames_.empty(); }
  // Whether the pump may wait for its peer: nothing is held, and no burst is under way.
  bool MayWait() const { return frames_.empty() && !burst_; }
  // Whether what is held goes out now rather than with the frames behind it.
  bool Due() const { return !burst_ || Full(); }
  // Nothing more is in: the next frame starts a burst.
  void EndBurst() { burst_ = false; }
  // Whether f joins the frames held, or they must be written first.
  bool Fits(const std::string& f) const {
    return frames_.empty() || (frames_.size() < kFrames && bytes_ + f.size() <= kBytes);
  }
  bool Full() const { return frames_.size() >= kFrames || bytes_ >= kBytes; }
  void Add(std::shared_ptr<const std::string> f) {
    bytes_ += f->size();
    frames_.push_back(std::move(f));
  }
  size_t Bytes() const { return bytes_; }

  // Joins the frames held into one copy, taken from the connection's share in their stead (lease
  // holds it), when there are several and room for the copy now; else changes nothing and is
  // false: the frames are then written one by one.
  bool Join(std::optional<Lease>& lease, std::string& joined) {
    const bool small = m_->Small(bytes_);
    if (frames_.size() <= 1 || !m_->TryTake(*a_, small, bytes_)) return false;
    lease.emplace(m_, a_);
    lease->SetSmall(small);
    lease->Add(bytes_);
    joined.reserve(bytes_);
    for (const auto& f : frames_) joined += *f;
    frames_.clear();  // the copy holds their bytes now
    return true;
  }
  // The frames held, to be written one by one: each let go once written gives its memory back.
  std::vector<std::shared_ptr<const std::string>>& Frames() { return frames_; }
  // What was held has been written (or its write failed) and is let go.
  void Written() {
    frames_.clear();
    bytes_ = 0;
    burst_ = true;
  }

 private:
  const std::shared_ptr<KafkaMemory> m_;
  const std::shared_ptr<KafkaMemory::Account> a_;
  std::vector<std::shared_ptr<const std::string>> frames_;
  size_t bytes_ = 0;
  bool burst_ = false;  // a frame of this burst has gone out
};

// The normal end of a direction: its write side shut, under the watch.
asio::awaitable<void> CloseWriteSide(stream::Stream& out, stream::TimePoint& since) {
  since = stream::Clock::now();
  const std::string closed = co_await tcpCloseWrite(&out);
  since = {};
  log::Debug("PROXY %s", closed);
}

void CloseBoth(stream::Stream& a, stream::Stream& b, FrameWatch& w) {
  a.Close();
  b.Close();
  for (auto& c : w.closed) c.emit(asio::cancellation_type::terminal);
}

// Writes what `out` holds, each write under the watch, and lets it go; false, the pump told, when
// the write failed.
template <class Pump>
asio::awaitable<bool> Flush(Outgoing& out, stream::Stream& to, stream::TimePoint& since,
                            Pump& pump) {
  if (out.Empty()) co_return true;
  const size_t size = out.Bytes();
  stream::IoResult w;
  {
    std::optional<Lease> lease;  // of the joined copy, given back once it is written
    std::string joined;
    if (out.Join(lease, joined)) {
      since = stream::Clock::now();
      w = co_await to.Write(asio::buffer(joined));
      since = {};
    } else {
      size_t written = 0;
      for (auto& f : out.Frames()) {
        since = stream::Clock::now();
        w = co_await to.Write(asio::buffer(*f));
        since = {};
        written += w.n;
        if (w.ec) break;
        f.reset();  // written: gives its memory back
      }
      w.n = written;
    }
  }
  out.Written();
  if (!w.ec) co_return true;
  pump.WriteFailed(w.ec, w.n, size);
  co_return false;
}

// What a decoded request holds past its frame's own bytes (the nodes of its topic and partition
// maps, many times their bytes on the wire) is taken from the connection's share of the memory
// too, and given back with the decoded request.
size_t DecodedPastFrame(const kw::QueryRequestInfo& r) {
  if (!r.Blob || r.Blob->entryBytes <= r.Request->size()) return 0;
  return r.Blob->entryBytes - r.Request->size();
}

// The decoded request keeps the lease's bytes until it goes.
void KeepCharged(kw::QueryRequestInfo& r, Lease lease) {
  if (!r.Blob) return;  // gives the bytes back
  struct Charged {
    Charged(std::shared_ptr<const kw::ReqRespShareInfo> i, Lease& l)
        : lease(std::move(l)), info(std::move(i)) {}
    Lease lease;  // after the decoded request has gone
    std::shared_ptr<const kw::ReqRespShareInfo> info;
  };
  auto charged = std::make_shared<Charged>(std::move(r.Blob), lease);
  const kw::ReqRespShareInfo* info = charged->info.get();
  r.Blob = std::shared_ptr<const kw::ReqRespShareInfo>(std::move(charged), info);
}

// A lease of n bytes already taken: from here on they go back however the request ends.
Lease Taken(size_t n, bool small, const KafkaSettings& s, FrameWatch& watch) {
  Lease lease(s.memory, watch.account);
  lease.SetSmall(small);
  lease.Add(n);
  return lease;
}

// Takes the n bytes DecodedPastFrame gives when there is room now.
bool ChargeDecoded(kw::QueryRequestInfo& r, size_t n, const KafkaSettings& s, FrameWatch& watch) {
  const bool small = s.memory->Small(n);
  if (!s.memory->TryTake(*watch.account, small, n)) return false;
  KeepCharged(r, Taken(n, small, s, watch));
  return true;
}

// When there is no room now: the frame (its decoded request already let go by the caller, which
// has sent what came before it) waits for room and is decoded again once it is there. False,
// logged, when the room did not come or never can (the frame stays charged while it waits).
asio::awaitable<bool> ChargeDecodedAfterWait(kw::QueryRequestInfo& r,
                                             std::shared_ptr<const std::string> frame, size_t n,
                                             bool mayBeToken, stream::Stream& client,
                                             FrameSource& in, const KafkaSettings& s,
                                             FrameWatch& watch, const std::string& addr) {
  KafkaMemory& m = *s.memory;
  const bool small = m.Small(n);
  // The frame and the bytes read after it stay charged while it waits.
  const size_t ahead = in.KeepAhead();
  if (n + frame->size() + ahead > m.PerConnection()) {
    log::Error(
        "PROXY kafka request of %d bytes from %s decodes into %d bytes more, past the %d bytes one "
        "Kafka connection may hold",
        frame->size(), addr, n, m.PerConnection() - std::min(ahead, m.PerConnection()));
    co_return false;
  }
  const bool taken = client.Socket().is_open() &&
                     co_await m.Take(*watch.account, small, n, stream::Clock::now() + s.frameTime,
                                     watch.closed[0].slot());
  if (!taken) {
    if (!client.Socket().is_open())
      log::Warn(
          "PROXY kafka request of %d bytes from %s: connection closed while it waited for room",
          frame->size(), addr);
    else
      log::Error(
          "PROXY kafka request of %d bytes from %s: no room within %v for the %d bytes it decodes "
          "into",
          frame->size(), addr, s.frameTime, n);
    co_return false;
  }
  Lease lease = Taken(n, small, s, watch);
  r = kw::ParseRequestFrame(std::move(frame), mayBeToken);
  KeepCharged(r, std::move(lease));
  co_return true;
}

// Client to broker. Returns after its half-closes; a failure closes both connections.
asio::awaitable<void> ToKafka(stream::Stream& kafka, stream::Stream& client, kw::RequestPump& pump,
                              kw::BridgeHooks& hooks, const KafkaSettings& s, FrameWatch& watch) {
  const std::string& addr = pump.addr();
  FrameSource in(client, s, watch.account, addr, watch.reading[0], watch.closed[0].slot());
  Outgoing out(s.memory, watch.account);
  // The record of the request in hand; its lists keep their room for the next one.
  kw::QueryRequestInfo r;
  bool failed = false;
  for (;;) {
    std::shared_ptr<const std::string> frame;
    size_t partial = 0;
    util::Error err;
    // Waits for the client only once what came before has gone out.
    const bool wait = out.MayWait();
    kw::FrameReader::State st = in.Now(frame, partial, err);
    if (st == kw::FrameReader::kMore) st = co_await in.Next(frame, partial, err, wait);
    if (st != kw::FrameReader::kFrame) {
      if (!out.Empty() && !co_await Flush(out, kafka, watch.writing[0], pump)) {
        failed = true;
        break;
      }
      if (st == kw::FrameReader::kMore) {
        out.EndBurst();
        continue;
      }
    }
    if (st == kw::FrameReader::kEnd) {
      pump.klog().Info("Request channel is closed: %s", addr);
      break;
    }
    if (st == kw::FrameReader::kFailed) {
      if (partial > 0)
        log::Warn("Missing these bytes in request!!!!: %v with err: %v",
                  util::gofmt("%d bytes", partial), err.What());
      pump.klog().Error("GetQueryRequestData %s err: %s", addr, err.What());
      failed = true;
      break;
    }
    const bool mayBeToken = pump.TokensExpected();
    kw::ParseRequestFrame(std::move(frame), mayBeToken, r);
    if (const size_t n = DecodedPastFrame(r); n > 0 && !ChargeDecoded(r, n, s, watch)) {
      // The decoded maps go while this direction waits; what came before goes to the broker
      // first: its answers may be what gives room back.
      std::shared_ptr<const std::string> held = std::move(r.Request);
      r = {};
      if (!co_await Flush(out, kafka, watch.writing[0], pump)) {
        failed = true;
        break;
      }
      out.EndBurst();
      if (!co_await ChargeDecodedAfterWait(r, std::move(held), n, mayBeToken, client, in, s, watch,
                                           addr)) {
        failed = true;
        break;
      }
    }
    kw::PumpStep step = pump.OnRequest(r);
    // The frame and its decoded request (and their share of the memory) go now, as do the lists'
    // entries: what is written holds its own reference.
    kw::ClearRequest(r);
    if (step.fail) {
      // The requests before it still reach the broker, as they would have one by one.
      (void)co_await Flush(out, kafka, watch.writing[0], pump);
      failed = true;
      break;
    }
    if (!out.Fits(*step.out) && !co_await Flush(out, kafka, watch.writing[0], pump)) {
      failed = true;
      break;
    }
    out.Add(std::move(step.out));
    if (out.Due() && !co_await Flush(out, kafka, watch.writing[0], pump)) {
      failed = true;
      break;
    }
  }
  if (failed) {
    // Nothing half-open is left behind: the broker's answers to what came before are dropped.
    tcpCloseRead(&client);
    hooks.Closed(kw::HalfClose::kClientRead, addr);
    log::Info("Closed client connection's read side: %s", addr);
    CloseBoth(client, kafka, watch);
  } else {
    co_await CloseWriteSide(kafka, watch.writing[0]);
  }
  hooks.Closed(kw::HalfClose::kBackendWrite, addr);
  log::Info("Closed kafka connection's write side: %s", addr);
}

// Broker to client. Returns after its half-closes; a failure closes both connections.
asio::awaitable<void> FromKafka(stream::Stream& kafka, stream::Stream& client,
                                kw::ResponsePump& pump, kw::BridgeHooks& hooks,
                                const KafkaSettings& s, FrameWatch& watch) {
  const std::string& addr = pump.addr();
  log::Logger& klog = pump.klog();
  FrameSource in(kafka, s, watch.account, addr, watch.reading[1], watch.closed[1].slot());
  in.Lend(true);
  Outgoing out(s.memory, watch.account);
  bool failed = false;
  for (;;) {
    kw::PumpStep step;
    // The answer to a rewritten request, read ahead whole, is rewritten where it lies: as the
    // broker wrote it, it is never copied out nor held.
    if (const std::string_view whole = in.WholeAhead();
        !whole.empty() && pump.OnLentResponse(whole, step)) {
      in.Skip(whole.size());
    } else {
      std::shared_ptr<const std::string> frame;
      size_t partial = 0;
      util::Error err;
      // Waits for the broker only once what came before has gone out.
      const bool wait = out.MayWait();
      kw::FrameReader::State st = in.Now(frame, partial, err);
      if (st == kw::FrameReader::kMore) st = co_await in.Next(frame, partial, err, wait);
      // A read brought the next answer whole: lent at the top, or taken, as those read before.
      if (st == kw::FrameReader::kMore && in.StoppedAhead()) continue;
      if (st != kw::FrameReader::kFrame) {
        if (!out.Empty() && !co_await Flush(out, client, watch.writing[1], pump)) {
          failed = true;
          break;
        }
        if (st == kw::FrameReader::kMore) {
          out.EndBurst();
          continue;
        }
      }
      if (st == kw::FrameReader::kEnd) {
        klog.Info("Response channel is closed: %s", addr);
        // The reading is this coroutine's own: the thread it runs on stands for the task.
        klog.Fine("Waiting for err channel %s: %v", addr, int64_t(::gettid()));
        break;
      }
      if (st == kw::FrameReader::kFailed) {
        if (partial > 0)
          log::Warn("Missing these bytes in response: %v err: %v", util::gofmt("%d bytes", partial),
                    err.What());
        klog.Error("GetResponseData %s err: %s", addr, err.What());
        failed = true;
        break;
      }
      kw::ResponseInfo resp = kw::ParseResponseFrame(std::move(frame));
      step = pump.OnResponse(resp);
    }
    if (step.fail) {
      (void)co_await Flush(out, client, watch.writing[1], pump);
      failed = true;
      break;
    }
    if (!out.Fits(*step.out) && !co_await Flush(out, client, watch.writing[1], pump)) {
      failed = true;
      break;
    }
    out.Add(std::move(step.out));
    // The answers read with this one go out with it in one write (one TLS record, one send)
    // rather than the first of them alone: they are here already, so none waits for a read.
    if (out.Due() && (out.Full() || !in.NextAhead()) &&
        !co_await Flush(out, client, watch.writing[1], pump)) {
      failed = true;
      break;
    }
  }
  if (failed) {
    tcpCloseRead(&kafka);
    hooks.Closed(kw::HalfClose::kBackendRead, addr);
    klog.Info("Closed kafka connection's read side: %s", addr);
    CloseBoth(client, kafka, watch);
  } else {
    co_await CloseWriteSide(client, watch.writing[1]);
  }
  hooks.Closed(kw::HalfClose::kClientWrite, addr);
  klog.Info("Closed client connection's write side: %s", addr);
}

// The turn HandBackDue gave, ended however the coroutine that holds it ends.
class HandBackTurn {
 public:
  explicit HandBackTurn(std::shared_ptr<KafkaMemory> m) : m_(std::move(m)) {}
  HandBackTurn(HandBackTurn&& o) noexcept = default;
  ~HandBackTurn() {
    if (m_) m_->EndHandBackTurn(run_);
  }
  void Run() { run_ = true; }

 private:
  std::shared_ptr<KafkaMemory> m_;
  bool run_ = false;
};

asio::awaitable<void> HandBackAt(HandBackTurn turn, std::chrono::steady_clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  co_await t.async_wait(kKafkaTuple);
  turn.Run();
}

// When a spike's pages are owed to the system, hands them back on ex once they may go (a wait of
// two seconds at most), unless another caller already does.
void HandBackLater(const std::shared_ptr<KafkaMemory>& m, const asio::any_io_executor& ex) {
  if (const auto at = m->HandBackDue())
    asio::co_spawn(ex, HandBackAt(HandBackTurn(m), *at), asio::detached);
}

// Closes both connections when a frame has taken longer than frameTime to arrive or to be written
// on, or the second direction has run secondDirection past the end of the first. Checks a few
// times per period rather than timing every read.
asio::awaitable<void> Watch(FrameWatch& w, asio::steady_timer& timer, stream::Stream& client,
                            stream::Stream& backend, const KafkaSettings& s,
                            const std::string& addr) {
  const util::Duration period = std::max<util::Duration>(
      std::min(s.frameTime, s.secondDirection) / 4, std::chrono::milliseconds(1));
  while (!w.stopped) {
    timer.expires_after(period);
    co_await timer.async_wait(kKafkaTuple);
    if (w.stopped) break;
    HandBackLater(s.memory, timer.get_executor());
    const stream::TimePoint now = stream::Clock::now();
    auto late = [&](stream::TimePoint since, util::Duration limit) {
      return since != stream::TimePoint{} && now - since > limit;
    };
    if (late(w.firstEnded, s.secondDirection)) {
      log::Info("PROXY kafka connection %s: second direction timed out", addr);
    } else if (late(w.reading[0], s.frameTime) || late(w.reading[1], s.frameTime) ||
               late(w.writing[0], s.frameTime) || late(w.writing[1], s.frameTime)) {
      log::Warn("PROXY kafka connection %s: a frame was not carried within %v: closing", addr,
                s.frameTime);
    } else {
      continue;
    }
    CloseBoth(client, backend, w);
    break;
  }
}

}  // namespace

namespace {
// Once large frames of this much have been given back, and what large frames still hold is at
// most a quarter of it, the allocator's free pages are handed back to the system.
constexpr size_t kHandBackAfter = size_t(32) << 20;
// Once frames of any size have given back this much, and what is held is at most a quarter of
// it, the pages are owed: they go back when a connection ends or its watch looks.
constexpr size_t kHandBackOwed = size_t(1) << 20;
constexpr std::chrono::seconds kHandBackEvery{2}, kHandBackSettle{1};
}  // namespace

KafkaMemory::KafkaMemory(size_t bytes)
    : KafkaMemory(bytes, std::max(bytes / 2, std::min(bytes, size_t(4 + kw::kMaxRequestSize))),
                  std::min(kKafkaSmallFrame, bytes / 64)) {}

KafkaMemory::KafkaMemory(size_t bytes, size_t perConnection, size_t smallFrame)
    : capacity_(bytes),
      perConnection_(std::min(perConnection, bytes)),
      smallFrame_(smallFrame),
      reserve_(bytes / 4) {}

std::shared_ptr<KafkaMemory::Account> KafkaMemory::Open(const std::string& sourceIP,
                                                        const std::string& identity) {
  std::shared_ptr<KafkaMemory> self = weak_from_this().lock();
  if (!self) return std::make_shared<Account>();
  auto a = std::make_unique<Account>();
  {
    std::lock_guard lk(mu_);
    size_t k = 0;
    for (const auto& [kind, name] : {std::pair{"a", &sourceIP}, std::pair{"i", &identity}}) {
      if (name->empty()) continue;
      const auto [it, added] = peers_.try_emplace(kind + *name);
      if (added) it->second.key = &it->first;
      it->second.accounts++;
      a->peers[k++] = &it->second;
    }
  }
  // The deleter runs also when the shared pointer cannot be made.
  return std::shared_ptr<Account>(a.release(), [self](Account* a) {
    self->Close(a);
    delete a;
  });
}

void KafkaMemory::Close(Account* a) {
  std::lock_guard lk(mu_);
  for (Peer* p : a->peers) {
    if (p && --p->accounts == 0) peers_.erase(std::string(*p->key));
  }
}

struct KafkaMemory::Waiter {
  Waiter(const asio::any_io_executor& ex, Account& account, bool isSmall, size_t bytes)
      : timer(ex), a(account), small(isSmall), n(bytes) {}
  asio::steady_timer timer;  // cancelled when the bytes are granted
  Account& a;                // outlives the wait: the caller's
  const bool small;
  const size_t n;
  bool granted = false;  // guarded by the memory's mu_
};

bool KafkaMemory::NeverFits(bool small, size_t n) const {
  return n > perConnection_ || (!small && n > capacity_ - reserve_);
}

bool KafkaMemory::OverShareLocked(const Account& a, size_t n) const {
  if (a.held + n > perConnection_) return true;
  for (const Peer* p : a.peers) {
    if (p && p->held + n > perConnection_) return true;
  }
  return false;
}

bool KafkaMemory::QueuedLocked(bool small) const {
  if (waiters_.empty()) return false;  // as nearly always: no walk set up
  // Frames of the class that wait for room; not those that wait for their own connection's or
  // peer's share.
  return std::any_of(waiters_.begin(), waiters_.end(), [&](const auto& q) {
    return q->small == small && !OverShareLocked(q->a, q->n);
  });
}

bool KafkaMemory::FitsLocked(const Account& a, bool small, size_t n) const {
  return held_ + n <= capacity_ && !OverShareLocked(a, n) &&
         (small || heldLarge_ + n <= capacity_ - reserve_);
}

void KafkaMemory::TakeLocked(Account& a, bool small, size_t n) {
  held_ += n;
  a.held += n;
  for (Peer* p : a.peers) {
    if (p) p->held += n;
  }
  if (!small) heldLarge_ += n;
}

void KafkaMemory::ReturnLocked(Account& a, bool small, size_t n) {
  held_ -= n;
  a.held -= n;
  for (Peer* p : a.peers) {
    if (p) p->held -= n;
  }
  if (!small) heldLarge_ -= n;
}

asio::awaitable<bool> KafkaMemory::Take(Account& a, bool small, size_t n,
                                        stream::TimePoint deadline,
                                        asio::cancellation_slot closed) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (NeverFits(small, n)) co_return false;
    // Frames of the same class that wait for room come first.
    if (!QueuedLocked(small) && FitsLocked(a, small, n)) {
      TakeLocked(a, small, n);
      co_return true;
    }
    w = std::make_shared<Waiter>(ex, a, small, n);
    w->timer.expires_at(deadline == stream::TimePoint{} ? stream::TimePoint::max() : deadline);
    waiters_.push_back(w);
  }
  if (closed.is_connected()) closed.assign([w](asio::cancellation_type) { w->timer.cancel(); });
  // Leaves the queue however the wait ends, also when the coroutine is destroyed while it waits
  // (its reactor gone): bytes granted that nobody took are given back.
  struct Leave {
    KafkaMemory& m;
    const std::shared_ptr<Waiter>& w;
    bool taken = false;
    ~Leave() {
      std::lock_guard lk(m.mu_);
      if (!w->granted)
        std::erase(m.waiters_, w);
      else if (!taken)
        m.ReturnLocked(w->a, w->small, w->n);
      else
        return;
      m.GrantLocked();  // those behind may fit now
    }
  } leave{*this, w};
  co_await w->timer.async_wait(kKafkaTuple);
  // Not in Leave: a coroutine destroyed with its reactor may outlive the signal.
  if (closed.is_connected()) closed.clear();
  {
    std::lock_guard lk(mu_);
    leave.taken = w->granted;
  }
  co_return leave.taken;
}

bool KafkaMemory::TryTake(Account& a, bool small, size_t n) {
  std::lock_guard lk(mu_);
  if (NeverFits(small, n) || QueuedLocked(small) || !FitsLocked(a, small, n)) return false;
  TakeLocked(a, small, n);
  return true;
}

void KafkaMemory::Give(Account& a, bool small, size_t n) {
  bool handBack = false;
  {
    std::lock_guard lk(mu_);
    ReturnLocked(a, small, n);
    given_ += n;
    if (!small) givenLarge_ += n;
    // At most once per kHandBackEvery: a client streaming large frames would otherwise have the
    // allocator walk its free lists many times a second on a loop thread. The clock is read only
    // once the rest says the pages may go.
    if (givenLarge_ >= kHandBackAfter && heldLarge_ <= givenLarge_ / 4) {
      const auto now = std::chrono::steady_clock::now();
      if (now - handedBack_ >= kHandBackEvery) {
        handBack = true;
        givenLarge_ = given_ = 0;
        handedBack_ = now;
      }
    }
    GrantLocked();
  }
  // The frames were freed before their bytes came back.
  if (handBack) rusage::ReleaseFreeMemory();
}

bool KafkaMemory::OwedLocked() const { return given_ >= kHandBackOwed && held_ <= given_ / 4; }

std::optional<std::chrono::steady_clock::time_point> KafkaMemory::HandBackDue() {
  std::lock_guard lk(mu_);
  if (handBackTurn_ || !OwedLocked()) return std::nullopt;
  handBackTurn_ = true;
  // A second after the first end that finds them owed: the connections that end with it, and
  // their buffers besides the frames, are gone by then.
  return std::max(handedBack_ + kHandBackEvery, std::chrono::steady_clock::now() + kHandBackSettle);
}

void KafkaMemory::EndHandBackTurn(bool handBack) {
  {
    std::lock_guard lk(mu_);
    handBackTurn_ = false;
    const auto now = std::chrono::steady_clock::now();
    if (!handBack || !OwedLocked() || now - handedBack_ < kHandBackEvery) return;
    givenLarge_ = given_ = 0;
    handedBack_ = now;
  }
  rusage::ReleaseFreeMemory();
}

size_t KafkaMemory::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t KafkaMemory::HeldLarge() const {
  std::lock_guard lk(mu_);
  return heldLarge_;
}

size_t KafkaMemory::Waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

size_t KafkaMemory::Peers() const {
  std::lock_guard lk(mu_);
  return peers_.size();
}

void KafkaMemory::GrantLocked() {
  if (waiters_.empty()) return;
  // In turn within each class: a frame that waits for room holds up those of its class behind
  // it; one that waits for its own connection's or peer's share holds up nobody.
  bool blocked[2] = {false, false};  // [small]
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter& w = **it;
    if (!blocked[w.small] && FitsLocked(w.a, w.small, w.n)) {
      TakeLocked(w.a, w.small, w.n);
      w.granted = true;
      // The timer belongs to the waiter's strand.
      asio::post(w.timer.get_executor(), [p = *it] { p->timer.cancel(); });
      it = waiters_.erase(it);
      continue;
    }
    if (!OverShareLocked(w.a, w.n)) blocked[w.small] = true;
    ++it;
  }
}

asio::awaitable<void> qvnServerFuseKafka(QVNConn& c, stream::Stream* client,
                                         stream::Stream* backend, const KafkaSettings& s) {
  const std::string addr = c.ClientAddr;
  struct OnExit {
    QVNConn& c;
    stream::Stream* client;
    stream::Stream* backend;
    const std::string& addr;
    ~OnExit() {
      if (client) client->Close();
      if (backend) backend->Close();
      if (const auto& ps = c.GetHelper().proxied) {
        EndStep([&] { ps->ClientClosed(addr); });
        EndStep([&] { ps->BackendClosed(addr); });
      }
      EndStep([&] { log::Info("PROXY closed kafka connection %s", addr); });
      // The connection's frames are gone: the pages of a spike that has passed go back.
      if (memory && ex) EndStep([&] { HandBackLater(memory, ex); });
    }
    std::shared_ptr<KafkaMemory> memory = nullptr;
    asio::any_io_executor ex = {};
  } onExit{c, client, backend, addr};
  if (!client || !backend || !s.events || !s.memory) {
    log::Error("PROXY invalid nil arg");
    co_return;
  }
  if (addr.empty()) {
    log::Error("PROXY remote address is nil");
    co_return;
  }

  kw::BridgeOptions opts;
  opts.requestLevelEvents = s.requestLevelEvents;
  opts.kafkaLog = s.kafkaLog.get();
  RecordPolicy policy(c);
  RecordHooks hooks(c, s);
  kw::PCSync sync(false);  // both pumps run on this coroutine's executor, one at a time
  kw::RequestPump requests(policy, sync, hooks, opts);
  kw::ResponsePump responses(addr, sync, opts);

  // The pumps reference this frame: it returns only after both have ended.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  const auto ex = co_await asio::this_coro::executor;
  // The done queue: one value per pump, room for both so neither waits.
  asio::experimental::channel<void(boost::system::error_code, int)> done(ex, 2);
  // A pump that throws has left its direction in an unknown state: both connections are closed,
  // which ends the other pump.
  onExit.memory = s.memory;
  onExit.ex = ex;
  FrameWatch watch;
  // The connection's peer: its source address and its client's identity.
  watch.account = s.memory->Open(addr.substr(0, addr.rfind(':')), c.ClientCN);
  auto report = [&done, &addr, &watch, client, backend](int which) {
    return [&done, &addr, &watch, client, backend, which](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          log::Error("PROXY kafka pump %d of %s failed: %s", which, addr, x.what());
        } catch (...) {
          log::Error("PROXY kafka pump %d of %s failed", which, addr);
        }
        CloseBoth(*client, *backend, watch);
      }
      done.try_send(boost::system::error_code(), which);
    };
  };
  asio::steady_timer watchTimer(ex);
  asio::experimental::channel<void(boost::system::error_code)> watchDone(ex, 1);
  asio::co_spawn(
      ex, Watch(watch, watchTimer, *client, *backend, s, addr),
      [&watchDone](std::exception_ptr) { watchDone.try_send(boost::system::error_code()); });
  asio::co_spawn(ex, ToKafka(*backend, *client, requests, hooks, s, watch), report(0));
  asio::co_spawn(ex, FromKafka(*backend, *client, responses, hooks, s, watch), report(1));

  co_await done.async_receive(kKafkaTuple);
  watch.firstEnded = stream::Clock::now();
  co_await done.async_receive(kKafkaTuple);
  watch.stopped = true;
  watchTimer.cancel();
  co_await watchDone.async_receive(kKafkaTuple);
}

asio::awaitable<void> L7Inspection::HTTP(const std::shared_ptr<QVNConn>& c, stream::Stream& client,
                                         stream::Stream& backend) {
  log::Warn("PROXY [%s] PCTRL http inspection is not part of this build: closing %s",
            c->ConnectionID, c->ClientAddr);
  client.Close();
  backend.Close();
  co_return;
}

asio::awaitable<void> L7Inspection::Kafka(const std::shared_ptr<QVNConn>& c, stream::Stream& client,
                                          stream::Stream& backend) {
  co_await qvnServerFuseKafka(*c, &client, &backend, kafka_);
}

}  // namespace nk::proxy
