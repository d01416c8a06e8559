#include "nodekeep/topology_task.h"

#include "nodekeep/topology/topology.h"

namespace nk::nodekeep {

void AgentTopology::topology(TopologyArgs args) {
  const Agent& a = agent_;
  topology::Env env;
  env.links = a.linkMap;
  env.superlinks = a.linkIDMap;
  env.certs = a.linkCertMap;
  env.containers = a.containers;
  env.procs = a.procs.get();
  env.client = a.parapetClient;
  env.clock = &a.clock;
  env.initTuple = a.hostFacts.initTuple;
  env.hostname = a.hostname;
  env.disableDocker = args.disableDocker;
  env.kernel = a.config.UseKernel;
  env.hostOnly = a.config.HostOnlyMode;
  env.accessTier = a.config.AccessTier;
  env.hostIPList = [h = a.host] { return h->HostIPList(); };
  topology::Topology::New(std::move(env))
      ->topology(
          {args.resync, args.gcBatches, a.resolveTrigger, args.istioContainers, args.istioLinks});
}

}  // namespace nk::nodekeep
