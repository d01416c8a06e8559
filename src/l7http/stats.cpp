#include "l7http/stats.h"

namespace nk::l7http {

namespace {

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

void L7HttpStatsMap::Record(const L7HttpStatsKey& key, const RequestCounts& c) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = Data.try_emplace(key);
  L7StatsSummary& s = it->second;
  if (fresh) {
    s.UserEmail = key.Email;
    s.DeviceID = key.DeviceID;
    s.QueryInfo = key.QueryInfo;
  }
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
  std::lock_guard lock(mu_);
  std::vector<common::LinkStatsInfo> out(Data.size());
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - EpochStart);
  if (elapsed.count() == 0) return out;
  double secs = static_cast<double>(elapsed.count() / 1000000000) +
                static_cast<double>(elapsed.count() % 1000000000) / 1e9;
  int64_t end = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  size_t i = 0;
  for (auto& [key, s] : Data) {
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
    ExportData.insert_or_assign(key, s);
  }
  Data.clear();
  return out;
}

void L7HttpStatsMap::NewEpoch(TimePoint now) {
  std::lock_guard lock(mu_);
  EpochStart = now;
}

void L7HttpStatsMap::ClearExportCache() {
  std::lock_guard lock(mu_);
  ExportData.clear();
}

std::map<L7HttpStatsKey, L7StatsSummary> L7HttpStatsMap::DataForTest() {
  std::lock_guard lock(mu_);
  return Data;
}

size_t L7HttpStatsMap::ExportDataSizeForTest() {
  std::lock_guard lock(mu_);
  return ExportData.size();
}

}  // namespace nk::l7http
