#pragma once
// The primitives of the Kafka wire protocol: a two-pass packet encoder (size, then write into one
// buffer of the exact size) and a bounded decoder over a frame that is already in memory.
//
// Byte fields and subsets are views into the decoded input: the input must outlive the records
// decoded from it. Strings are copies.

#include <bit>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kafkawire/errors.h"

namespace nk::kafkawire {

// Kafka bytes: absent (null on the wire) or a view of the bytes, possibly empty.
using Bytes = std::optional<std::string_view>;

// The big-endian 32-bit field at p (a frame's size, a correlation ID, a checksum).
inline uint32_t ReadBig32(const char* p) {
  return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 |
         uint32_t(uint8_t(p[2])) << 8 | uint32_t(uint8_t(p[3]));
}

// The CRC-32 (IEEE) of n bytes at p, as a message's checksum field holds it.
uint32_t Crc32Of(const char* p, size_t n);

// Largest encoding (and so largest frame) the codec produces or accepts.
inline constexpr int64_t kMaxRequestSize = 104857600;
// Largest element count of one decoded array.
inline constexpr uint32_t kMaxArrayLength = 131070;
// Largest count of entries (topics, partitions, names of a list) one decoded frame may hold in
// all its arrays together: each is a record many times its bytes on the wire.
inline constexpr size_t kMaxFrameEntries = kMaxArrayLength;
// Decompressed bytes one decoded frame may produce in total, the records decoded from them
// included: this floor plus kDecompressRatio per input byte, and never more than kMaxRequestSize.
inline constexpr size_t kDecompressFloor = 1 << 20;
inline constexpr size_t kDecompressRatio = 256;

// The fields that are written or checked after the bytes they cover.
enum class PushField : uint8_t {
  kLength,  // int32 count of the bytes that follow it
  kCrc32,   // CRC-32 (IEEE) of the bytes that follow it
};

class PacketEncoder {
 public:
  // A sizing encoder: counts bytes and does every check.
  PacketEncoder() = default;

  bool sizing() const { return raw_ == nullptr; }
  int64_t offset() const { return off_; }

  void PutInt8(int8_t v) { PutBig(uint8_t(v)); }
  void PutInt16(int16_t v) { PutBig(uint16_t(v)); }
  void PutInt32(int32_t v) { PutBig(uint32_t(v)); }
  void PutInt64(int64_t v) { PutBig(uint64_t(v)); }
  Error PutArrayLength(size_t n);
  Error PutBytes(const Bytes& b);
  Error PutRawBytes(std::string_view b);
  Error PutString(std::string_view s);
  Error PutStringArray(const std::vector<std::string>& list);
  Error PutInt32Array(const std::vector<int32_t>& list);
  Error PutInt64Array(const std::vector<int64_t>& list);
  void Push(PushField f);
  Error Pop();

  // Compressed values are made once per encoding: the sizing pass compresses and keeps the result
  // here in visiting order, the writing pass takes them back in the same order.
  void KeepCompressed(std::string b) { compressed_.push_back(std::move(b)); }
  const std::string& LastCompressed() const { return compressed_.back(); }
  const std::string& NextCompressed() { return compressed_[nextCompressed_++]; }

  // Turns a sizing encoder that has run into the writing encoder over out (of offset() bytes).
  void StartWriting(char* out);

 private:
  template <class U>
  void PutBig(U v) {
    if (raw_) {
      for (size_t i = 0; i < sizeof(U); i++)
        raw_[off_ + i] = char(uint8_t(v >> (8 * (sizeof(U) - 1 - i))));
    }
    off_ += sizeof(U);
  }

  char* raw_ = nullptr;
  int64_t off_ = 0;
  // Fields open at once: a handful, kept in place (an encoder is made per encoding).
  boost::container::small_vector<std::pair<PushField, int64_t>, 4> stack_;
  std::vector<std::string> compressed_;
  size_t nextCompressed_ = 0;
};

// What one decoded frame may still spend, shared by the frame's decoder and its subsets.
struct DecodeBudget {
  size_t decompressLeft = 0;
  // false: compressed message values are kept as received, not inflated (see Message::Raw).
  bool inflate = true;
  // Entries the frame may still decode, and the heap bytes those decoded so far hold.
  size_t entriesLeft = kMaxFrameEntries;
  size_t entryBytes = 0;
};

// Whether a decode inflates compressed message sets.
enum class Inflate : bool { kNo = false, kYes = true };

class PacketDecoder {
 public:
  PacketDecoder(std::string_view raw, DecodeBudget* budget, bool nested = false)
      : raw_(raw), budget_(budget), nested_(nested) {}

  // Integers: on a short read the value is -1 and the position moves to the end.
  Error GetInt8(int8_t& v) { return GetBig(v); }
  Error GetInt16(int16_t& v) { return GetBig(v); }
  Error GetInt32(int32_t& v) { return GetBig(v); }
  Error GetInt64(int64_t& v) { return GetBig(v); }
  Error GetArrayLength(int32_t& n);
  Error GetBytes(Bytes& b);
  Error GetString(std::string& s);
  // GetString's string as a view into the input, for a caller that copies it where it is kept.
  Error GetStringView(std::string_view& s);
  Error GetStringArray(std::vector<std::string>& list);
  Error GetInt32Array(std::vector<int32_t>& list);
  Error GetInt64Array(std::vector<int64_t>& list);
  // A decoder over the next n bytes, which it then skips.
  Error GetSubset(int32_t n, std::optional<PacketDecoder>& sub);
  // One more entry of a decoded map or list, holding heapBytes: refused past the frame's
  // kMaxFrameEntries.
  Error Entry(size_t heapBytes);
  Error Push(PushField f);
  Error Pop();

  size_t remaining() const { return raw_.size() - off_; }
  // Passes over the bytes not read yet, as if read.
  void SkipRest() { off_ = raw_.size(); }
  // The bytes not read yet.
  std::string_view rest() const { return Next(remaining()); }
  DecodeBudget& budget() { return *budget_; }
  // True inside a set that was itself decompressed: compressed messages may not nest further.
  bool nested() const { return nested_; }

 private:
  // The next n bytes, n within remaining().
  std::string_view Next(size_t n) const { return std::string_view(raw_.data() + off_, n); }
  // Out of line, so that the readers of fixed fields stay small enough to be inlined.
  [[gnu::cold, gnu::noinline]] Error Short();
  template <class T>
  Error GetBig(T& v) {
    if (remaining() < sizeof(T)) [[unlikely]] {
      v = -1;
      return Short();
    }
    using U = std::make_unsigned_t<T>;
    U u;
    std::memcpy(&u, raw_.data() + off_, sizeof(U));
    if constexpr (std::endian::native == std::endian::little) {
      if constexpr (sizeof(U) == 2) u = __builtin_bswap16(u);
      if constexpr (sizeof(U) == 4) u = __builtin_bswap32(u);
      if constexpr (sizeof(U) == 8) u = __builtin_bswap64(u);
    }
    off_ += sizeof(T);
    v = T(u);
    return {};
  }
  Error GetCount(uint32_t& n);

  std::string_view raw_;
  size_t off_ = 0;
  // Fields open at once: a handful, kept in place (a decoder is made per frame and per subset).
  boost::container::small_vector<std::pair<PushField, size_t>, 4> stack_;
  DecodeBudget* budget_;
  bool nested_;
};

// Two-pass encoding of anything with `Error Encode(PacketEncoder&) const`: the sizing pass checks
// every limit, then one buffer of the exact size is written. On failure out is left unchanged.
template <class E>
Error Encode(const E& e, std::string& out) {
  PacketEncoder pe;
  if (auto err = e.Encode(pe)) return err;
  int64_t n = pe.offset();
  if (n < 0 || n > kMaxRequestSize)
    return Error::Encoding("invalid request size (" + std::to_string(n) + ")");
  std::string buf(size_t(n), '\0');
  pe.StartWriting(buf.data());
  if (auto err = e.Encode(pe)) return err;
  out = std::move(buf);
  return {};
}

DecodeBudget BudgetFor(size_t inputBytes, Inflate inflate = Inflate::kYes);

// Heap bytes of a decoded entry: a string (its own buffer past the inline 15 bytes), a node of a
// std::map (three links and a colour before the value, rounded as the allocator rounds).
size_t StringEntryBytes(std::string_view s);
template <class K, class V>
inline constexpr size_t kMapNodeBytes = (32 + sizeof(std::pair<const K, V>) + 15) / 16 * 16;

// Decodes the whole of buf into d (`Error Decode(PacketDecoder&)`); bytes left over give
// "invalid length". An absent buffer decodes nothing and succeeds. entryBytes, when given, is set
// to the heap bytes the decoded entries of maps and lists hold (DecodeBudget::entryBytes).
template <class D>
Error Decode(Bytes buf, D& d, Inflate inflate = Inflate::kYes, size_t* entryBytes = nullptr) {
  if (!buf) return {};
  DecodeBudget budget = BudgetFor(buf->size(), inflate);
  PacketDecoder pd(*buf, &budget);
  Error err = d.Decode(pd);
  if (entryBytes) *entryBytes = budget.entryBytes;
  if (err) return err;
  if (pd.remaining() != 0) return Error::Decoding("invalid length");
  return {};
}

// The same for a body whose layout depends on a version (`Error Decode(PacketDecoder&, int16_t)`).
template <class D>
Error VersionedDecode(Bytes buf, D& d, int16_t version, Inflate inflate = Inflate::kYes) {
  if (!buf) return {};
  DecodeBudget budget = BudgetFor(buf->size(), inflate);
  PacketDecoder pd(*buf, &budget);
  if (auto err = d.Decode(pd, version)) return err;
  if (pd.remaining() != 0) return Error::Decoding("invalid length");
  return {};
}

}  // namespace nk::kafkawire
