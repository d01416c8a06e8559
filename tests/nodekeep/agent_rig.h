#pragma once
// The whole agent in this process, started as the agent starts itself, with its outside seams
// replaced: the fake kernel for the kernel module, a given controller address and CA (the
// installation directory's cacert.crt), a given Docker engine's socket bound over the runtime's
// socket path in a mount namespace of the agent's threads, and the proxy stand-in with an
// observer. For the end-to-end test and the footprint benchmark.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cfg/config.h"
#include "nodekeep/agent.h"
#include "nodekeep/assembly.h"
#include "nodekeep/certlink.h"
#include "nodekeep/host_facts.h"
#include "nodekeep/startup.h"
#include "nodekeep/topology_task.h"
#include "testing/agent/standins.h"
#include "testing/fake_kernel/fake_kernel.h"
#include "testing/netns/mountns.h"
#include "util/tasks.h"

namespace nk::nodekeep::testing {

struct AgentRigOptions {
  std::string controller;  // "127.0.0.1:port"
  std::string caFile;      // the controller's CA, copied to the installation directory
  std::string dir;         // an empty directory of the rig's own
  // The engine's socket, where the agent's threads find it at /var/run/docker.sock (a link to
  // /run): they run in a mount namespace of their own where /run holds only that socket.
  std::string dockerSocket;
  bool disableDocker = false;
  StandInProxy::Observer proxyObserver;
  // The control-state dump; the agent's own when not given.
  std::function<std::shared_ptr<ControlDump>(const Agent&, const Assembly&)> dump;
};

struct AgentRig {
  Agent* agent = nullptr;
  std::shared_ptr<nk::testing::FakeKernel> kernel;
  std::string error;  // why the agent could not start
};

// Objects of endless tasks: kept reachable and never destroyed.
template <class T, class... A>
T& KeepForever(A&&... args) {
  static auto& kept = *new std::vector<std::shared_ptr<T>>;
  static std::mutex mu;
  std::lock_guard lk(mu);
  kept.push_back(std::make_shared<T>(std::forward<A>(args)...));
  return *kept.back();
}

inline AgentRig StartAgent(const AgentRigOptions& o) {
  namespace fs = std::filesystem;
  AgentRig rig;
  const std::string inst = o.dir + "/inst";
  fs::create_directories(inst);
  fs::copy_file(o.caFile, inst + "/cacert.crt");
  cfg::Config c;
  c.ParapetAddress = o.controller;
  c.ListenPortHealth = 0;
  c.PublicIPSource = "none";
  c.UseKernel = true;
  c.DisableDocker = o.disableDocker;
  Agent& a = KeepForever<Agent>(c, inst, Subsystems{}, util::Clock::Real());
  rig.agent = &a;
  if (auto err = a.procs->Start()) return rig.error = "process facts: " + err.What(), rig;
  if (cfg::ValidateConfig(a.config, a.parapetInfo, cfg::SystemResolve))
    return rig.error = "settings", rig;
  a.hostname = "rig-node";
  // The host's namespaces are this process's: in a sandbox the first process may be out of reach.
  // They are read where the first process's namespace folder is this process's.
  util::Error facts;
  const auto bound =
      testnet::WithBinds({{"/proc/" + std::to_string(::getpid()) + "/ns", "/proc/1/ns"}},
                         [&] { facts = TopoInit(a.hostFacts); });
  if (bound) return rig.error = "host facts: " + bound.What(), rig;
  if (facts) return rig.error = "host facts", rig;

  rig.kernel = std::shared_ptr<nk::testing::FakeKernel>(&KeepForever<nk::testing::FakeKernel>(),
                                                        [](nk::testing::FakeKernel*) {});
  const Assembly parts = AssembleAgent(a, Placement{{}, rig.kernel});
  // No firewall and no proxy listener in the rig.
  a.subsystems.interception = std::make_shared<StandInInterception>();
  a.subsystems.proxy = std::make_shared<StandInProxy>(o.proxyObserver);
  if (o.dump) a.subsystems.dump = o.dump(a, parts);
  // The agent's task starts every other, so all of them share its mount namespace.
  auto start = [&a] {
    util::StartTask("agent", [&a] {
      if (auto err = StartAndSupervise(a)) log::Error("start-up failed: %s", err.What());
    });
  };
  if (o.dockerSocket.empty()) {
    start();
  } else if (auto err = testnet::WithBinds({{o.dockerSocket, "/run/docker.sock"}}, start)) {
    rig.error = "the engine's socket: " + err.What();
  }
  return rig;
}

}  // namespace nk::nodekeep::testing
