#include "bootstrap/frame.h"

#include <cstdio>

#include "common/jsonform.h"
#include "parapet/recordstream.h"
#include "util/gofmt.h"

namespace nk::bootstrap {

util::Result<std::string> EncodeFrame(const common::NodeKeepMessages& value) {
  parapet::StringWriter w;
  w.data.assign(4, '\0');
  parapet::RecordEncoder enc(w);
  if (auto err = enc.Encode(value)) return {{}, err};
  size_t len = w.data.size() - 4;
  if (len > kMaxFrameBytes)
    return {{}, util::Error(util::gofmt("Object length %d exceeeded maximum allowed", len))};
  for (int i = 0; i < 4; i++) w.data[i] = static_cast<char>(len >> (8 * i));
  return {std::move(w.data), {}};
}

util::Result<uint32_t> FrameLength(std::string_view h) {
  if (h.size() != 4) return {0, util::Error("short frame header")};
  uint32_t len = 0;
  for (int i = 3; i >= 0; i--) len = len << 8 | static_cast<uint8_t>(h[i]);
  if (len > kMaxFrameBytes)
    return {0, util::Error(util::gofmt("Object length %d exceeeded maximum allowed", len))};
  return {len, {}};
}

util::Error DecodeFrameBody(std::string_view body, common::NodeKeepMessages& value) {
  parapet::MemoryReader r(body);
  parapet::RecordDecoder dec(r);
  auto err = dec.Decode(value);
  if (parapet::IsEndOfStream(err)) {
    std::printf("bootstrap: record decoder reached the end of its input\n");
    return {};
  }
  return err;
}

util::Result<std::string> SignedReplyJSON(const common::BootstrapParapetInfo& reply) {
  common::BootstrapParapetInfo signed_part;
  signed_part.CACertInfo = reply.CACertInfo;
  signed_part.CASignInfo = reply.CASignInfo;
  signed_part.ParapetCN = reply.ParapetCN;
  return common::MarshalJSON(signed_part);
}

}  // namespace nk::bootstrap
