#include "l7http/stats.h"

#include "log/log.h"
#include "rusage/monitor.h"

namespace nk::l7http {

namespace {

// A cleared export cache at least this large hands its memory back to the system.
constexpr size_t kReleaseAfterEntries = 1000;
constexpr auto kDropLineEvery = std::chrono::minutes(1);

size_t keyBytes(const L7HttpStatsKey& k) {
  return k.DeviceID.size() + k.Email.size() + k.QueryInfo.RequestService.size() +
         k.QueryInfo.RequestServiceID.size() + k.QueryInfo.QueryType.size() +
         k.QueryInfo.QueryResource.size();
}

void fnvAdd(uint64_t& h, const std::string& s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
}

}  // namespace

std::string L7StatsSummary::GenerateLinkID() const {
  uint64_t h = 14695981039346656037ULL;
  fnvAdd(h, UserEmail);
  fnvAdd(h, DeviceID);
  fnvAdd(h, QueryInfo.QueryType);
  fnvAdd(h, QueryInfo.QueryResource);
  fnvAdd(h, QueryInfo.RequestServiceID);
  return std::to_string(h);
}

void L7HttpStatsMap::Record(const L7HttpStatsKey& whole, const RequestCounts& c) {
  // A long path counts under its first bytes, cut where a character starts: a few requests
  // must not take the whole period's key text.
  const L7HttpStatsKey* keyp = &whole;
  L7HttpStatsKey cut;
  if (whole.QueryInfo.QueryResource.size() > kMaxResourceBytes) {
    cut = whole;
    std::string& r = cut.QueryInfo.QueryResource;
    size_t n = kMaxResourceBytes;
    while (n > 0 && (static_cast<unsigned char>(r[n]) & 0xC0) == 0x80) n--;
    r.resize(n);
    keyp = &cut;
  }
  const L7HttpStatsKey& key = *keyp;
  std::lock_guard lock(mu_);
  auto it = Data.find(key);
  if (it == Data.end()) {
    const size_t bytes = keyBytes(key);
    if (Data.size() >= kMaxEntries || keyBytes_ + bytes > kMaxKeyBytes) {
      dropped_++;
      droppedUnreported_++;
      auto now = std::chrono::steady_clock::now();
      if (lastDropLine_ == std::chrono::steady_clock::time_point{} ||
          now - lastDropLine_ >= kDropLineEvery) {
        log::Warn(
            "[L7STATS] statistics table full (%d entries, %d bytes of keys): %d requests of "
            "further method and path keys not counted",
            Data.size(), keyBytes_, droppedUnreported_);
        lastDropLine_ = now;
        droppedUnreported_ = 0;
      }
      return;
    }
    keyBytes_ += bytes;
    it = Data.try_emplace(key).first;
    L7StatsSummary& s = it->second;
    s.UserEmail = key.Email;
    s.DeviceID = key.DeviceID;
    s.QueryInfo = key.QueryInfo;
  }
  L7StatsSummary& s = it->second;
  s.Requests++;
  s.Connections++;
  s.Errors += static_cast<uint64_t>(c.errors);
  s.AuthRequests += static_cast<uint64_t>(c.authorised);
  s.UnauthRequests += static_cast<uint64_t>(c.unauthorised);
  s.Responses += static_cast<uint64_t>(c.responses);
  s.ResponseBytes += static_cast<uint64_t>(c.response_bytes);
  if (c.response_ns >= 0) s.Sampler.AcceptSample(c.response_ns);
}

std::vector<common::LinkStatsInfo> L7HttpStatsMap::ExportLinkStatsInfo(TimePoint now) {
  // The period's entries leave the table under the lock; their records are built outside it, so
  // requests of the next period wait for no export.
  std::map<L7HttpStatsKey, L7StatsSummary> taken;
  std::chrono::nanoseconds elapsed;
  {
    std::lock_guard lock(mu_);
    elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - EpochStart);
    if (elapsed.count() == 0) return std::vector<common::LinkStatsInfo>(Data.size());
    taken.swap(Data);
    keyBytes_ = 0;
  }
  std::vector<common::LinkStatsInfo> out(taken.size());
  double secs = static_cast<double>(elapsed.count() / 1000000000) +
                static_cast<double>(elapsed.count() % 1000000000) / 1e9;
  int64_t end =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  size_t i = 0;
  for (auto& [k, s] : taken) {
    common::LinkStatsInfo& r = out[i++];
    r.LinkID = s.GenerateLinkID();
    r.QueryType = s.QueryInfo.QueryType;
    r.QueryResource = s.QueryInfo.QueryResource;
    r.Tput = static_cast<double>(s.Responses) / secs;
    if (s.Sampler.NumSamplesSaved > 0) {
      r.RTimeMean = s.Sampler.Mean / 1e6;
      r.RTime95 = s.Sampler.ComputePercentile(95) / 1e6;
    }
    r.ErrorRate = static_cast<double>(s.Errors) / secs;
    r.TxRate = 0;
    r.RxRate = static_cast<double>(s.ResponseBytes) / secs;
    r.ConnRate = static_cast<double>(s.Connections) / secs;
    r.DeltaTime = elapsed;
    r.StatsEndTime = end;
    r.DeviceID = s.DeviceID;
    r.UserEmail = s.UserEmail;
    r.AuthRequestRate = static_cast<double>(s.AuthRequests) / secs;
    r.UnauthRequestRate = static_cast<double>(s.UnauthRequests) / secs;
    r.RequestServiceID = s.QueryInfo.RequestServiceID;
  }
  // The entries move to the export cache, replacing those of the same keys; what they replace
  // is freed after the lock.
  {
    std::lock_guard lock(mu_);
    taken.merge(ExportData);
    taken.swap(ExportData);
  }
  return out;
}

void L7HttpStatsMap::NewEpoch(TimePoint now) {
  std::lock_guard lock(mu_);
  EpochStart = now;
}

void L7HttpStatsMap::ClearExportCache() {
  std::map<L7HttpStatsKey, L7StatsSummary> old;
  {
    std::lock_guard lock(mu_);
    old.swap(ExportData);
  }
  const size_t n = old.size();
  old.clear();
  // A period of many paths leaves its pages free but resident otherwise.
  if (n >= kReleaseAfterEntries) rusage::ReleaseFreeMemory();
}

std::map<L7HttpStatsKey, L7StatsSummary> L7HttpStatsMap::DataForTest() {
  std::lock_guard lock(mu_);
  return Data;
}

uint64_t L7HttpStatsMap::DroppedForTest() {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t L7HttpStatsMap::ExportDataSizeForTest() {
  std::lock_guard lock(mu_);
  return ExportData.size();
}

}  // namespace nk::l7http
