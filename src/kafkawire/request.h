#pragma once
// The envelope of a Kafka client request and the framing of the byte stream.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kafkawire/bodies.h"
#include "kafkawire/packet.h"

namespace nk::kafkawire {

// A new empty body for an API key of a request, or none for a key the codec does not know.
std::unique_ptr<ProtocolBody> allocateBody(int16_t key, int16_t version);

struct Request {
  int32_t correlationID = 0;
  std::string clientID;
  std::unique_ptr<ProtocolBody> body;  // none for an unknown key

  // The whole frame, its int32 size first.
  Error Encode(PacketEncoder& pe) const;
  // The frame after its size. After a failure the fields read so far stay set.
  Error Decode(PacketDecoder& pd);
};

// The size of a frame from its 4-byte prefix (request or response). A negative size or one above
// kMaxRequestSize is refused before anything is read or allocated for it.
Error FrameSize(std::string_view prefix, size_t& size);

}  // namespace nk::kafkawire
