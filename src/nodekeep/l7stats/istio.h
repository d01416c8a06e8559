#pragma once
// The Istio mode's service-graph tasks: istioData waits for the cluster name, then keeps one
// generator running against the mesh's metrics server and replaces it with a fresh one (empty
// graph state, so every service and edge is reported again) at each reset, which the supervision
// loop gives after every resynchronisation with the controller. istioGenerate runs one
// generator's Generate until it takes the quit signal, starting it again after each failure.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/records.h"
#include "nodekeep/l7stats/reporter.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/error.h"

namespace nk::nodekeep::l7stats {

using NodeBatch = std::vector<std::shared_ptr<common::ContainerEventsInfo>>;
using EdgeBatch = std::vector<std::shared_ptr<common::LinksInfo>>;

// One service-graph generator. Generate waits a period before each query round, and returns no
// error once it has taken true from its quit queue, an error when a query failed.
class istioGenerater {
 public:
  virtual ~istioGenerater() = default;
  virtual util::Error Generate(const std::string& horizon, util::Duration period) = 0;
};

// What one generator cycle gets: its queues (shared by every cycle) and its own quit queue, a
// rendezvous: a send waits until the generator takes it.
struct GeneratorArgs {
  std::string address;  // istio_address
  std::string clusterName;
  util::ChanPtr<NodeBatch> nodes;
  util::ChanPtr<EdgeBatch> links;
  util::ChanPtr<StatsBatch> linkStats;
  util::ChanPtr<bool> quit;
};
using GeneratorFactory = std::function<std::shared_ptr<istioGenerater>(const GeneratorArgs&)>;

inline constexpr util::Duration kClusterNamePoll = std::chrono::seconds(5);
inline const std::string kGenerateHorizon = "10m";
inline constexpr util::Duration kGeneratePeriod = std::chrono::seconds(20);

struct IstioDataEnv {
  util::Clock* clock = &util::Clock::Real();
  std::string address;
  std::function<std::string()> clusterName;  // "" until the controller assigned one
  GeneratorFactory makeGenerator;
  // Starts the one forwarding task of the link-statistics queue (istioStats), in the first cycle.
  std::function<void(util::ChanPtr<StatsBatch>)> startStats;
  // Starts a task (util::StartTask in the agent).
  std::function<void(std::string, std::function<void()>)> start;
};

// Task: never returns (unless the reset queue is closed, which ends it after the cycle running).
void istioData(const IstioDataEnv& env, util::ChanPtr<NodeBatch> nodes,
               util::ChanPtr<EdgeBatch> links, util::ChanPtr<StatsBatch> linkStats,
               util::ChanPtr<bool> reset);

// Task: one per generator cycle; sends true on done on its way out.
void istioGenerate(const std::shared_ptr<istioGenerater>& g, const util::ChanPtr<bool>& done);

}  // namespace nk::nodekeep::l7stats
