#pragma once
// Kubernetes pod labels from the kubelet's read-only pod list: a map from container ID to its
// pod's labels and address, the label lookup for a new container (with retries while the kubelet
// has not listed its pod yet) and the pods whose names have a given prefix.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record.h"
#include "common/records.h"
#include "safe/container.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::k8s {

using Labels = std::map<std::string, std::string>;

struct K8sContainerStatuses {
  std::string ContainerID;
};
NK_RECORD(K8sContainerStatuses, ContainerID)

struct K8sPodMetadata {
  std::string Name;
  std::string UID;
  common::Map<std::string, std::string> Labels;
};
NK_RECORD(K8sPodMetadata, Name, UID, Labels)

struct K8sStatus {
  std::string Phase;
  std::string PodIP;
  std::vector<K8sContainerStatuses> InitContainerStatuses;
  std::vector<K8sContainerStatuses> ContainerStatuses;
};
NK_RECORD(K8sStatus, Phase, PodIP, InitContainerStatuses, ContainerStatuses)

struct K8sPodSpec {
  std::string ServiceAccount;
  std::string ServiceAccountName;
};
NK_RECORD(K8sPodSpec, ServiceAccount, ServiceAccountName)

struct K8sPodItem {
  K8sPodMetadata Metadata;
  K8sStatus Status;
  K8sPodSpec Spec;
};
NK_RECORD(K8sPodItem, Metadata, Status, Spec)

struct K8sPodInfo {
  std::vector<K8sPodItem> Items;
};
NK_RECORD(K8sPodInfo, Items)

// Decodes the kubelet's pod list (members of the wrong JSON type are an error; the list is then
// filled up to that point).
util::Result<K8sPodInfo> ParsePodList(std::string_view body);

// The pods whose name begins with prefix, in list order, and their pod addresses (empty ones
// included) in the same order. An absent list gives two empty lists.
std::pair<std::vector<K8sPodItem>, std::vector<std::string>> PodsWithNamePrefix(
    const std::optional<K8sPodInfo>& pods, std::string_view prefix);

// Whether a Docker container name is a Kubernetes pod sandbox ("^[/]*k8s_POD_").
bool IsPauseContainer(std::string_view name);

// Container ID to its pod's labels and address. Every operation holds the lock for its whole body
// and answers with copies.
class PodMap {
 public:
  void Add(const std::vector<std::string>& ids,
           const common::Map<std::string, std::string>& labels);
  void AddPodIP(const std::vector<std::string>& ids, const std::string& ip);
  std::optional<Labels> Lookup(const std::string& id) const;
  std::string LookupPodIP(const std::string& id) const;
  void Del(const std::string& id);
  void Reset();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Labels> p_;        // guarded by mu_
  std::map<std::string, std::string> ip_;  // guarded by mu_
};

struct KubeletSettings {
  bool Enabled = false;  // the `kubelet` setting
  std::string Addr = "http://localhost:10255";
  util::Duration Timeout;  // of the pod-list request; zero means the agent's default
};

class Kubelet {
 public:
  // Lookup tries wait for each other on `clock` (the agent passes its real clock), which must
  // outlive the client.
  Kubelet(KubeletSettings settings, PodMap& pods, util::Clock& clock);

  // Fetches the pod list and refills the pod map. With the setting off: nothing, no error. A failed
  // request or undecodable answer leaves the map as it was.
  util::Result<std::optional<K8sPodInfo>> GetK8sPods();

  // Adds the pod labels of the container's pod to the record's labels (null: logged).
  void K8sUpdateContainerLabels(safe::ContainerEventsInfo* rec);
  // Appends the container's pod address to the record's addresses when missing (null: logged).
  void K8sUpdateContainerPodIP(safe::ContainerEventsInfo* rec);

 private:
  KubeletSettings settings_;
  PodMap& pods_;
  util::Clock& clock_;
};

}  // namespace nk::k8s
