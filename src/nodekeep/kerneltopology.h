#pragma once
// The kernel link of the agent: the link registry, the sniffed certificates, the container map and
// the kernel link with its intake. The topology task itself is AgentTopology's (topology_task.h).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "nodekeep/agent.h"
#include "nodekeep/kernel/client.h"
#include "nodekeep/kernel/intake.h"
#include "nodekeep/seams.h"

namespace nk::nodekeep {

// The agent's link registry, sniffed certificates, container map (once InitializeContainerMap
// gave it) and kernel link. The topology task itself is the subclass's (AgentTopology).
class KernelLinkTopology : public Topology {
 public:
  // The kernel link on `transport` (the binary's: the libnl socket).
  KernelLinkTopology(const Agent& agent, std::shared_ptr<kernel::KernelTransport> transport);
  std::shared_ptr<parapet::LinkManager> Links() override { return links_; }
  std::shared_ptr<parapet::ContainerManager> Containers() override { return containers_; }
  std::shared_ptr<parapet::CertManager> SniffedCerts() override { return certs_; }
  void InitializeContainerMap(std::shared_ptr<containers::NamespaceContainerMap> map,
                              util::ChanPtr<bool> ipAdded, util::ChanPtr<bool> ipRemoved) override;
  void doQvnet() override;
  void qvnetMonitor() override;
  void kernelLinkRemoval(util::ChanPtr<LinkBatch> gcBatches, util::ChanPtr<uint64_t> linkRemoval,
                         std::shared_ptr<util::Ticker> tick) override;
  std::string KernelState() override;

 protected:
  // The container services of the kernel intake, on the agent's container map when it has one.
  virtual std::unique_ptr<kernel::ContainerServices> intakeContainerServices();

 private:
  // The kernel link with its intake, made on first use (once the controller client exists).
  kernel::KernelLink& kernelLink();

  const Agent& agent_;
  const std::shared_ptr<kernel::KernelTransport> transport_;
  std::once_flag kernelOnce_;
  std::unique_ptr<kernel::ContainerServices> kernelContainers_;
  std::unique_ptr<kernel::LinkStats> kernelStats_;
  std::unique_ptr<kernel::Intake> intake_;
  std::unique_ptr<kernel::KernelLink> kernel_;
  std::atomic<kernel::KernelLink*> published_{nullptr};  // kernel_ once made, for other tasks
  std::shared_ptr<parapet::LinkManager> links_;
  std::shared_ptr<parapet::ContainerManager> containers_;
  std::shared_ptr<parapet::CertManager> certs_;
};

}  // namespace nk::nodekeep
