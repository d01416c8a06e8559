#pragma once
// Scheduler environment variables (Marathon and Mesos) turned into labels, for containers and for
// host processes alike. Values of variables whose label key contains "PASSWORD" are replaced by
// "<REDACTED>" and never logged.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proc/facts.h"

namespace nk::proc {

// Appended to a Marathon application ID (without its leading "/") to name the application's
// layer-4 load-balancer address.
inline constexpr std::string_view kMarathonVipSuffix = ".marathon.l4lb.thisdcos.directory";
// How long a conversion waits for that address lookup.
inline constexpr std::chrono::milliseconds kMarathonLookupWait{50};
// At most this many lookups run at once (one per name); callers of a name already being looked up
// wait on that lookup.
inline constexpr size_t kMaxMarathonLookups = 8;

// Adds a label "ENV:<name>" for every MARATHON_ or MESOS_ entry ("name=value") that the labels do
// not hold yet, then, when MARATHON_APP_ID was set, the service name, application and service
// address labels.
void ConvertEnvToLabels(LabelMap& labels, const std::vector<std::string>& entries,
                        const HostLookup& lookup,
                        std::chrono::milliseconds wait = kMarathonLookupWait);

// Sets "com.sorvelops.servicename", "com.sorvelops.app" and, when the lookup answers within
// `wait`, "com.sorvelops.serviceip".
void fillMarathonLabels(LabelMap& labels, const std::string& app_id, const HostLookup& lookup,
                        std::chrono::milliseconds wait = kMarathonLookupWait);

}  // namespace nk::proc
