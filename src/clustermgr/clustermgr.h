#pragma once
// The container-runtime manager: an interface over a cluster manager (Docker is the one
// implementation, in clustermgr/dockermgr), its settings, and the streaming GET that follows a
// manager's event API.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/records.h"
#include "httpclient/httpclient.h"
#include "util/chan.h"
#include "util/error.h"

namespace nk::clustermgr {

using common::ContainerEventsInfo;
using common::ContainerMDInfo;

// Cluster-manager settings, set by the topology before a manager is created.
struct CMSettings {
  std::string Type = "Docker";  // compared upper-cased with "DOCKER"
  std::string DockerEndpoint;   // empty: "unix:///var/run/docker.sock"
  bool UseEnv = false;          // endpoint from DOCKER_HOST, as Docker's own clients do
};

// The API paths of a cluster manager.
struct CMAPIInfo {
  std::string ContainerEventAPI;
  std::string ServiceEventAPI;
};

// TLS client settings of a cluster manager's API (file paths).
struct TLSClientConfig {
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
};

// How to authenticate to a cluster manager's HTTP API.
struct CMConfigInfo {
  std::string ManagerIP;
  std::string ServerURL;
  std::string BearerToken;
  bool Insecure = false;
  std::string Username;
  std::string Password;
  std::optional<TLSClientConfig> TLSConfig;
};

using ContainerMDList = std::vector<std::shared_ptr<ContainerMDInfo>>;
using ContainerMDMap = std::optional<std::map<std::string, ContainerMDInfo>>;

struct ContainerIDName {
  std::string ID;
  std::string Name;
};

class ClusterMgrInterface {
 public:
  virtual ~ClusterMgrInterface() = default;

  virtual void DeleteContainersMDLabels(const std::vector<std::string>& ids) = 0;
  virtual CMConfigInfo GetAuthConfig() const = 0;
  virtual util::ChanPtr<ContainerMDList> GetCMMDChannel() const = 0;
  virtual std::string GetCMType() const = 0;
  // Reports every running container, then follows the event stream; true goes on `quit` when it
  // stops. START and STOP records go on `out`.
  virtual util::Error GetContainerEvents(const std::string& unused, util::ChanPtr<bool> quit,
                                         util::ChanPtr<ContainerEventsInfo> out) = 0;
  virtual util::Result<ContainerIDName> GetContainerIDNameGivenHostnameIPPort(
      const std::string& hostname, const std::string& ip, uint16_t port) = 0;
  virtual util::Result<ContainerIDName> GetContainerIDNameGivenIP(const std::string& ip) = 0;
  virtual ContainerMDMap GetContainersMDGivenEvents(
      const std::vector<ContainerEventsInfo>& events) = 0;
  virtual ContainerMDMap GetContainersMDGivenIDs(const std::vector<std::string>& ids) = 0;
  virtual util::Result<std::vector<ContainerEventsInfo>> GetCurrentContainerEvents(
      const std::string& unused) = 0;
  virtual std::shared_ptr<const httpclient::Client> GetHTTPClient() const = 0;
  virtual util::Error GetServiceEvents(util::ChanPtr<bool> quit) = 0;
  virtual util::Result<std::string> GetSvcNameGivenIP(const std::string& ip) = 0;
  virtual void InsertContainersMDLabels(const std::vector<ContainerEventsInfo>& events) = 0;
};

// Sets the "Authorization" header from the settings: a bearer token, else basic credentials when
// both user and password are set, else nothing.
void setAuthHeader(const CMConfigInfo& auth, httpclient::Headers& headers);

// GET of url through client, authorised by auth; the body is left for the caller to read.
util::Result<std::unique_ptr<httpclient::Stream>> getHTTPResponse(const CMConfigInfo& auth,
                                                                  const httpclient::Client& client,
                                                                  const std::string& url);

// Opens the manager's stream at url (logged), with the manager's authorisation and client.
util::Result<std::unique_ptr<httpclient::Stream>> DoGetStreamCMAPI(const ClusterMgrInterface& cm,
                                                                   const std::string& url);

}  // namespace nk::clustermgr
