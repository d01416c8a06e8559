#pragma once
// The topology task of the agent (nodekeep/topology) on the agent's shared objects. The kernel link
// tasks are still those of StandInTopology.

#include <memory>

#include "nodekeep/agent.h"
#include "nodekeep/standins.h"

namespace nk::nodekeep {

class AgentTopology : public StandInTopology {
 public:
  explicit AgentTopology(const Agent& agent) : StandInTopology(agent), agent_(agent) {}
  void topology(TopologyArgs args) override;

 private:
  const Agent& agent_;
};

}  // namespace nk::nodekeep
