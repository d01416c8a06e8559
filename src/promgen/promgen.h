#pragma once
// The service-graph generator of the Istio mode. Every period it asks the mesh's Prometheus server
// for the request rate and the TCP byte rate between pairs of services, and turns the answers into
// service nodes (container events), links and link statistics on three queues. A new handler
// reports every node and link again; the mode tasks make one per resynchronisation cycle.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "promgen/answer.h"
#include "promgen/graph.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::promgen {

using NodesChan = util::ChanPtr<std::vector<std::shared_ptr<common::ContainerEventsInfo>>>;
using LinksChan = util::ChanPtr<std::vector<std::shared_ptr<common::LinksInfo>>>;
using LinkStatsChan = util::ChanPtr<std::vector<std::shared_ptr<common::LinkStatsInfo>>>;

// What the agent core runs in its generator task. Generate runs until a value arrives on the quit
// queue (no error) or until the first failure (returned).
class istioGenerater {
 public:
  virtual ~istioGenerater() = default;
  virtual util::Error Generate(std::string_view horizon, util::Duration period) = 0;
};

// The bounds of one query: time for connecting, sending and reading the whole answer, and the
// largest answer body read.
struct QueryLimits {
  util::Duration timeout = std::chrono::seconds(10);
  size_t maxAnswer = 4 << 20;
};

// The queries, with %s standing for the time horizon.
inline constexpr std::string_view kRequestRateQuery =
    "sum(rate(istio_request_count[%s])) by (source_service, destination_service, source_version, "
    "destination_version)";
inline constexpr std::string_view kByteRateQuery =
    "sum(rate(istio_tcp_bytes_received[%s])) by (source_service, destination_service, "
    "source_version, destination_version)";

class promHandler final : public istioGenerater {
 public:
  // addr: the Prometheus server's base address ("http://host:port", maybe with a path prefix).
  // quitCh must be a rendezvous queue. The clock drives the period and stamps the records.
  promHandler(std::string addr, std::string clustername, NodesChan nodesCh, LinksChan linksCh,
              LinkStatsChan linkStatsCh, util::ChanPtr<bool> quitCh, util::Clock& clock,
              QueryLimits limits = {});

  // Waits one period, then every period builds the graph over the horizon (empty: "10m") and
  // sends what is new; period 0 means 20 s. Ends on a quit value (taken only between periods), an
  // invalid horizon or the first failed query, after an error line.
  util::Error Generate(std::string_view horizon, util::Duration period) override;

  // Says so and puts true on the quit queue; waits until Generate takes it.
  void DeletePromHandler();

  // One period's graph over horizon h: the request-rate edges, then the byte-rate edges.
  util::Result<Dynamic> generate(std::string_view h) const;
  // Sends container events for the names not reported yet.
  void computeSorvelNodes(const std::set<std::string>& names);
  // Sends links for the edges not reported yet and one statistics record per edge.
  void computeSorvelLinks(const std::vector<Edge>& edges, util::Duration period);

 private:
  util::Result<Dynamic> extractGraph(std::string_view query, std::string_view label) const;

  const std::string addr_;
  const std::string clustername_;
  const NodesChan nodesCh_;
  const LinksChan linksCh_;
  const LinkStatsChan linkStatsCh_;
  const util::ChanPtr<bool> quitCh_;
  util::Clock& clock_;
  const QueryLimits limits_;
  Static static_;  // what this handler has reported; used by the Generate thread only
};

// Whether h is a Prometheus duration: digits followed by one of y, w, d, h, m, s, ms. The error
// says what is wrong with it.
util::Error ParseHorizon(std::string_view h);

}  // namespace nk::promgen
