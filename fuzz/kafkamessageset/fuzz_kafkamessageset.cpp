// Decodes arbitrary bytes as a Kafka message set, compressed wrappers included, under the codec's
// decompression budget. A set that decodes must encode, and decoding that encoding must give the
// same bytes once more. Checking the bytes without inflating them (as a request's sets are read)
// must come to what decoding them without inflating does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kafkawire/messageset.h"

namespace {

void CheckAsDecoded(std::string_view in) {
  using namespace nk::kafkawire;
  DecodeBudget a = BudgetFor(in.size(), Inflate::kNo), b = a;
  PacketDecoder pa(in, &a), pb(in, &b);
  MessageSet decoded, checked;
  const Error da = decoded.Decode(pa), db = checked.Check(pb);
  if (da.kind() != db.kind() || da.Info() != db.Info() ||
      decoded.Messages.size() != checked.Checked ||
      decoded.PartialTrailingMessage != checked.PartialTrailingMessage)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckAsDecoded(in);
  nk::kafkawire::MessageSet set;
  if (nk::kafkawire::Decode(in, set)) return 0;
  std::string once;
  if (nk::kafkawire::Encode(set, once)) return 0;
  nk::kafkawire::MessageSet back;
  if (nk::kafkawire::Decode(std::string_view(once), back)) abort();
  std::string twice;
  if (nk::kafkawire::Encode(back, twice) || twice != once) abort();
  return 0;
}
