#pragma once
// The topology task of the agent (nodekeep/topology) on the agent's shared objects, with the
// agent's role and service assignment and workload certificates as its identities. The kernel link
// tasks are those of KernelLinkTopology.

#include <memory>
#include <mutex>

#include "nodekeep/agent.h"
#include "nodekeep/assign.h"
#include "nodekeep/certlink.h"
#include "nodekeep/kerneltopology.h"
#include "nodekeep/topology/topology.h"

namespace nk::nodekeep {

// Assignment, the role table, the registered services, the certificate map and the proxy's
// certificate records for the topology. What belongs to the proxy control plane (policies'
// protocols, pruned proxy server addresses) does nothing until it is built.
class AgentIdentities : public topology::Identities {
 public:
  AgentIdentities(Agent& a, CertControllerLink& link);
  bool Ready() override { return link_.Requests().Ready(); }
  void AssignRoles(const safe::ContainerPtr& c, bool emit) override {
    assigner_.AssignRoles(c, emit);
  }
  void AssignService(const safe::ContainerPtr& c, bool emit) override {
    assigner_.AssignService(c, emit ? kEmitEnabled : kEmitDisabled);
  }
  void AssignServiceAndRoles(const safe::ContainerPtr& c) override {
    assigner_.AssignServiceAndRoles(c);
  }
  void CreateAndUpdateServiceEndpointContainers() override;
  void AssociateProtoInfo(const parapet::LinkPtr&, const safe::ContainerPtr&) override {}
  void ClientAddressAdded(const safe::ContainerPtr& c, const std::string& ip) override;
  void ServerAddressAdded(const safe::ContainerPtr& c) override;
  // The registered service whose backend is the container at this binding.
  void HostPortBound(const safe::ContainerPtr& c, const std::string& ip, uint32_t port) override;
  void PortBindingsPruned(const safe::ContainerPtr&) override {}
  void ContainerStopped(const safe::ContainerPtr& c) override;
  void ProcessContainerExited(const safe::ContainerPtr& c) override;

 private:
  Agent& a_;
  CertControllerLink& link_;
  Assigner& assigner_;  // the certificate side's
};

// The topology's tables and settings from the agent (its identities aside); in kubelet mode with a
// kubelet client and the pod map it fills.
topology::Env AgentTopologyEnv(Agent& a);

// The agent's topology task; the kernel intake's container services resolve addresses and assign
// services and roles through it, with the controller link's certificate side `certs`.
class AgentTopology : public KernelLinkTopology {
 public:
  // The kernel link on `transport`; the container runtime at its socket.
  AgentTopology(Agent& agent, std::shared_ptr<CertControllerLink> certs,
                std::shared_ptr<kernel::KernelTransport> transport)
      : KernelLinkTopology(agent, std::move(transport)), agent_(agent), certs_(std::move(certs)) {}
  void topology(TopologyArgs args) override;

 protected:
  std::unique_ptr<kernel::ContainerServices> intakeContainerServices() override;

 private:
  // Made on first use, once start-up has built the container map and the controller client.
  topology::Topology& Topo();

  Agent& agent_;
  const std::shared_ptr<CertControllerLink> certs_;
  std::once_flag once_;
  std::shared_ptr<topology::Topology> topo_;
};

}  // namespace nk::nodekeep
