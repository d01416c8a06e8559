#include "testing/kubelet/fake_kubelet.h"

namespace nk::testkubelet {
namespace {

std::string Statuses(const std::vector<std::string>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ',';
    s += R"({"name":"c","ready":true,"containerID":")";
    s += ids[i];
    s += "\"}";
  }
  return s + "]";
}

}  // namespace

FakeKubelet::FakeKubelet() : server_(testdocker::FakeHTTPServer::ListenLoopback()) {
  server_->Handle("/pods", [this](testdocker::FakeConn& c) {
    std::string body;
    {
      std::lock_guard lk(mu_);
      body = ++served_ >= from_ ? pods_ : R"({"items":[]})";
    }
    c.Respond(200, body);
  });
}

void FakeKubelet::SetPods(std::string json, int from) {
  std::lock_guard lk(mu_);
  pods_ = std::move(json);
  from_ = from;
  served_ = 0;
}

std::string PodJSON(const std::string& name, const std::string& uid, const std::string& labels_json,
                    const std::string& service_account, const std::string& pod_ip,
                    const std::vector<std::string>& init_ids, const std::vector<std::string>& ids) {
  return R"({"metadata":{"name":")" + name + R"(","namespace":"default","uid":")" + uid +
         R"(","labels":)" + labels_json + R"(},"spec":{"serviceAccountName":")" + service_account +
         R"(","serviceAccount":")" + service_account +
         R"(","nodeName":"n1"},"status":{"phase":"Running","podIP":")" + pod_ip +
         R"(","initContainerStatuses":)" + Statuses(init_ids) + R"(,"containerStatuses":)" +
         Statuses(ids) + "}}";
}

std::string PodList(const std::vector<std::string>& pods) {
  std::string s = R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":[)";
  for (size_t i = 0; i < pods.size(); ++i) {
    if (i) s += ',';
    s += pods[i];
  }
  return s + "]}";
}

}  // namespace nk::testkubelet
