#pragma once
// The kernel intake: what the receive thread does with each record. New links are filed and either
// queued for resolution to their container or folded into the superlink of their process's
// application root; activity reports keep links alive, follow them to the link the controller
// knows, feed the statistics and teach links their local address and protocol; captured
// certificate bytes are gathered per socket, parsed and kept as the link's TLS details.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/records.h"
#include "nodekeep/kernel/client.h"
#include "nodekeep/links/certmap.h"
#include "nodekeep/links/linkmap.h"
#include "nodekeep/links/superlinks.h"
#include "parapet/client.h"
#include "proc/procs.h"
#include "safe/container.h"
#include "util/chan.h"

namespace nk::nodekeep::kernel {

using proc::NamespaceTuple;

// What the intake needs of the container map, service assignment, link resolution, the security
// state and the proxy control plane.
class ContainerServices {
 public:
  virtual ~ContainerServices() = default;
  // The process container of the process; an error when it has none.
  virtual util::Result<safe::ContainerPtr> ProcessContainer(int32_t pid) = 0;
  // The namespace tuple recorded for the container; none when none is.
  virtual std::optional<NamespaceTuple> NSTuple(const std::string& id) = 0;
  virtual util::Result<NamespaceTuple> TgidNamespaces(int32_t pid) = 0;
  virtual util::Result<safe::ContainerPtr> NewProcessContainer(int32_t pid,
                                                               const NamespaceTuple& tuple) = 0;
  virtual void AssignServiceAndRoles(const safe::ContainerPtr& c) = 0;
  virtual safe::ContainerPtr ContainerByID(const std::string& id) = 0;
  virtual void AssociateIPtoContainer(const std::string& ip, const safe::ContainerPtr& c) = 0;
  virtual safe::ContainerPtr AddImplicitPortMap(const std::string& ip, uint32_t port,
                                                const std::string& id) = 0;
  virtual void CheckRegisteredService(const safe::ContainerPtr& c, const std::string& ip,
                                      uint32_t port) = 0;
  virtual void updateProxyServer(const safe::ContainerPtr& c) = 0;
};

// Container services without containers: no process has one, none can be made and the rest does
// nothing. The base of the map's services (kernel/services.h).
class NoContainerServices : public ContainerServices {
 public:
  util::Result<safe::ContainerPtr> ProcessContainer(int32_t pid) override;
  std::optional<NamespaceTuple> NSTuple(const std::string&) override { return {}; }
  util::Result<NamespaceTuple> TgidNamespaces(int32_t pid) override;
  util::Result<safe::ContainerPtr> NewProcessContainer(int32_t pid, const NamespaceTuple&) override;
  void AssignServiceAndRoles(const safe::ContainerPtr&) override {}
  safe::ContainerPtr ContainerByID(const std::string&) override { return nullptr; }
  void AssociateIPtoContainer(const std::string&, const safe::ContainerPtr&) override {}
  safe::ContainerPtr AddImplicitPortMap(const std::string&, uint32_t, const std::string&) override {
    return nullptr;
  }
  void CheckRegisteredService(const safe::ContainerPtr&, const std::string&, uint32_t) override {}
  void updateProxyServer(const safe::ContainerPtr&) override {}
};

// The L7 statistics: each activity report as a request or a response. The record and its payload
// are valid only during the call.
class LinkStats {
 public:
  virtual ~LinkStats() = default;
  virtual void AddRequest(const common::KernelLinkDetails& d) = 0;
  virtual void AddResponse(const common::KernelLinkDetails& d) = 0;
};

inline constexpr const char* kDockerProxyError = "Link is for a docker userland proxy";

class Intake final : public Handlers {
 public:
  using SuperFn = std::function<proc::Procs::SuperResult(int32_t tgid, int32_t ppid)>;
  struct Env {
    links::LinkMap* links = nullptr;
    links::LinkIDMap* superlinks = nullptr;
    links::LinkCertMap* certs = nullptr;
    parapet::ParapetClient* client = nullptr;  // the outbound queues
    ContainerServices* containers = nullptr;
    LinkStats* stats = nullptr;
    SuperFn super;
    NamespaceTuple initTuple;
    std::string hostname;
    bool disableDocker = false;
    bool hostOnly = true;
    util::ChanPtr<bool> resolveTrigger;  // capacity 1; waited on when full
    util::ChanPtr<uint64_t> dropIDs;     // offered without waiting
  };
  explicit Intake(Env env) : env_(std::move(env)) {}

  void GoAddTopoLink(const topo_link& rec) override;
  int GoAddLinkDetails(const link_details& rec) override;
  void GoAddCertificate(const CertificateView& rec) override;
  void FinishGoAddCertificate(uint64_t socketID, uint64_t linkID, uint32_t word,
                              std::string_view payload);

  struct Superlink {
    uint64_t id = 0;
    int32_t root = 0;
    NamespaceTuple tuple;
    util::Error err;
    bool dockerProxy = false;
  };
  Superlink superlink(uint64_t link, const std::string& ip, uint32_t port, uint32_t type,
                      const NamespaceTuple& tuple, int32_t tgid, int32_t ppid);

 private:
  void trigger();
  void drop(uint64_t id);
  // Files the report's socket under `id`; `key` is its address key when already made from `rec`.
  void recordSocket(uint64_t id, const parapet::LinkPtr& rec,
                    const std::optional<links::AddrKey>& key);
  // The proxy-derived link the report belongs to, or `id` itself; none when the report ends.
  // `key` receives the socket's address key where it was made from `rec` (a CONNECT link's).
  std::optional<uint64_t> derived(uint64_t id, const parapet::LinkPtr& rec, const link_details& r,
                                  std::string_view srcIP, std::optional<links::AddrKey>& key);

  Env env_;
  common::KernelLinkDetails details_;  // overwritten by every report
};

// The TLS version text of a certificate record's word: "SSL 3.0", "TLS 1.0" .. "TLS 1.2"; empty
// (after a warning) for any other version.
std::string VersionText(uint32_t word);

}  // namespace nk::nodekeep::kernel
