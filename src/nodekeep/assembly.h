#pragma once
// The agent as the binary runs it: each subsystem built here, once, and handed the others it works
// with. Run() assembles the agent once its settings are checked and its host tags known, before
// start-up (startup.h) starts the tasks.
//
//   interception  RuleInterception    rule sets, side files, watcher, zombie breaker, and the
//                                      proxied-connection map the proxy reads
//   controller    CertControllerLink  the controller link's run loop, certificates, assignment
//   security      AgentSecurityState  policies, roles, registered services (AgentRolesAndServices)
//   topology      AgentTopology       the kernel link and the topology task, with the
//                                      certificate side as its identities
//   proxy         ProxyControlPlane   client and server stores, callback, listener
//   mesh          AgentMeshStats      L7 statistics reporter, Istio tasks
//   dump          CtrlDump            the control-state dump
//   web login     WebLogin            the HTTP layer's login hook

#include <memory>
#include <string>

#include "nodekeep/agent.h"
#include "nodekeep/certlink.h"
#include "nodekeep/ctrldump.h"
#include "nodekeep/interception.h"
#include "nodekeep/kernel/client.h"
#include "nodekeep/meshstats.h"
#include "nodekeep/proxyplane.h"
#include "nodekeep/securitystate.h"
#include "nodekeep/topology/topology.h"
#include "nodekeep/topology_task.h"
#include "nodekeep/weblogin.h"

namespace nk::nodekeep {

// Where the agent's outside pieces are. The container runtime is always at its socket
// (/var/run/docker.sock).
struct Placement {
  InterceptPlacement intercept;  // the side files
  // The kernel module's generic-netlink family; the binary's is the libnl socket.
  std::shared_ptr<kernel::KernelTransport> kernel;
};

// The binary's placement: the interception files from the settings and the kernel link on the
// libnl socket.
Placement AgentPlacement(const cfg::Config& config);

// The agent's subsystems by their own types.
struct Assembly {
  std::shared_ptr<RuleInterception> interception;
  std::shared_ptr<CertControllerLink> controller;
  std::shared_ptr<AgentSecurityState> security;
  std::shared_ptr<AgentTopology> topology;
  std::shared_ptr<ProxyControlPlane> proxy;
  std::shared_ptr<AgentMeshStats> mesh;
  std::shared_ptr<CtrlDump> dump;
  std::shared_ptr<WebLogin> webLogin;
};

// Builds every subsystem and sets the agent's `subsystems` and `webLogin` to them. Runs once,
// after the settings are checked and before any task starts.
Assembly AssembleAgent(Agent& agent, Placement place);

}  // namespace nk::nodekeep
