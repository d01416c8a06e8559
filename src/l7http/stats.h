#pragma once

// The HTTP request statistics: counts per user, device, service, method and path, turned into one
// rate record per key and period for the controller.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/records.h"
#include "util/sampler/sampler.h"

namespace nk::l7http {

struct QueryInfo {
  std::string RequestService;
  std::string RequestServiceID;
  std::string QueryType;      // the method
  std::string QueryResource;  // the escaped path
  friend auto operator<=>(const QueryInfo&, const QueryInfo&) = default;
};

struct L7HttpStatsKey {
  std::string DeviceID;
  std::string Email;
  l7http::QueryInfo QueryInfo;
  friend auto operator<=>(const L7HttpStatsKey&, const L7HttpStatsKey&) = default;
};

struct L7StatsSummary {
  uint64_t Requests = 0;
  uint64_t Responses = 0;
  uint64_t ResponseBytes = 0;
  uint64_t Connections = 0;
  uint64_t Errors = 0;
  uint64_t AuthRequests = 0;
  uint64_t UnauthRequests = 0;
  std::string UserEmail;
  std::string DeviceID;
  l7http::QueryInfo QueryInfo;
  util::AlgoRSampler Sampler{300};  // response times in nanoseconds; slots allocated as they fill

  // Decimal FNV-1a (64 bit) of UserEmail, DeviceID, QueryType, QueryResource, RequestServiceID.
  std::string GenerateLinkID() const;
};

// The counters one request adds.
struct RequestCounts {
  int64_t errors = 0;
  int64_t authorised = 0;
  int64_t unauthorised = 0;
  int64_t responses = 0;
  int64_t response_bytes = 0;
  int64_t response_ns = -1;  // the relay's time, offered to the sampler; -1: none
};

class L7HttpStatsMap {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Bounds of one period's table, which clients fill with paths of their choosing: at most this
  // many keys, holding at most this many bytes of text between them. Requests of a key that
  // would pass either bound are not counted (one warning a minute says how many).
  static constexpr size_t kMaxEntries = 10000;
  static constexpr size_t kMaxKeyBytes = 4 << 20;
  // A path counts under its first this many bytes.
  static constexpr size_t kMaxResourceBytes = 1024;
  explicit L7HttpStatsMap(TimePoint now) : EpochStart(now) {}

  // Adds one request under the key (its path cut to kMaxResourceBytes).
  void Record(const L7HttpStatsKey& key, const RequestCounts& c);
  // One record per key of the current period, moving the entries to the export cache.
  std::vector<common::LinkStatsInfo> ExportLinkStatsInfo(TimePoint now);
  void NewEpoch(TimePoint now);
  void ClearExportCache();

  // Copies for tests and dumps.
  std::map<L7HttpStatsKey, L7StatsSummary> DataForTest();
  size_t ExportDataSizeForTest();
  // Requests not counted because the period's table was full, since the map was made.
  uint64_t DroppedForTest();

 private:
  std::mutex mu_;
  std::map<L7HttpStatsKey, L7StatsSummary> Data;          // guarded by mu_
  std::map<L7HttpStatsKey, L7StatsSummary> ExportData;    // guarded by mu_
  TimePoint EpochStart;                                   // guarded by mu_
  size_t keyBytes_ = 0;                                   // text of Data's keys; guarded by mu_
  uint64_t dropped_ = 0;                                  // guarded by mu_
  uint64_t droppedUnreported_ = 0;                        // guarded by mu_
  std::chrono::steady_clock::time_point lastDropLine_{};  // guarded by mu_
};

}  // namespace nk::l7http
