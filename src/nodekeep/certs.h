#pragma once
// Workload certificates: the client identity of every container ("Sorvel Client <ID>", its roles
// as DNS names), the server identity of a container bound to a registered service, and in forward
// mode the agent's own "vpn-client" and "vpn-server". Requests are filed in the request map and
// sent to the controller; signed answers are checked against the pending request's key, filed in
// the certificate map and handed to the proxy.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfg/config.h"
#include "common/constants.h"
#include "common/records.h"
#include "keypair/maps.h"
#include "nodekeep/containers/map.h"
#include "nodekeep/proxyctl.h"
#include "nodekeep/proxyhandoff.h"
#include "safe/container.h"
#include "util/error.h"

namespace nk::nodekeep {

using ContainerMDPtr = std::shared_ptr<common::ContainerMDInfo>;

// What the certificate and assignment code needs of the container directory.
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
  // The controller's metadata and CA facts the directory keeps.
  virtual containers::NamespaceContainerMap::BoundMDs AddContainerMDs(
      const std::vector<ContainerMDPtr>* entries) = 0;
  virtual std::string ClusterName() = 0;
  virtual std::string CACertNonRootPEM() = 0;
  // The service the directory binds the container to, and whether it binds it to one.
  virtual std::pair<std::string, bool> ServiceIDByContainerID(const std::string& id) = 0;
};

// The agent's container directory once start-up has made it (`map` may be set after this object
// is made, before any task uses it); until then no container is known.
class MapDirectory : public ContainerDirectory {
 public:
  explicit MapDirectory(const std::shared_ptr<containers::NamespaceContainerMap>& map)
      : map_(map) {}
  safe::ContainerPtr ContainerByID(const std::string& id) override;
  std::vector<std::string> IPsForProxy(const safe::ContainerPtr& c) override;
  std::string NodekeepContainerID() override;
  bool NetEqualsHost(const safe::ContainerPtr& c) override;
  util::Result<bool> AddLabels(const safe::ContainerPtr& c, const safe::Labels& labels) override;
  containers::NamespaceContainerMap::BoundMDs AddContainerMDs(
      const std::vector<ContainerMDPtr>* entries) override;
  std::string ClusterName() override;
  std::string CACertNonRootPEM() override;
  std::pair<std::string, bool> ServiceIDByContainerID(const std::string& id) override;

 private:
  const std::shared_ptr<containers::NamespaceContainerMap>& map_;
};

// What the certificate code needs of the registered services.
class ServiceCertSettings {
 public:
  virtual ~ServiceCertSettings() = default;
  // `cert_settings.custom_tls_cert` of a registered service's specification.
  struct CustomTLSCert {
    bool enabled = false;
    std::string certFile, keyFile;
  };
  // Nothing when the service is unknown or has no specification.
  virtual std::optional<CustomTLSCert> CustomTLSCertOf(const std::string& serviceID) = 0;
};

struct WorkloadCertsDeps {
  keypair::CSRMap& csrs;
  keypair::CertMap& certs;
  ContainerDirectory& dir;
  ServiceCertSettings& services;
  ProxyQueues& proxy;
  // The controller link's producer (it drops requests while the CA is not known).
  std::function<void(std::shared_ptr<common::CASignInfo>)> sendCASignInfo;
  cfg::HostNameLookup hostname = cfg::SystemHostName;
  bool fullServerCertChain = true;
};

class WorkloadCerts {
 public:
  explicit WorkloadCerts(WorkloadCertsDeps d) : d_(std::move(d)) {}

  // Requests the container's client certificate for its roles (names and versions, index by
  // index) and tells the proxy its name and roles on a task of its own. A container whose only
  // role is "insecure" gets no request.
  util::Error sendClientCSR(const std::string& id, const safe::ContainerPtr& c,
                            const std::vector<std::string>& names,
                            const std::vector<int64_t>& versions);
  util::Error sendVPNClientCSR();
  util::Error sendVPNServerCSR();
  // Files a server request made elsewhere and sends it.
  util::Error sendServerCSR(const std::string& id, const std::string& serviceID,
                            const std::string& serviceName, const std::string& csr,
                            const std::string& key);
  // Sends an already filed request again.
  void makeSendCASignInfo(const std::string& rid, const std::string& containerID,
                          const std::string& csr);
  // Takes one signed answer from the controller.
  void ReceiveCert(const common::CASignInfo& info);

  // The certificate half of container metadata: binds the entries and files and sends a server
  // request for each container newly bound.
  containers::NamespaceContainerMap::BoundMDs BindServiceCerts(
      const std::vector<ContainerMDPtr>& mds);
  // Tells the proxy's client side the container's name and roles (waits until it takes them).
  void sendProxyClientNameRoles(const safe::ContainerPtr& c, const std::vector<std::string>& roles);
  // Withdraws the container's server certificate from the proxy and the certificate map.
  void deleteProxyServer(const safe::ContainerPtr& c);
  // Withdraws the client certificate of a container that stopped, on its proxy addresses.
  void deleteProxyClient(const safe::ContainerPtr& c);
  // The same for a collected host-process container: its own addresses and host port bindings.
  void deleteProxyClientPreserveHostIPs(const safe::ContainerPtr& c, std::vector<std::string> ips);
  // Withdraws the client certificate of a container that lost its roles, on these addresses.
  void withdrawProxyClientCert(const safe::ContainerPtr& c, std::vector<std::string> ips);
  // Presents the container's stored server certificate again on its current proxy addresses.
  void updateProxyServer(const safe::ContainerPtr& c);

 private:
  util::Error FileClientCSR(const std::string& id, const std::vector<std::string>& ous,
                            const std::vector<std::string>& dnsNames);
  void Send(const std::string& rid, const std::string& csr);
  // The CA's non-root part when full chains are configured, else "".
  std::string Chain() const;
  ProxyContainerFacts Facts(const safe::ContainerPtr& c);
  // The custom pair of a service when it is enabled, readable, and matches; else nullopt.
  std::optional<std::pair<std::string, std::string>> CustomPair(const std::string& serviceID,
                                                                const std::string& serviceName);

  WorkloadCertsDeps d_;
};

// Reads a whole file named by outside input: an absolute path to a regular file of at most
// `maxBytes`, opened without following a final link and without blocking. Errors name the path
// only.
util::Result<std::string> ReadControllerNamedFile(const std::string& path, uint64_t maxBytes);

}  // namespace nk::nodekeep
