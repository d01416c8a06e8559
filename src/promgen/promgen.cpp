#include "promgen/promgen.h"

#include <chrono>
#include <ctime>
#include <map>
#include <utility>

#include "common/gotime.h"
#include "httpclient/httpclient.h"
#include "log/log.h"
#include "util/gofmt.h"
#include "util/localtime.h"
#include "util/select.h"

namespace nk::promgen {
namespace {

constexpr std::string_view kDefaultHorizon = "10m";
constexpr util::Duration kDefaultPeriod = std::chrono::seconds(20);

// The instant t in the host's zone, as records carry it; whole seconds when `seconds`.
common::Time RecordTime(util::Clock::Time t, bool seconds = false) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const auto sec = static_cast<std::time_t>(ns / 1000000000);
  const std::tm tm = util::LocalTime(sec);
  return common::Time::UnixIn(sec, seconds ? 0 : static_cast<int32_t>(ns % 1000000000),
                              static_cast<int32_t>(tm.tm_gmtoff));
}

int64_t UnixNanos(util::Clock::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A service label up to its first ".": "reviews.default.svc.cluster.local" is "reviews".
std::string_view ServiceOf(std::string_view label) { return label.substr(0, label.find('.')); }

// The sample's service labels as the debug line shows them, each value quoted.
std::string LabelSet(const Sample& s) {
  std::string out = "{";
  auto add = [&out](std::string_view name, const std::string& v) {
    if (v.empty()) return;
    if (out.size() > 1) out += ", ";
    out += util::gofmt("%s=%q", name, v);
  };
  add("destination_service", s.destination_service);
  add("destination_version", s.destination_version);
  add("source_service", s.source_service);
  add("source_version", s.source_version);
  return out + "}";
}

// An edge label read as a number; 0 when missing or not a number.
double Rate(const Attributes& labels, std::string_view name) {
  auto it = labels.find(std::string(name));
  return it == labels.end() ? 0 : ParseSampleValue(it->second);
}

}  // namespace

util::Error ParseHorizon(std::string_view h) {
  size_t digits = 0;
  while (digits < h.size() && h[digits] >= '0' && h[digits] <= '9') digits++;
  const std::string_view unit = h.substr(digits);
  const bool ok = digits > 0 && (unit == "y" || unit == "w" || unit == "d" || unit == "h" ||
                                 unit == "m" || unit == "s" || unit == "ms");
  if (ok) return {};
  return util::Error(util::gofmt("not a valid duration string: %q", h));
}

promHandler::promHandler(std::string addr, std::string clustername, NodesChan nodesCh,
                         LinksChan linksCh, LinkStatsChan linkStatsCh, util::ChanPtr<bool> quitCh,
                         util::Clock& clock, QueryLimits limits)
    : addr_(std::move(addr)),
      clustername_(std::move(clustername)),
      nodesCh_(std::move(nodesCh)),
      linksCh_(std::move(linksCh)),
      linkStatsCh_(std::move(linkStatsCh)),
      quitCh_(std::move(quitCh)),
      clock_(clock),
      limits_(limits) {}

util::Error promHandler::Generate(std::string_view horizon, util::Duration period) {
  log::Info("Generating nodes/links forever...");
  const std::string h(horizon.empty() ? kDefaultHorizon : horizon);
  if (auto err = ParseHorizon(h)) {
    log::Error("%s : Write error", util::gofmt("could not parse time_horizon: %v", err.What()));
    return err;
  }
  // A negative period would stop the ticker from ever being made; it is taken as 0.
  if (period <= util::Duration::zero()) period = kDefaultPeriod;
  log::Info("Intializing ticker to: %s", util::DurationString(period));
  auto ticker = clock_.NewTicker(period);
  for (;;) {
    bool quit = false;
    util::Clock::Time tick{};
    util::Select(util::Recv(quitCh_, [&] { quit = true; }),
                 util::Recv(ticker->C, [&](util::Clock::Time t) { tick = t; }));
    if (quit) {
      log::Info("Quit received...returning");
      return {};
    }
    auto when = RecordTime(tick, true).RFC3339Nano();
    log::Info("Generating nodeinfo at: %s", when.value);
    auto graph = generate(h);
    if (graph.err) {
      log::Error("%s : Write error", graph.err.What());
      return graph.err;
    }
    computeSorvelNodes(graph.value.Nodes);
    computeSorvelLinks(graph.value.Edges, period);
    MergeIntoStatic(static_, graph.value);
  }
}

void promHandler::DeletePromHandler() {
  log::Info("Deleting prom handler");
  quitCh_->send(true);
}

util::Result<Dynamic> promHandler::generate(std::string_view h) const {
  if (auto u = httpclient::ParseURL(addr_); u.err) return {{}, u.err};
  auto requests = extractGraph(util::gofmt(kRequestRateQuery, h), kReqsPerSec);
  if (requests.err) return requests;
  auto bytes = extractGraph(util::gofmt(kByteRateQuery, h), kBytesPerSec);
  if (bytes.err) return bytes;
  return {merge(std::move(requests.value), bytes.value), {}};
}

util::Result<Dynamic> promHandler::extractGraph(std::string_view query,
                                                std::string_view label) const {
  std::string_view base = addr_;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url =
      std::string(base) + "/api/v1/query?query=" + httpclient::EscapeURLComponent(query);
  httpclient::Client client({}, limits_.timeout, limits_.maxAnswer);
  auto answer = client.Get(url);
  if (answer.err) return {{}, answer.err};
  auto samples = DecodeQueryAnswer(answer.value.StatusCode, answer.value.Body);
  if (samples.err) return {{}, samples.err};
  Dynamic g;
  for (const Sample& s : samples.value) {
    log::Debug("XXXXXXX: Prom metric: %s", LabelSet(s));
    std::string_view src = ServiceOf(s.source_service);
    if (src == "ingress") src = "istio-ingress";
    std::string dst =
        getServiceFQDN(ServiceOf(s.destination_service), s.destination_version, clustername_);
    g.AddEdge(getServiceFQDN(src, s.source_version, clustername_), std::move(dst),
              {{std::string(label), util::gofmt("%f", s.value)}});
  }
  return {std::move(g), {}};
}

void promHandler::computeSorvelNodes(const std::set<std::string>& names) {
  std::vector<std::shared_ptr<common::ContainerEventsInfo>> events;
  const common::Time now = RecordTime(clock_.Now());
  for (const std::string& n : names) {
    if (static_.Nodes.contains(n)) continue;
    auto ev = std::make_shared<common::ContainerEventsInfo>();
    ev->ContainerID = getSmallUID(n);
    ev->ContainerName = n;
    ev->Action = "START";
    ev->Labels.emplace(std::map<std::string, std::string>{
        {"com.sorvelops.nodetype", "IstioServiceContainer"}, {"com.sorvelops.servicename", n}});
    ev->Timestamp = now;
    events.push_back(std::move(ev));
  }
  if (events.empty()) return;
  log::Info("Sending nodes: %d", events.size());
  for (const auto& ev : events) log::Info("%v", *ev);
  nodesCh_->send(std::move(events));
}

void promHandler::computeSorvelLinks(const std::vector<Edge>& edges, util::Duration period) {
  std::vector<std::shared_ptr<common::LinksInfo>> links;
  std::vector<std::shared_ptr<common::LinkStatsInfo>> stats;
  const int64_t now = UnixNanos(clock_.Now());
  for (const Edge& e : edges) {
    std::string id = LinkID(e.Source, e.Target);
    if (!LinkExists(static_, e.Source, e.Target)) {
      auto l = std::make_shared<common::LinksInfo>();
      l->LinkID = id;
      l->SrcID = getSmallUID(e.Source);
      l->SrcName = e.Source;
      l->DestID = getSmallUID(e.Target);
      l->DestName = e.Target;
      l->Hostname = "IstioHost";
      links.push_back(std::move(l));
    }
    auto s = std::make_shared<common::LinkStatsInfo>();
    s->LinkID = std::move(id);
    s->QueryType = "CUMUL";
    s->QueryResource = "CUMUL";
    s->Tput = Rate(e.Labels, kReqsPerSec);
    s->RxRate = Rate(e.Labels, kBytesPerSec);
    s->DeltaTime = period;
    s->StatsEndTime = now;
    stats.push_back(std::move(s));
  }
  if (!links.empty()) {
    log::Info("Sending links: %d", links.size());
    for (const auto& l : links) log::Info("%v", *l);
    linksCh_->send(std::move(links));
  }
  if (!stats.empty()) {
    log::Info("Sending stats: %d", stats.size());
    linkStatsCh_->send(std::move(stats));
  }
}

}  // namespace nk::promgen
