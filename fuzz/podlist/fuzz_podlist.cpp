// The kubelet's pod list from arbitrary bytes. Decoding must not fail on anything but a malformed
// or mistyped answer, never list more pods than the answer holds, and the decoded pods must print
// as the agent logs them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "clustermgr/jsonread.h"
#include "k8s/k8s.h"
#include "util/gofmt.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "failed: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = nk::k8s::ParsePodList(body);
  if (!r.err) {
    auto j = nk::clustermgr::Json::parse(body, nullptr, false);
    Check(!j.is_discarded(), "malformed answer decoded without an error");
    const size_t listed =
        j.is_object() && j.contains("items") && j["items"].is_array() ? j["items"].size() : 0;
    Check(r.value.Items.size() == listed, "pods lost without an error");
  } else {
    Check(!r.err.What().empty(), "error without a message");
  }
  for (const auto& pod : r.value.Items) {
    Check(!nk::util::gofmt("%+v %v", pod.Status, pod).empty(), "pod prints as nothing");
  }
  return 0;
}
