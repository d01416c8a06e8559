#include "nodekeep/l7stats/stats.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "util/random.h"
#include "util/cpus.h"

namespace nk::nodekeep::l7stats {
namespace {

using namespace std::chrono_literals;

// Requests (or responses) a report stands for: the distance from the last RID, modulo 1024.
uint32_t Count(uint32_t rid, uint32_t last) {
  if (rid == 0) return 1;
  return rid > last ? rid - last : rid - last + kRIDModulus;
}

bool Wanted(const queryDescription& d) { return !d.queryType.empty(); }

// How a report takes a lock. The reporter and the collection hold it a fraction of a millisecond
// at a time, less than a sleeping thread can take to run again once woken on a busy host: the
// report spins that long before it sleeps (with more than one CPU: on one, the holder cannot run
// meanwhile).
constexpr auto kReportSpin = 250us;

std::unique_lock<std::shared_mutex> LockForReport(std::shared_mutex& mu) {
  static const bool spin = util::UsableCpus() > 1;
  if (!spin) return std::unique_lock(mu);
  if (!mu.try_lock()) {
    const auto until = std::chrono::steady_clock::now() + kReportSpin;
    for (;;) {
      for (int i = 0; i < 64; i++) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      if (mu.try_lock()) break;
      if (std::chrono::steady_clock::now() >= until) return std::unique_lock(mu);
    }
  }
  return std::unique_lock(mu, std::adopt_lock);
}

}  // namespace

// ---- Entries

void L7Stats::Reset(uint64_t e) {
  Requests = Responses = RequestBytes = ResponseBytes = 0;
  MeanResponseTime = 0;
  Connections = Errors = 0;
  Samples = 0;
  ResponseTimeSamples.clear();
  epoch = e;
}

void L7Stats::AddSample(int64_t v) {
  const int64_t n = ++Samples;
  MeanResponseTime += (double(v) - MeanResponseTime) / double(n);
  if (uint64_t(n) <= kSampleSlots) {
    ResponseTimeSamples.push_back(v);
  } else if (uint64_t j = util::Random::Global().Below(uint64_t(n)); j < kSampleSlots) {
    ResponseTimeSamples[j] = v;
  }
}

util::Result<Rates> lockedThroughput(const L7Stats& s, util::Duration elapsed) {
  if (elapsed <= 0ns) return {{}, util::Error("would divide by zero elapsed time")};
  const double x = std::chrono::duration<double>(elapsed).count();
  return {{double(s.Requests) / x, double(s.Responses) / x, double(s.ResponseBytes) / x,
           double(s.RequestBytes) / x, double(s.Connections) / x, double(s.Errors) / x},
          {}};
}

ResponseTimes lockedResponseTime(L7Stats& s, int p) {
  auto& slots = s.ResponseTimeSamples;
  if (s.Samples <= 0 || slots.empty()) return {};
  int64_t value;
  if (uint64_t(s.Samples) >= kSampleSlots) {
    // The (p*300/100)-th smallest of the 300 kept.
    const auto idx = size_t(std::clamp<int64_t>(int64_t(p) * int64_t(kSampleSlots) / 100 - 1, 0,
                                                int64_t(kSampleSlots) - 1));
    std::nth_element(slots.begin(), slots.begin() + ptrdiff_t(idx), slots.end());
    value = slots[idx];
  } else {
    // Fewer than the reservoir holds: the largest, whatever p is.
    value = *std::max_element(slots.begin(), slots.end());
  }
  return {s.MeanResponseTime / 1e6, double(value) / 1e6};
}

// ---- Link map

LinkStatsMap::LinkStatsMap(util::Clock& clock) : clock_(clock), epochStart_(clock.Mono().count()) {}

LinkStatsMap::LinkEntry& LinkStatsMap::link(uint64_t id) {
  auto [it, made] = data_.try_emplace(id);
  if (made) {
    it->second.cumul.epoch = fillEpoch_;
    order_.push_back(id);
  }
  return it->second;
}

L7Stats* LinkStatsMap::desc(LinkEntry& e, const queryDescription& d) {
  auto it = e.descs.find(d);
  if (it == e.descs.end()) {
    if (e.descs.size() >= kMaxDescriptionsPerLink) return nullptr;
    it = e.descs.emplace(d, L7Stats{}).first;
    it->second.epoch = fillEpoch_;
  }
  return &fresh(it->second);
}

void LinkStatsMap::UpdateRequestThroughput(uint64_t id, uint32_t count, uint64_t bytes,
                                           const queryDescription& d, bool newSocket) {
  auto lk = LockForReport(mu_);
  LinkEntry& e = link(id);
  L7Stats& c = fresh(e.cumul);
  if (newSocket) c.Connections++;
  c.Requests += count;
  if (bytes > 0) c.RequestBytes += bytes;
  if (d.queryType.empty() || d.queryResource.empty()) return;
  if (L7Stats* s = desc(e, d)) {
    s->Requests++;
    if (count == 1 && bytes > 0) s->RequestBytes += bytes;
  }
}

void LinkStatsMap::UpdateResponseThroughput(uint64_t id, uint32_t count, uint64_t bytes,
                                            bool newSocket, bool error) {
  auto lk = LockForReport(mu_);
  L7Stats& c = fresh(link(id).cumul);
  if (newSocket) c.Connections++;
  c.Responses += count;
  if (bytes > 0) c.ResponseBytes += bytes;
  if (error) c.Errors++;
}

void LinkStatsMap::UpdateResponseThroughputQueryDescription(uint64_t id, const queryDescription& d,
                                                            uint32_t count, uint64_t bytes,
                                                            bool error) {
  if (!Wanted(d)) return;
  auto lk = LockForReport(mu_);
  L7Stats* s = desc(link(id), d);
  if (!s) return;
  s->Responses += count;
  if (bytes > 0) s->ResponseBytes += bytes;
  if (error) s->Errors++;
}

void LinkStatsMap::UpdateResponseTime(uint64_t id, int64_t responseTime,
                                      const queryDescription& d) {
  auto lk = LockForReport(mu_);
  LinkEntry& e = link(id);
  fresh(e.cumul).AddSample(responseTime);
  if (!Wanted(d)) return;
  if (L7Stats* s = desc(e, d)) s->AddSample(responseTime);
}

util::Error LinkStatsMap::missing(uint64_t id, const queryDescription* d, bool throughput) {
  if (!d) {
    return util::Error(throughput ? "No link " + std::to_string(id) + " in link stats map"
                                  : "Link " + std::to_string(id) + " is not in the link stats map");
  }
  return util::Error("Link " + std::to_string(id) + " description " + d->queryType + " " +
                     d->queryResource + " is not in the link stats map");
}

util::Result<Rates> LinkStatsMap::Throughput(uint64_t id, const queryDescription& d) {
  std::shared_lock lk(mu_);
  auto it = data_.find(id);
  if (it == data_.end()) return {{}, missing(id, nullptr, true)};
  const L7Stats* s = &it->second.cumul;
  if (d != kCumul) {
    auto j = it->second.descs.find(d);
    if (j == it->second.descs.end()) return {{}, missing(id, &d, true)};
    s = &j->second;
  }
  const util::Duration elapsed = clock_.Mono() - EpochStart();
  if (s->epoch < epoch_) return lockedThroughput(L7Stats{}, elapsed);
  return lockedThroughput(*s, elapsed);
}

util::Result<ResponseTimes> LinkStatsMap::ResponseTime(uint64_t id, const queryDescription& d,
                                                       int p) {
  std::unique_lock lk(mu_);
  auto it = data_.find(id);
  if (it == data_.end()) return {{}, missing(id, nullptr, false)};
  L7Stats* s = &it->second.cumul;
  if (d != kCumul) {
    auto j = it->second.descs.find(d);
    if (j == it->second.descs.end()) return {{}, missing(id, &d, false)};
    s = &j->second;
  }
  return {lockedResponseTime(fresh(*s), p), {}};
}

void LinkStatsMap::NewEpoch() {
  std::unique_lock lk(mu_);
  fillEpoch_ = ++epoch_;
  epochStart_.store(clock_.Mono().count(), std::memory_order_release);
}

bool LinkStatsMap::Exists(uint64_t id) {
  std::shared_lock lk(mu_);
  return data_.count(id) > 0;
}

bool LinkStatsMap::QueryDescriptionExists(uint64_t id, const queryDescription& d) {
  std::shared_lock lk(mu_);
  auto it = data_.find(id);
  if (it == data_.end()) return false;
  return d == kCumul || it->second.descs.count(d) > 0;
}

size_t LinkStatsMap::Size() {
  std::shared_lock lk(mu_);
  return data_.size();
}

// ---- Socket map

void RequestQueue::pop_front() {
  head_ = n_ == 1 ? 0 : (head_ + 1) % buf_.size();
  n_--;
}

requestQueueEntry& RequestQueue::push_back() {
  if (n_ == buf_.size()) {
    // Full: straighten the ring and grow it by one slot.
    std::rotate(buf_.begin(), buf_.begin() + ptrdiff_t(head_), buf_.end());
    head_ = 0;
    buf_.emplace_back();
  }
  return buf_[(head_ + n_++) % buf_.size()];
}

void SocketStats::AppendRequest(const common::KernelLinkDetails& d, queryDescription desc) {
  requestQueueEntry& e = requestQueue.push_back();
  e.desc = std::move(desc);
  e.RID = d.RID;
  e.Timestamp = d.Timestamp;
}

SocketStatsMap::SocketStatsMap(Classifier& classifier, util::Clock& clock)
    : classifier_(classifier), clock_(clock), lastWarn_(clock.Mono()) {}

std::pair<SocketStats*, bool> SocketStatsMap::socket(const common::KernelLinkDetails& d,
                                                     util::Duration epochStart) {
  auto [it, made] = data_.try_emplace(d.SocketID);
  const bool isNew = made || it->second.socketTimestamp != d.SocketTS;
  if (isNew) {
    if (!made) it->second = SocketStats{};
    it->second.socketTimestamp = d.SocketTS;
    std::string text = d.SrcIP + ":" + std::to_string(d.SrcPort);
    auto [ip, fresh] = ipPort_.try_emplace(d.SocketID, text);
    if (!fresh && ip->second != text) {
      // The socket ID came back with another address: its old address names no socket now.
      auto old = linkID_.find(ip->second);
      if (old != linkID_.end()) linkID_.erase(old);
      ip->second = text;
    }
    linkID_.insert_or_assign(std::move(text), d.LinkID);
  }
  it->second.lastActive = epochStart;
  return {&it->second, isNew};
}

bool SocketStatsMap::warnDue() {
  const util::Duration now = clock_.Mono();
  if (now - lastWarn_ <= 750ms) return false;
  lastWarn_ = now;
  return true;
}

void SocketStatsMap::AddRequest(const common::KernelLinkDetails* d, LinkStatsMap* links) {
  if (!d || !links) return;
  queryDescription desc = classifier_.parseL7(d->L7Proto, d->Payload);
  const util::Duration epochStart = links->EpochStart();
  auto lk = LockForReport(mu_);
  auto [s, isNew] = socket(*d, epochStart);
  if (d->L7Proto != common::UNKNOWN_L7_PROTO && d->L7Proto != common::TLS) {
    while (s->requestQueue.size() >= kMaxQueuedRequests) s->requestQueue.pop_front();
    s->AppendRequest(*d, desc);
  }
  const bool out = d->Dir == "out";
  uint64_t& stored = out ? s->transmittedBytes : s->receivedBytes;
  const uint64_t cum = out ? d->CumBytesTX : d->CumBytesRX;
  const uint32_t count = Count(d->RID, s->lastRequestID);
  s->lastRequestID = d->RID;
  links->UpdateRequestThroughput(d->LinkID, count, cum - stored, desc, isNew);
  stored = cum;
}

void SocketStatsMap::AddResponse(const common::KernelLinkDetails* d, LinkStatsMap* links) {
  if (!d || !links) return;
  const bool error = !d->Payload.empty() && d->Payload[0] != 0;
  const util::Duration epochStart = links->EpochStart();
  auto lk = LockForReport(mu_);
  auto [s, isNew] = socket(*d, epochStart);
  const bool in = d->Dir == "in";
  uint64_t& stored = in ? s->receivedBytes : s->transmittedBytes;
  const uint64_t cum = in ? d->CumBytesRX : d->CumBytesTX;
  uint32_t count = Count(d->RID, s->lastResponseID);
  if (count == 0) count = 1;
  s->lastResponseID = d->RID;
  links->UpdateResponseThroughput(d->LinkID, count, cum - stored, isNew, error);
  stored = cum;

  RequestQueue& q = s->requestQueue;
  const uint32_t r = d->RID;
  if (q.empty()) return;
  if (q.size() > 1 && q.back().RID < q.front().RID && r < q.front().RID) {
    // The RID wrapped inside the queue and the response is from after the wrap: the requests
    // from before it go.
    const uint32_t oldest = q.front().RID;
    while (!q.empty() && q.front().RID >= oldest) q.pop_front();
  }
  if (q.empty()) return;
  if (q.front().RID > r) {
    if (warnDue()) {
      log::Warn("response ID %d is earlier than request ID %d for socket %d link %01x", r,
                q.front().RID, d->SocketID, d->LinkID);
    }
    return;
  }
  while (!q.empty() && q.front().RID < r) {
    if (warnDue()) {
      log::Warn("dequeueing request %d for socket %d link %016x", q.front().RID, d->SocketID,
                d->LinkID);
    }
    q.pop_front();
  }
  if (q.empty()) return;
  if (q.front().RID == r) {
    // The kernel's stamps are taken as they come: their difference wraps rather than overflows.
    const auto rt = int64_t(uint64_t(d->Timestamp) - uint64_t(q.front().Timestamp));
    const queryDescription desc = std::move(q.front().desc);
    q.pop_front();
    links->UpdateResponseTime(d->LinkID, rt, desc);
    links->UpdateResponseThroughputQueryDescription(d->LinkID, desc, 1, 0, error);
  } else if (warnDue()) {
    log::Warn("non-empty queue with no matching request for response %d socket %d link %016x", r,
              d->SocketID, d->LinkID);
  }
}

void SocketStatsMap::GarbageCollect() {
  const util::Duration now = clock_.Mono();
  std::vector<uint64_t> stale;
  // The entries taken out under the lock, freed after it: freeing a socket's queue and strings
  // costs more than unlinking it, and the allocator may return memory to the kernel meanwhile.
  std::vector<decltype(data_)::node_type> sockets;
  std::vector<decltype(ipPort_)::node_type> ipPorts;
  std::vector<decltype(linkID_)::node_type> linkIDs;
  // Room for a hold's worth, made before the first hold: memory the allocator takes from the
  // kernel costs page faults, which are not to happen with the lock held.
  stale.reserve(2 * kBucketsPerHold);
  sockets.reserve(2 * kBucketsPerHold);
  ipPorts.reserve(2 * kBucketsPerHold);
  linkIDs.reserve(2 * kBucketsPerHold);
  size_t n = 0;
  // A few buckets per hold of the lock, which the kernel receive thread needs for every report.
  // A rehash between holds renumbers the buckets: a socket it moves may be looked at twice or not
  // at all this time, and the next collection takes what this one missed.
  for (size_t b = 0;; b += kBucketsPerHold) {
    sockets.clear();
    ipPorts.clear();
    linkIDs.clear();
    // A pause between holds: a thread woken for the lock would find it taken again otherwise.
    if (b > 0) std::this_thread::sleep_for(kPauseBetweenHolds);
    std::unique_lock lk(mu_);
    const size_t buckets = data_.bucket_count();
    if (b >= buckets) break;
    stale.clear();
    for (size_t i = b; i < std::min(b + kBucketsPerHold, buckets); i++) {
      for (auto it = data_.begin(i); it != data_.end(i); ++it) {
        if (now - it->second.lastActive > 300s) stale.push_back(it->first);
      }
    }
    for (const uint64_t id : stale) {
      if (auto ip = ipPort_.find(id); ip != ipPort_.end()) {
        linkIDs.push_back(linkID_.extract(ip->second));
        ipPorts.push_back(ipPort_.extract(ip));
      }
      sockets.push_back(data_.extract(id));
    }
    n += stale.size();
  }
  if (n > 0) log::Info("garbage collected %d socket stats", n);
}

bool SocketStatsMap::Exists(uint64_t socket) {
  std::shared_lock lk(mu_);
  return data_.count(socket) > 0;
}

std::optional<std::string> SocketStatsMap::SockIPPort(uint64_t socket) {
  std::shared_lock lk(mu_);
  auto it = ipPort_.find(socket);
  if (it == ipPort_.end()) return {};
  return it->second;
}

std::optional<uint64_t> SocketStatsMap::LinkID(const std::string& ipPort) {
  std::shared_lock lk(mu_);
  auto it = linkID_.find(ipPort);
  if (it == linkID_.end()) return {};
  return it->second;
}

std::vector<uint32_t> SocketStatsMap::QueuedForTest(uint64_t socket) {
  std::unique_lock lk(mu_);
  std::vector<uint32_t> out;
  auto it = data_.find(socket);
  if (it == data_.end()) return out;
  RequestQueue q = it->second.requestQueue;
  for (; !q.empty(); q.pop_front()) out.push_back(q.front().RID);
  return out;
}

}  // namespace nk::nodekeep::l7stats
