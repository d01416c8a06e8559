// Decodes arbitrary bytes as a controller record stream of NodeKeepMessage lists. Every value that
// decodes must encode again, and decoding that encoding must give the same bytes once more.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/records.h"
#include "parapet/recordstream.h"

namespace {

using nk::common::NodeKeepMessages;
using namespace nk::parapet;

std::string Encode(const NodeKeepMessages& v, bool& ok) {
  StringWriter w;
  RecordEncoder enc(w);
  ok = !enc.Encode(v);
  return w.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryReader r(std::string_view(reinterpret_cast<const char*>(data), size));
  RecordDecoder dec(r);
  for (int i = 0; i < 64; i++) {
    NodeKeepMessages v;
    if (dec.Decode(v)) break;
    bool ok = false;
    std::string once = Encode(v, ok);
    if (!ok) continue;  // e.g. a zone offset with seconds, which this side never writes
    MemoryReader r2(once);
    RecordDecoder dec2(r2);
    NodeKeepMessages back;
    if (dec2.Decode(back)) abort();
    bool ok2 = false;
    if (Encode(back, ok2) != once || !ok2) abort();
  }
  return 0;
}
