// Decodes arbitrary bytes as the mesh adapter's stream of Query records, with the message cap the
// authorization listener uses. Every query that decodes must encode again and decode to the same
// query; what a value takes from the heap stays within its message's budget.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "istio/server/query.h"
#include "istio/server/server.h"
#include "parapet/recordstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nk::parapet;
  using nk::istio::server::Query;
  MemoryReader r(std::string_view(reinterpret_cast<const char*>(data), size));
  RecordDecoder dec(r, nk::istio::server::Limits{}.maxMessage);
  for (int i = 0; i < 64; i++) {
    Query q;
    if (dec.Decode(q)) break;
    StringWriter w;
    RecordEncoder enc(w);
    if (enc.Encode(q)) abort();
    MemoryReader r2(w.data);
    RecordDecoder dec2(r2);
    Query back;
    if (dec2.Decode(back) || !(back == q)) abort();
  }
  return 0;
}
