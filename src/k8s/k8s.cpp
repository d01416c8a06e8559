#include "k8s/k8s.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "clustermgr/jsonread.h"
#include "common/constants.h"
#include "httpclient/httpclient.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace nk::k8s {
namespace {

using clustermgr::Json;
using clustermgr::JSONReader;
using namespace std::chrono_literals;

constexpr const char* kServiceAccountLabel = "com.sorvelops.serviceaccount";
constexpr const char* kPodUIDLabel = "io.kubernetes.pod.uid";
constexpr int kLookupTries = 20;

void ReadStatuses(JSONReader& rd, const Json& st, const char* key,
                  std::vector<K8sContainerStatuses>& out) {
  if (!st.contains(key)) return;
  for (const Json& s : rd.Array(st[key], key)) {
    if (!rd.IsObject(s, key)) {
      if (rd.err) return;
      out.emplace_back();
      continue;
    }
    K8sContainerStatuses cs;
    rd.Str(s, "containerID", cs.ContainerID);
    out.push_back(std::move(cs));
  }
}

Labels Printable(const common::Map<std::string, std::string>& m) { return m ? *m : Labels{}; }

}  // namespace

util::Result<K8sPodInfo> ParsePodList(std::string_view body) {
  JSONReader rd({"items.*.metadata.name", "items.*.metadata.uid", "items.*.metadata.labels",
                 "items.*.status.phase", "items.*.status.podIP",
                 "items.*.status.initContainerStatuses.*.containerID",
                 "items.*.status.containerStatuses.*.containerID", "items.*.spec.serviceAccount",
                 "items.*.spec.serviceAccountName"});
  K8sPodInfo info;
  Json j = rd.Parse(body);
  if (!rd.IsObject(j, "pod list") || !j.contains("items")) return {std::move(info), rd.err};
  for (const Json& it : rd.Array(j["items"], "items")) {
    K8sPodItem pod;
    if (rd.IsObject(it, "pod")) {
      if (const Json* md = rd.Obj(it, "metadata")) {
        rd.Str(*md, "name", pod.Metadata.Name);
        rd.Str(*md, "uid", pod.Metadata.UID);
        rd.StrMap(*md, "labels", pod.Metadata.Labels);
      }
      if (const Json* st = rd.Obj(it, "status")) {
        rd.Str(*st, "phase", pod.Status.Phase);
        rd.Str(*st, "podIP", pod.Status.PodIP);
        ReadStatuses(rd, *st, "initContainerStatuses", pod.Status.InitContainerStatuses);
        ReadStatuses(rd, *st, "containerStatuses", pod.Status.ContainerStatuses);
      }
      if (const Json* sp = rd.Obj(it, "spec")) {
        rd.Str(*sp, "serviceAccount", pod.Spec.ServiceAccount);
        rd.Str(*sp, "serviceAccountName", pod.Spec.ServiceAccountName);
      }
    }
    if (rd.err) break;
    info.Items.push_back(std::move(pod));
  }
  return {std::move(info), rd.err};
}

std::pair<std::vector<K8sPodItem>, std::vector<std::string>> PodsWithNamePrefix(
    const std::optional<K8sPodInfo>& pods, std::string_view prefix) {
  std::pair<std::vector<K8sPodItem>, std::vector<std::string>> r;
  if (!pods) return r;
  for (const auto& p : pods->Items) {
    if (!p.Metadata.Name.starts_with(prefix)) continue;
    r.first.push_back(p);
    r.second.push_back(p.Status.PodIP);
  }
  return r;
}

bool IsPauseContainer(std::string_view name) {
  name.remove_prefix(std::min(name.find_first_not_of('/'), name.size()));
  return name.starts_with("k8s_POD_");
}

void PodMap::Add(const std::vector<std::string>& ids,
                 const common::Map<std::string, std::string>& labels) {
  if (!labels) return;
  std::unique_lock lk(mu_);
  for (const auto& id : ids) {
    auto& table = p_[id];
    for (const auto& [k, v] : *labels) table[k] = v;
  }
}

void PodMap::AddPodIP(const std::vector<std::string>& ids, const std::string& ip) {
  if (ip.empty()) return;
  std::unique_lock lk(mu_);
  for (const auto& id : ids) ip_[id] = ip;
}

std::optional<Labels> PodMap::Lookup(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = p_.find(id);
  if (it == p_.end()) return std::nullopt;
  return it->second;
}

std::string PodMap::LookupPodIP(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = ip_.find(id);
  return it == ip_.end() ? std::string() : it->second;
}

void PodMap::Del(const std::string& id) {
  std::unique_lock lk(mu_);
  p_.erase(id);
  ip_.erase(id);
}

void PodMap::Reset() {
  std::unique_lock lk(mu_);
  p_.clear();
  ip_.clear();
}

Kubelet::Kubelet(KubeletSettings settings, PodMap& pods, util::Clock& clock)
    : settings_(std::move(settings)), pods_(pods), clock_(clock) {
  if (settings_.Timeout <= util::Duration::zero()) {
    settings_.Timeout = std::chrono::milliseconds(common::kKubeletRequestTimeoutMs);
  }
}

util::Result<std::optional<K8sPodInfo>> Kubelet::GetK8sPods() {
  if (!settings_.Enabled) return {};
  const std::string url = settings_.Addr + "/pods";
  httpclient::Client client({}, settings_.Timeout, common::kKubeletMaxBodyBytes);
  auto resp = client.Get(url);
  if (resp.err) return {K8sPodInfo{}, resp.err};
  if (resp.value.StatusCode != 200) {
    return {K8sPodInfo{}, util::Error(util::gofmt("kubelet answered %s with status %d", url,
                                                  resp.value.StatusCode))};
  }
  auto parsed = ParsePodList(resp.value.Body);
  const size_t answerBytes = resp.value.Body.size();
  std::string().swap(resp.value.Body);
  clustermgr::HandBackAfterAnswer(answerBytes);
  if (parsed.err) return {std::move(parsed.value), parsed.err};
  K8sPodInfo& info = parsed.value;

  pods_.Reset();
  for (auto& pod : info.Items) {
    auto& labels = pod.Metadata.Labels;
    if (labels) labels->erase(kServiceAccountLabel);
    if (!pod.Spec.ServiceAccountName.empty()) {
      if (!labels) labels.emplace();
      (*labels)[kServiceAccountLabel] = pod.Spec.ServiceAccountName;
    }
    std::vector<std::string> ids;
    auto collect = [&](const std::vector<K8sContainerStatuses>& statuses) {
      for (const auto& st : statuses) {
        std::string id = st.ContainerID;
        if (auto p = id.find("docker://"); p != std::string::npos) id.erase(p, 9);
        if (id.empty()) {
          log::Info(
              "Empty containerID from kubelet, pod %s pod labels=%v, orig status=%+v, item=%v",
              pod.Metadata.UID, Printable(labels), pod.Status, pod);
          continue;
        }
        log::Info("Discovered pod labels for container %s pod %s: %v", id, pod.Metadata.UID,
                  Printable(labels));
        ids.push_back(std::move(id));
      }
    };
    collect(pod.Status.InitContainerStatuses);
    collect(pod.Status.ContainerStatuses);
    pods_.Add(ids, labels);
    if (!pod.Status.PodIP.empty()) {
      log::Info("Pod %s IP is %s", pod.Metadata.UID, pod.Status.PodIP);
      for (const auto& id : ids) {
        log::Info("Discovered pod IP for container %s pod %s: %s", id, pod.Metadata.UID,
                  pod.Status.PodIP);
      }
      pods_.AddPodIP(ids, pod.Status.PodIP);
    } else {
      log::Info("Pod %s has empty pod IP", pod.Metadata.UID);
    }
  }
  return {std::move(info), {}};
}

void Kubelet::K8sUpdateContainerLabels(safe::ContainerEventsInfo* rec) {
  if (rec == nullptr) {
    log::Error("nil container");
    return;
  }
  std::string id, name;
  std::optional<std::string> pod_uid;  // absent when the record has no label map
  {
    auto locker = rec->RLocker();
    std::lock_guard lk(locker);
    id = (*rec)->ContainerID;
    name = (*rec)->ContainerName;
    if (const auto& labels = (*rec)->Labels) {
      auto it = labels->find(kPodUIDLabel);
      pod_uid = it == labels->end() ? std::string() : it->second;
    }
  }
  if (IsPauseContainer(name)) return;
  std::optional<Labels> found = pods_.Lookup(id);
  util::Duration backoff = 10ms;
  for (int tries = 0; !found && tries < kLookupTries; ++tries) {
    auto pods = GetK8sPods();
    if (pods.err) {
      log::Error("Failed to lookup pod labels for container %s: %s", id, pods.err);
      return;
    }
    found = pods_.Lookup(id);
    if (found) break;
    log::Info("lookup failed for %s", id);
    if (pod_uid && pods.value) {
      for (const auto& pod : pods.value->Items) {
        if (pod.Metadata.UID != *pod_uid) continue;
        log::Info("Identified pod labels for container %s pod %s based on k8s docker label", id,
                  pod.Metadata.UID);
        if (pod.Metadata.Labels) found = *pod.Metadata.Labels;
        pods_.Add({id}, pod.Metadata.Labels);
        if (!pod.Status.PodIP.empty()) {
          log::Info("Identified pod IP %s for container %s pod %s based on k8s docker label",
                    pod.Status.PodIP, id, pod.Metadata.UID);
          pods_.AddPodIP({id}, pod.Status.PodIP);
        }
        break;
      }
    }
    if (found) break;
    util::Duration pause = 100ms;
    if (tries > 0) {
      pause = std::min<util::Duration>(backoff, 100ms);
      backoff *= 2;
    }
    log::Info("Lookup try number %d didn't find pod labels for container %s, sleeping for %s",
              tries, id, util::DurationString(pause));
    clock_.Sleep(pause);
  }
  if (!found) {
    log::Info("Failed to find any pod labels to add to container %s", id);
    return;
  }
  log::Info("Adding %d pod labels to container %s", found->size(), id);
  for (const auto& [k, v] : *found) log::Info("label name=%s value=%s", k, v);
  rec->AddLabels(*found);
}

void Kubelet::K8sUpdateContainerPodIP(safe::ContainerEventsInfo* rec) {
  if (rec == nullptr) {
    log::Error("nil container");
    return;
  }
  std::string id;
  {
    auto locker = rec->RLocker();
    std::lock_guard lk(locker);
    id = (*rec)->ContainerID;
  }
  std::string ip = pods_.LookupPodIP(id);
  if (ip.empty()) return;
  rec->Lock();
  auto& ips = (*rec)->ContainerIPs;
  if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  rec->Unlock();
}

}  // namespace nk::k8s
