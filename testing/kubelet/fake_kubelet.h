#pragma once
// A fake kubelet read-only API on loopback: GET /pods answers an empty pod list until a given
// fetch and the test's pod list from then on, or whatever fault handler the test sets. Written
// from the members the agent reads of the pod list.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/docker/fakehttp.h"

namespace nk::testkubelet {

class FakeKubelet {
 public:
  FakeKubelet();

  // "http://127.0.0.1:<port>", the form of the kubelet_addr setting.
  const std::string& Addr() const { return server_->Address(); }
  // Answers `json` from fetch number `from` (counting from 1) on, an empty list before.
  void SetPods(std::string json, int from = 1);
  // Replaces the pod-list answer (faults).
  void SetHandler(testdocker::FakeHandler h) { server_->Handle("/pods", std::move(h)); }
  int Fetches() const { return server_->Hits("/pods"); }

 private:
  std::unique_ptr<testdocker::FakeHTTPServer> server_;
  std::mutex mu_;
  std::string pods_ = R"({"items":[]})";  // guarded by mu_
  int from_ = 1;                          // guarded by mu_
  int served_ = 0;                        // guarded by mu_
};

// One pod item; labels_json is a JSON object or "null".
std::string PodJSON(const std::string& name, const std::string& uid, const std::string& labels_json,
                    const std::string& service_account, const std::string& pod_ip,
                    const std::vector<std::string>& init_ids, const std::vector<std::string>& ids);
// {"kind":"PodList","items":[...]}
std::string PodList(const std::vector<std::string>& pods);

}  // namespace nk::testkubelet
