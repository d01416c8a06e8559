// The container process list (docker top) from arbitrary bytes: the answer's decoder, then the
// namespace tuple read from its first row. A tuple is given only for a row of exactly five fields,
// each "-" or a decimal number of at most 32 bits, and it holds fields two to five.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clustermgr/dockermgr/client.h"
#include "log/log.h"
#include "nodekeep/containers/map.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "failed: %s\n", what);
  abort();
}

// "-" is 0; otherwise only decimal digits, no more than 32 bits; leading zeros are fine (as Go's
// strconv reads them), so the length of the text is no bound.
bool Field(const std::string& f, uint32_t& out) {
  if (f == "-") {
    out = 0;
    return true;
  }
  if (f.empty()) return false;
  uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return false;
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), uint64_t{1} << 33);
  }
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    nk::log::Main().RemoveFilter("stdout");
    return true;
  }();
  (void)quiet;
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto top = nk::clustermgr::dockermgr::ParseContainerTop(body);
  if (top.err) return 0;
  auto t = nk::nodekeep::containers::TupleFromTop(top.value, "c");
  bool want = !top.value.Processes.empty() && top.value.Processes[0].size() == 5;
  uint32_t v[5] = {};
  if (want) {
    for (size_t i = 0; i < 5; i++) want = want && Field(top.value.Processes[0][i], v[i]);
  }
  Check(!t.err == want, "tuple given or refused against the row's fields");
  if (want) {
    Check(t.value == nk::nodekeep::containers::Tuple{v[1], v[2], v[3], v[4]},
          "tuple is not fields two to five");
  }
  return 0;
}
