#include "nodekeep/l7stats/istio.h"

#include <exception>

#include "log/log.h"
#include "util/tasks.h"

namespace nk::nodekeep::l7stats {

void istioData(const IstioDataEnv& env, util::ChanPtr<NodeBatch> nodes,
               util::ChanPtr<EdgeBatch> links, util::ChanPtr<StatsBatch> linkStats,
               util::ChanPtr<bool> reset) {
  log::Info("istio: starting");
  util::SetTaskState("waiting for the cluster name");
  std::string cluster = env.clusterName();
  while (cluster.empty()) {
    env.clock->Sleep(kClusterNamePoll);
    cluster = env.clusterName();
  }
  log::Info("istio: found clustername %s", cluster);
  for (bool first = true;; first = false) {
    log::Info("istio: create a new promgen");
    GeneratorArgs args{env.address, cluster, nodes, links, linkStats, util::MakeChan<bool>()};
    auto quit = args.quit;
    std::shared_ptr<istioGenerater> gen = env.makeGenerator(args);
    auto done = util::MakeChan<bool>(1);
    log::Info("istio: launch generate and stats");
    env.start("istioGenerate", [gen, done] { istioGenerate(gen, done); });
    if (first && env.startStats) env.startStats(linkStats);
    util::SetTaskState("waiting for a reset");
    // A closed reset queue (only tests close it) ends the task after this cycle.
    const bool more = reset->recv().ok;
    log::Info("istio: received reset command from main");
    log::Info("Deleting prom handler");
    util::SetTaskState("handing the generator its quit");
    quit->send(true);
    log::Info("istio: wait for generate to finish");
    util::SetTaskState("waiting for the generator to finish");
    done->recv();
    if (!more) return;
  }
}

void istioGenerate(const std::shared_ptr<istioGenerater>& g, const util::ChanPtr<bool>& done) {
  log::Info("istio: starting istioGenerate");
  for (;;) {
    util::SetTaskState("generating the service graph");
    util::Error err;
    try {
      err = g->Generate(kGenerateHorizon, kGeneratePeriod);
    } catch (const std::exception& e) {
      err = util::Error(e.what());
    }
    if (!err) break;
    (void)log::Error("promHandler: %s", err);
  }
  log::Info("istio: exiting istioGenerate due to quit signal");
  done->send(true);
}

}  // namespace nk::nodekeep::l7stats
