#pragma once
// The controller's container metadata and CA facts: which container serves which registered
// service (and the index both ways), the cluster name, the CA bundle and its non-root part.
// Binding a container to a service makes a fresh server key and certificate request for it.
//
// These facts belong with the container map; until it lands they are kept here under a lock of
// their own, and the container map is reached through ContainerDirectory. Keys are generated
// with no lock held.

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/records.h"
#include "log/log.h"
#include "safe/container.h"
#include "util/error.h"

namespace nk::nodekeep {

// What the certificate and assignment code needs of the container map.
class ContainerDirectory {
 public:
  virtual ~ContainerDirectory() = default;
  // The container with this identifier, or nullptr.
  virtual safe::ContainerPtr ContainerByID(const std::string& id) = 0;
  // The addresses the proxy serves the container on.
  virtual std::vector<std::string> IPsForProxy(const safe::ContainerPtr& c) = 0;
  // The identifier of the agent's own container ("" when it runs on the host).
  virtual std::string NodekeepContainerID() = 0;
  // True when the container shares the host's network namespace.
  virtual bool NetEqualsHost(const safe::ContainerPtr& c) = 0;
  // Merges labels into the container's record; true when that changed it.
  virtual util::Result<bool> AddLabels(const safe::ContainerPtr& c, const safe::Labels& labels) = 0;
  virtual bool DockerConnected() = 0;
  // The container's host port bindings, "ip:port".
  virtual std::vector<std::string> HostPortBindings(const safe::ContainerPtr& c) = 0;
};

using ContainerMDPtr = std::shared_ptr<common::ContainerMDInfo>;

class ContainerMDs {
 public:
  explicit ContainerMDs(ContainerDirectory& dir) : dir_(dir) {}

  // Position by position, one newly bound container with its fresh server request and key (empty
  // when making them failed).
  struct Bound {
    std::vector<std::string> containerIDs, serviceIDs, serviceNames, csrs, keys;
  };
  // Binds each entry with a service ID or name and unbinds each without both. Nothing happens
  // before the cluster name is known. An entry without service ID gets one built from its name,
  // version and the cluster name (the stored entry is the caller's, so the caller sees it too).
  Bound AddContainerMDs(const std::vector<ContainerMDPtr>* entries);
  // Forgets the container's metadata entry; the service index stays.
  void DelContainerMDs(const std::string& id);
  std::vector<std::string> ContainerIDsByServiceID(const std::string& serviceID) const;
  std::pair<std::string, bool> ServiceIDByContainerID(const std::string& id) const;
  // The metadata entry that bound the container, or nullptr.
  ContainerMDPtr ContainerMD(const std::string& id) const;

  void SetClusterName(const std::string& name);
  std::string ClusterName() const;
  // Stores the CA bundle and its part that is not a self-issued root.
  void SetCACertPEM(const std::string& pem);
  std::string CACertPEM() const;
  std::string CACertNonRootPEM() const;

  // The service index for the control-state dump.
  void DumpContainersByServiceID(log::Logger& logger, const std::string& prefix) const;

  // Empties everything, as a new container map.
  void Initialize();

 private:
  // Binds one entry; `cluster` is the cluster name it was checked under.
  void Bind(const ContainerMDPtr& md, const std::string& cluster, Bound& out);

  ContainerDirectory& dir_;
  mutable std::shared_mutex mu_;
  std::string clusterName_;                                              // guarded by mu_
  std::string cacertPEM_;                                                // guarded by mu_
  std::string cacertNonRootPEM_;                                         // guarded by mu_
  std::unordered_map<std::string, ContainerMDPtr> containerMDs_;         // guarded by mu_
  std::map<std::string, std::set<std::string>> containersByServiceID_;   // guarded by mu_
  std::unordered_map<std::string, std::string> serviceIDByContainerID_;  // guarded by mu_
};

// The PEM blocks of a CA bundle whose certificate's subject differs from its issuer, each with
// the text in front of it, ending with a newline.
std::string extractNonRootPEM(std::string_view pem);

// The fully qualified service name used as a service ID: "[qualifier:]name.<cluster>.qvn".
std::string GetServiceFQDN(const std::string& name, const std::string& qualifier,
                           const std::string& clusterName);

}  // namespace nk::nodekeep
