#pragma once
// The Docker implementation of the container-runtime manager: it reports every running container
// as a START record, then follows the daemon's event stream, turning container events into START
// and STOP records on an output queue.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clustermgr/clustermgr.h"
#include "clustermgr/dockermgr/client.h"
#include "proc/facts.h"
#include "util/chan.h"

namespace nk::clustermgr::dockermgr {

// The handler's table: container ID to the last record reported for it.
using ContainerTable = std::map<std::string, ContainerEventsInfo>;

class DockerCMInfo final : public ClusterMgrInterface {
 public:
  std::string Type = "DOCKER";
  CMAPIInfo APIs{"/events", ""};
  std::shared_ptr<EngineClient> DockerClient;
  std::string Endpoint;
  util::ChanPtr<ContainerMDList> CMCh;

  void DeleteContainersMDLabels(const std::vector<std::string>&) override {}
  CMConfigInfo GetAuthConfig() const override;
  util::ChanPtr<ContainerMDList> GetCMMDChannel() const override { return CMCh; }
  std::string GetCMType() const override { return "DOCKER"; }
  util::Error GetContainerEvents(const std::string& unused, util::ChanPtr<bool> quit,
                                 util::ChanPtr<ContainerEventsInfo> out) override;
  util::Result<ContainerIDName> GetContainerIDNameGivenHostnameIPPort(const std::string& hostname,
                                                                      const std::string& ip,
                                                                      uint16_t port) override;
  util::Result<ContainerIDName> GetContainerIDNameGivenIP(const std::string& ip) override;
  ContainerMDMap GetContainersMDGivenEvents(const std::vector<ContainerEventsInfo>&) override {
    return std::nullopt;
  }
  ContainerMDMap GetContainersMDGivenIDs(const std::vector<std::string>&) override {
    return std::nullopt;
  }
  util::Result<std::vector<ContainerEventsInfo>> GetCurrentContainerEvents(
      const std::string& unused) override;
  std::shared_ptr<const httpclient::Client> GetHTTPClient() const override;
  util::Error GetServiceEvents(util::ChanPtr<bool>) override { return {}; }
  util::Result<std::string> GetSvcNameGivenIP(const std::string&) override { return {}; }
  void InsertContainersMDLabels(const std::vector<ContainerEventsInfo>&) override {}

  // The URL of the event stream.
  std::string EventURL() const;

 private:
  util::Result<ContainerIDName> findByIP(const std::string& ip, const std::string* hostname);
};

// A manager of the settings' type for the settings' endpoint. Docker is the only type known, so
// the manager made is the Docker one.
util::Result<std::shared_ptr<DockerCMInfo>> CreateCM(const CMSettings& settings);
util::Result<std::shared_ptr<DockerCMInfo>> NewDockerCM(const std::string& endpoint, bool use_env);

// Builds the START record of a container and hands it to the start processing.
util::Error processDockerStartContainerEvent(ContainerTable& table, const EngineClient& client,
                                             const std::string& id,
                                             const util::ChanPtr<ContainerEventsInfo>& out);

// The START record of a container from its inspection and its image's. The labels of its
// scheduler environment take Marathon service addresses from the host's resolver.
util::Result<ContainerEventsInfo> BuildStartRecord(const EngineClient& client,
                                                   const std::string& id);

// Repository and tag of an image reference: the tag follows the last ":" after the last "/"
// ("latest" when there is none); a trailing "@digest" is not part of either.
std::pair<std::string, std::string> SplitImageReference(std::string_view ref);

// The container's start time as RFC 3339 to the second with its zone ("Z" for UTC).
std::string StartTimeLabel(std::string_view started_at);

// Four decimal numbers 0-255 without leading zeros, dot-separated; blanks at both ends ignored.
bool ValidIPv4(std::string_view ip);

}  // namespace nk::clustermgr::dockermgr
