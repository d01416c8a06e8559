// A Prometheus query answer from arbitrary bytes (the first byte picks the HTTP status). Decoding
// must fail on anything but a well-formed instant vector, keep exactly the vector's samples, and
// keep no more samples than the answer's bytes can hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "promgen/answer.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "failed: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatus[] = {200, 200, 400, 503};
  const int status = kStatus[data[0] % 4];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto r = nk::promgen::DecodeQueryAnswer(status, body);
  if (r.err) {
    Check(!r.err.What().empty(), "error without a message");
    Check(r.value.empty(), "samples beside an error");
    return 0;
  }
  Check(status == 200, "success with another HTTP status");
  // The smallest sample, {"metric":{},"value":[0,""]}, is 28 bytes.
  Check(r.value.size() * 28 <= body.size(), "more samples than the answer holds");
  auto j = nlohmann::json::parse(body, nullptr, false);
  Check(!j.is_discarded(), "malformed answer decoded without an error");
  Check(j.is_object() && j.contains("status") && j["status"] == "success",
        "success without its status");
  Check(j.contains("data") && j["data"].is_object() && j["data"].contains("resultType") &&
            j["data"]["resultType"] == "vector",
        "success without an instant vector");
  // An empty vector may come without its result.
  const size_t listed = j["data"].contains("result") && j["data"]["result"].is_array()
                            ? j["data"]["result"].size()
                            : 0;
  Check(listed == r.value.size(), "samples lost or made up");
  return 0;
}
