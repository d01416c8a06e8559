#pragma once
// Socket and link statistics. The kernel receive thread hands every activity report to the socket
// map as a request or a response; the socket map pairs responses with the requests queued on
// their socket and accounts counts, bytes, new sockets, errors and response times per link and
// per query description in the link map, for the current statistics epoch. The reporter reads
// every entry once per epoch and starts the next.
//
// Lock order: the socket map's lock before the link map's; nothing takes the socket map's lock
// while holding the link map's.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/records.h"
#include "nodekeep/l7stats/classify.h"
#include "util/clock.h"
#include "util/error.h"

namespace nk::nodekeep::l7stats {

inline constexpr size_t kMaxQueuedRequests = 30;  // per socket
inline constexpr uint32_t kRIDModulus = 1024;
inline constexpr size_t kSampleSlots = 300;  // response-time reservoir per entry
// Distinct descriptions a link accounts within one epoch (HTTP paths come from clients); requests
// beyond them count on the link's totals only.
inline constexpr size_t kMaxDescriptionsPerLink = 1000;

struct QueryDescriptionHash {
  size_t operator()(const queryDescription& d) const noexcept {
    const size_t h = std::hash<std::string>()(d.queryType);
    return h ^ (std::hash<std::string>()(d.queryResource) + 0x9e3779b97f4a7c15ULL + (h << 6) +
                (h >> 2));
  }
};

// The counters of one link and description in one epoch.
struct L7Stats {
  uint64_t Requests = 0, Responses = 0, RequestBytes = 0, ResponseBytes = 0;
  // Response times in nanoseconds: the reservoir's slots, grown with the samples up to
  // kSampleSlots (an entry with few samples holds few).
  std::vector<int64_t> ResponseTimeSamples;
  double MeanResponseTime = 0;  // ns
  uint64_t Connections = 0;
  uint64_t Errors = 0;
  int64_t Samples = 0;  // offered to the reservoir this epoch
  // The epoch the counters belong to: older ones read as zero (NewEpoch zeroes lazily).
  uint64_t epoch = 0;

  void Reset(uint64_t e);
  void AddSample(int64_t v);
};

// Per second over the epoch so far, in this order.
struct Rates {
  double Requests = 0, Responses = 0, ResponseBytes = 0, RequestBytes = 0, Connections = 0,
         Errors = 0;
  bool AnyNonZero() const {
    return Requests != 0 || Responses != 0 || ResponseBytes != 0 || RequestBytes != 0 ||
           Connections != 0 || Errors != 0;
  }
};

struct ResponseTimes {
  double Mean = 0;   // ms
  double Value = 0;  // ms, the percentile asked for
};

// The rates of an entry `elapsed` into its epoch; an error when no time has elapsed.
util::Result<Rates> lockedThroughput(const L7Stats& s, util::Duration elapsed);
// Mean and p-th percentile (by the reservoir's rule) in milliseconds. Reorders the samples.
ResponseTimes lockedResponseTime(L7Stats& s, int p);

class Reporter;

class LinkStatsMap {
 public:
  explicit LinkStatsMap(util::Clock& clock);

  void UpdateRequestThroughput(uint64_t link, uint32_t count, uint64_t bytes,
                               const queryDescription& d, bool newSocket);
  void UpdateResponseThroughput(uint64_t link, uint32_t count, uint64_t bytes, bool newSocket,
                                bool error);
  void UpdateResponseThroughputQueryDescription(uint64_t link, const queryDescription& d,
                                                uint32_t count, uint64_t bytes, bool error);
  void UpdateResponseTime(uint64_t link, int64_t responseTime, const queryDescription& d);

  util::Result<Rates> Throughput(uint64_t link, const queryDescription& d);
  util::Result<ResponseTimes> ResponseTime(uint64_t link, const queryDescription& d, int p);

  // Starts the next epoch: every entry reads as zero from now on.
  void NewEpoch();
  // The clock's monotonic reading when the current epoch began.
  util::Duration EpochStart() const {
    return util::Duration(epochStart_.load(std::memory_order_acquire));
  }
  bool Exists(uint64_t link);
  bool QueryDescriptionExists(uint64_t link, const queryDescription& d);
  size_t Size();

 private:
  friend class Reporter;
  struct LinkEntry {
    L7Stats cumul;
    std::unordered_map<queryDescription, L7Stats, QueryDescriptionHash> descs;
  };
  // The link's entry, made with its totals on first use. Called with mu_ held for writing.
  LinkEntry& link(uint64_t id);
  // The counters of this epoch (zeroed first when they are older).
  L7Stats& fresh(L7Stats& s) {
    if (s.epoch < epoch_) s.Reset(fillEpoch_);
    return s;
  }
  // The entry of `d` in `e`; none when the link holds too many already.
  L7Stats* desc(LinkEntry& e, const queryDescription& d);
  util::Error missing(uint64_t link, const queryDescription* d, bool throughput);

  util::Clock& clock_;
  std::shared_mutex mu_;
  std::unordered_map<uint64_t, LinkEntry> data_;  // guarded by mu_
  // The links of data_ in the order they were made: the reporter walks it a few links per hold
  // of mu_, where a walk of data_ itself would hold mu_ across the whole map.
  std::vector<uint64_t> order_;  // guarded by mu_
  uint64_t epoch_ = 0;           // guarded by mu_
  // The epoch that counts made from now on belong to: the current one, or the next once the
  // reporter's pass began (what it has not visited yet it reports, what it has is for the next).
  uint64_t fillEpoch_ = 0;           // guarded by mu_
  std::atomic<int64_t> epochStart_;  // ns of Mono(); written under mu_
};

// One queued request of a socket, waiting for its response.
struct requestQueueEntry {
  queryDescription desc;
  uint32_t RID = 0;
  int64_t Timestamp = 0;
};

// The requests of a socket, oldest first, in a ring that reuses its slots.
class RequestQueue {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  requestQueueEntry& front() { return buf_[head_]; }
  requestQueueEntry& back() { return buf_[(head_ + n_ - 1) % buf_.size()]; }
  void pop_front();
  // The slot for a new newest entry; its fields hold whatever they held before.
  requestQueueEntry& push_back();

 private:
  std::vector<requestQueueEntry> buf_;
  size_t head_ = 0, n_ = 0;
};

struct SocketStats {
  RequestQueue requestQueue;
  uint32_t lastRequestID = 0, lastResponseID = 0;
  uint64_t receivedBytes = 0, transmittedBytes = 0;
  util::Duration lastActive{};  // the epoch start (monotonic) of the last report
  int64_t socketTimestamp = 0;

  void AppendRequest(const common::KernelLinkDetails& d, queryDescription desc);
};

class SocketStatsMap {
 public:
  SocketStatsMap(Classifier& classifier, util::Clock& clock);

  // Null arguments: nothing happens. The record is read during the call only.
  void AddRequest(const common::KernelLinkDetails* d, LinkStatsMap* links);
  void AddResponse(const common::KernelLinkDetails* d, LinkStatsMap* links);
  // Drops the sockets without a report for more than 300 s of epochs, a few at a time.
  void GarbageCollect();
  // Buckets of the socket table looked at per hold of the lock in GarbageCollect (about 0.1 ms),
  // and the pause between holds.
  static constexpr size_t kBucketsPerHold = 1024;
  static constexpr std::chrono::microseconds kPauseBetweenHolds{50};

  bool Exists(uint64_t socket);
  std::optional<std::string> SockIPPort(uint64_t socket);
  std::optional<uint64_t> LinkID(const std::string& ipPort);
  // RIDs of the socket's queued requests, oldest first.
  std::vector<uint32_t> QueuedForTest(uint64_t socket);

 private:
  // The socket's state, replaced when the socket is new; with mu_ held for writing.
  std::pair<SocketStats*, bool> socket(const common::KernelLinkDetails& d,
                                       util::Duration epochStart);
  // The three queue warnings share one rate limit. With mu_ held.
  bool warnDue();

  Classifier& classifier_;
  util::Clock& clock_;
  std::shared_mutex mu_;
  std::unordered_map<uint64_t, SocketStats> data_;    // guarded by mu_
  std::unordered_map<uint64_t, std::string> ipPort_;  // guarded by mu_
  std::unordered_map<std::string, uint64_t> linkID_;  // guarded by mu_
  util::Duration lastWarn_;                           // guarded by mu_
};

}  // namespace nk::nodekeep::l7stats

namespace nk::nodekeep::l7stats {

// The agent's one classifier, socket map and link map.
struct Statistics {
  Statistics(bool disableLayer7, util::Clock& clock)
      : classifier(disableLayer7, clock), links(clock), sockets(classifier, clock) {}
  Classifier classifier;
  LinkStatsMap links;
  SocketStatsMap sockets;
};

}  // namespace nk::nodekeep::l7stats
