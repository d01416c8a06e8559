#pragma once
// Kafka message sets of magic 0 and 1, with gzip, snappy and LZ4 compressed wrapper messages.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kafkawire/compress.h"
#include "kafkawire/packet.h"

namespace nk::kafkawire {

// A point in time at the wire's precision, milliseconds since the Unix epoch.
using Time = std::chrono::sys_time<std::chrono::milliseconds>;

struct MessageSet;

struct Message {
  CompressionCodec Codec = CompressionNone;
  Bytes Key;
  // After decoding a compressed message: the decompressed inner set.
  Bytes Value;
  // The decoded inner set of a compressed message. Never encoded: a compressed message is written
  // from Packed when it has one, else from Value, compressed afresh.
  std::shared_ptr<const MessageSet> Set;
  // After decoding a compressed message: a copy of its compressed bytes as received. Encoding
  // writes them again rather than compressing Value afresh, so a message passed on unchanged costs
  // no compression; reset it when Value is changed.
  std::shared_ptr<const std::string> Packed;
  // Decoded without inflating (DecodeBudget::inflate false): Value holds the compressed bytes as
  // received, a view into the decoder's input, and is encoded as it is; Set stays empty.
  bool Raw = false;
  int8_t Version = 0;
  // On the wire only when Version > 0.
  Time Timestamp{};
  // Holds the decompressed bytes that Value and Set point into (a compressed wrapper), or that
  // Key and Value point into (a message of a wrapper's inner set).
  std::shared_ptr<const std::string> decompressed;

  Error Encode(PacketEncoder& pe) const;
  Error Decode(PacketDecoder& pd);
  // Decodes Value as the inner message set into Set.
  Error decodeSet(DecodeBudget& budget);
};

struct MessageBlock {
  int64_t Offset = 0;
  Message Msg;

  Error Encode(PacketEncoder& pe) const;
  Error Decode(PacketDecoder& pd);
  // The inner set's blocks of a compressed message, else this block alone.
  std::vector<MessageBlock> Messages() const;
};

struct MessageSet {
  bool PartialTrailingMessage = false;
  std::vector<MessageBlock> Messages;
  // Set by a decode that does not inflate (a set inside a size, as requests and responses carry
  // them): the set's bytes as received, a view into the decoder's input. Encoding writes them
  // as they are, so a set passed on costs no checksum; reset it when changing Messages.
  std::optional<std::string_view> Raw;
  // Set by Check: how many messages it read. Messages stays empty then.
  size_t Checked = 0;

  Error Encode(PacketEncoder& pe) const;
  Error Decode(PacketDecoder& pd);
  // Reads every message as Decode does (layout, checksums, compressed values kept as they are)
  // without keeping them: Raw is then what is passed on, and Checked counts them. Leaves Raw to
  // the caller, which knows where the set's bytes end.
  Error Check(PacketDecoder& pd);
  // The messages decoded, or checked.
  size_t Count() const { return Raw ? Checked : Messages.size(); }

 private:
  Error Read(PacketDecoder& pd, bool keep);
};

}  // namespace nk::kafkawire
