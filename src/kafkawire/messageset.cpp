#include "kafkawire/messageset.h"

namespace nk::kafkawire {
namespace {

int64_t MillisSinceEpoch(Time t) { return t.time_since_epoch().count(); }

// What MessageSet::Read without keeping makes of the bytes of a set that is neither inflated nor
// inside a decompressed set, read in place: the same fields in the same order, the same failures
// (a field cut short makes a partial trailing message, whatever field it is), and the checksum
// and then the size of each message checked, without a record made and dropped per message.
// Counts the messages read whole into checked.
Error CheckInPlace(std::string_view b, size_t& checked, bool& partial) {
  size_t at = 0;
  const auto cut = [&](size_t n) { return b.size() - at < n; };
  for (;;) {
    if (at == b.size()) return {};
    // Offset, size, checksum, magic byte and attributes.
    if (cut(8 + 4 + 4 + 1 + 1)) break;
    const size_t sizeAt = at + 8, crcAt = sizeAt + 4;
    const int8_t magic = int8_t(b[crcAt + 4]);
    at = crcAt + 4 + 1 + 1;
    if (magic > 0) {
      if (cut(8)) break;
      at += 8;  // timestamp
    }
    // Key, then value: null (-1), empty, or that many bytes.
    int field = 0;
    for (; field < 2; field++) {
      if (cut(4)) break;
      const int32_t n = int32_t(ReadBig32(b.data() + at));
      at += 4;
      if (n < -1) return Error::Decoding("invalid byteslice length");
      if (n <= 0) continue;
      if (cut(size_t(n))) break;
      at += size_t(n);
    }
    if (field < 2) break;
    if (Crc32Of(b.data() + crcAt + 4, at - crcAt - 4) != ReadBig32(b.data() + crcAt))
      return Error::Decoding("CRC didn't match");
    if (int64_t(at - sizeAt - 4) != int64_t(int32_t(ReadBig32(b.data() + sizeAt))))
      return Error::Decoding("length field invalid");
    ++checked;
  }
  partial = true;
  return {};
}

}  // namespace

Error Message::Encode(PacketEncoder& pe) const {
  pe.Push(PushField::kCrc32);
  pe.PutInt8(Version);
  pe.PutInt8(int8_t(Codec & 0x03));
  if (Version > 0) pe.PutInt64(MillisSinceEpoch(Timestamp));
  if (auto err = pe.PutBytes(Key)) return err;
  auto codec = CompressionCodec(Codec & 0x03);
  if (!Value || codec == CompressionNone || Raw) {
    if (auto err = pe.PutBytes(Value)) return err;
  } else if (Packed) {
    if (auto err = pe.PutBytes(std::string_view(*Packed))) return err;
  } else if (pe.sizing()) {
    std::string packed;
    if (auto err = Compress(codec, *Value, packed)) return err;
    pe.KeepCompressed(std::move(packed));
    if (auto err = pe.PutBytes(std::string_view(pe.LastCompressed()))) return err;
  } else {
    (void)pe.PutBytes(std::string_view(pe.NextCompressed()));
  }
  return pe.Pop();
}

Error Message::Decode(PacketDecoder& pd) {
  if (auto err = pd.Push(PushField::kCrc32)) return err;
  int8_t attributes;
  if (auto err = pd.GetInt8(Version)) return err;
  if (auto err = pd.GetInt8(attributes)) return err;
  Codec = CompressionCodec(attributes & 0x03);
  if (Version > 0) {
    int64_t ms;
    if (auto err = pd.GetInt64(ms)) return err;
    Timestamp = Time(std::chrono::milliseconds(ms));
  }
  if (auto err = pd.GetBytes(Key)) return err;
  if (auto err = pd.GetBytes(Value)) return err;
  if (Value && Codec != CompressionNone) {
    if (pd.nested()) return Error::Decoding("compressed message inside a compressed message set");
    if (!pd.budget().inflate) {
      Raw = true;
      return pd.Pop();
    }
    auto out = std::make_shared<std::string>();
    DecodeBudget& budget = pd.budget();
    if (auto err = Decompress(Codec, *Value, budget.decompressLeft, *out)) return err;
    budget.decompressLeft -= out->size();
    decompressed = std::move(out);
    Packed = std::make_shared<const std::string>(*Value);
    Value = std::string_view(*decompressed);
    if (auto err = decodeSet(budget)) return err;
  }
  return pd.Pop();
}

Error Message::decodeSet(DecodeBudget& budget) {
  auto set = std::make_shared<MessageSet>();
  PacketDecoder inner(Value.value_or(std::string_view()), &budget, /*nested=*/true);
  Error err = set->Decode(inner);
  // The inner blocks point into the decompressed bytes: each keeps them alive, so a block taken
  // out of the set (Messages()) outlives this wrapper safely.
  for (auto& b : set->Messages) b.Msg.decompressed = decompressed;
  Set = std::move(set);
  return err;
}

Error MessageBlock::Encode(PacketEncoder& pe) const {
  pe.PutInt64(Offset);
  pe.Push(PushField::kLength);
  if (auto err = Msg.Encode(pe)) return err;
  return pe.Pop();
}

Error MessageBlock::Decode(PacketDecoder& pd) {
  if (auto err = pd.GetInt64(Offset)) return err;
  if (auto err = pd.Push(PushField::kLength)) return err;
  if (auto err = Msg.Decode(pd)) return err;
  return pd.Pop();
}

std::vector<MessageBlock> MessageBlock::Messages() const {
  if (Msg.Set) return Msg.Set->Messages;
  return {*this};
}

Error MessageSet::Encode(PacketEncoder& pe) const {
  if (Raw) return pe.PutRawBytes(*Raw);
  for (const auto& b : Messages)
    if (auto err = b.Encode(pe)) return err;
  return {};
}

Error MessageSet::Decode(PacketDecoder& pd) { return Read(pd, true); }

Error MessageSet::Check(PacketDecoder& pd) {
  if (pd.nested() || pd.budget().inflate) return Read(pd, false);
  Messages.clear();
  PartialTrailingMessage = false;
  Raw.reset();
  Checked = 0;
  Error err = CheckInPlace(pd.rest(), Checked, PartialTrailingMessage);
  pd.SkipRest();
  return err;
}

Error MessageSet::Read(PacketDecoder& pd, bool keep) {
  Messages.clear();
  PartialTrailingMessage = false;
  Raw.reset();
  Checked = 0;
  while (pd.remaining() > 0) {
    MessageBlock b;
    Error err = b.Decode(pd);
    if (err.kind() == Error::kInsufficientData) {
      PartialTrailingMessage = true;
      return {};
    }
    if (err) return err;
    if (pd.nested()) {
      // Records made from decompressed bytes count against the same budget as those bytes: a
      // 26-byte inner message is a record several times its size.
      size_t& left = pd.budget().decompressLeft;
      if (left < sizeof(MessageBlock)) return OverDecompressLimit();
      left -= sizeof(MessageBlock);
    }
    if (keep)
      Messages.push_back(std::move(b));
    else
      ++Checked;
  }
  return {};
}

}  // namespace nk::kafkawire
