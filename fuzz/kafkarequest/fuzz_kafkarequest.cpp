// Decodes arbitrary bytes as a Kafka request frame (after its size). A request that decodes and
// encodes must decode again from that encoding and encode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kafkawire/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nk::kafkawire::Request;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Request r;
  if (nk::kafkawire::Decode(in, r)) return 0;
  std::string once;
  if (nk::kafkawire::Encode(r, once)) return 0;  // e.g. a JoinGroup, or a version it refuses
  Request back;
  if (nk::kafkawire::Decode(std::string_view(once).substr(4), back)) abort();
  std::string twice;
  if (nk::kafkawire::Encode(back, twice) || twice != once) abort();
  return 0;
}
