#pragma once
// The three compression codecs of Kafka message sets, with a bound on the decompressed size.

#include <cstdint>
#include <string>
#include <string_view>

#include "kafkawire/errors.h"

namespace nk::kafkawire {

enum CompressionCodec : int8_t {
  CompressionNone = 0,
  CompressionGZIP = 1,
  CompressionSnappy = 2,
  CompressionLZ4 = 3,
};

// gzip at the default level; one snappy block; one LZ4 frame (independent 4 MiB blocks, content
// checksum, no content size).
Error Compress(CompressionCodec codec, std::string_view in, std::string& out);

// Decompresses in whole, producing at most limit bytes: more is refused, not truncated. Snappy
// accepts one raw block or the xerial framing.
Error Decompress(CompressionCodec codec, std::string_view in, size_t limit, std::string& out);

// The error of a frame whose decompressed data, or what was decoded from it, passed its limit.
Error OverDecompressLimit();

}  // namespace nk::kafkawire
