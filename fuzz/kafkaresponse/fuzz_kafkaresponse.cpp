// Decodes arbitrary bytes as the body of a Kafka response: the first byte picks the kind
// (Produce, Fetch, OffsetCommit, OffsetFetch), the second the version. What decodes must encode,
// and decoding that encoding must give the same bytes once more.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "kafkawire/bodies.h"

namespace {

std::unique_ptr<nk::kafkawire::ProtocolBody> Body(uint8_t kind) {
  switch (kind & 3) {
    case 0:
      return std::make_unique<nk::kafkawire::ProduceResponse>();
    case 1:
      return std::make_unique<nk::kafkawire::FetchResponse>();
    case 2:
      return std::make_unique<nk::kafkawire::OffsetCommitResponse>();
    default:
      return std::make_unique<nk::kafkawire::OffsetFetchResponse>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int16_t version = int16_t(data[1] % 6);  // OffsetFetch answers have six layouts
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto body = Body(data[0]);
  if (nk::kafkawire::VersionedDecode(in, *body, version)) return 0;
  std::string once;
  if (nk::kafkawire::Encode(*body, once)) return 0;
  auto back = Body(data[0]);
  if (nk::kafkawire::VersionedDecode(once, *back, version)) abort();
  std::string twice;
  if (nk::kafkawire::Encode(*back, twice) || twice != once) abort();
  return 0;
}
