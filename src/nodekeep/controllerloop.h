#pragma once
// The controller link's run loop on the agent's settings, host facts and kubelet client.

#include <memory>

#include "nodekeep/agent.h"
#include "nodekeep/seams.h"
#include "parapet/link.h"

namespace nk::nodekeep {

// The controller link's run loop; the certificate side is CertControllerLink's (certlink.h), which
// runs its loop through this one.
class ControllerRunLoop {
 public:
  explicit ControllerRunLoop(parapet::LinkEnv env) : env_(std::move(env)) {}
  void Run(parapet::ParapetClient& client, parapet::StatusChan status);

 private:
  const parapet::LinkEnv env_;
  std::unique_ptr<parapet::ParapetLink> link_;
};

// What the controller link reads of the settings, and its host facts and kubelet questions (asked
// of the agent's one kubelet client, which refills the agent's pod map).
parapet::LinkEnv ControllerLinkEnv(const Agent& agent);

}  // namespace nk::nodekeep
