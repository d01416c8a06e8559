#include "kafkawire/packet.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

namespace nk::kafkawire {
namespace {

constexpr int64_t kMaxInt32 = 2147483647;

void WriteBig32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

}  // namespace

// Every message of every request is checked: libdeflate's CRC-32 folds with carry-less multiplies
// where the processor has them, several times zlib's speed on messages of a few KiB.
uint32_t Crc32Of(const char* p, size_t n) { return libdeflate_crc32(0, p, n); }

size_t StringEntryBytes(std::string_view s) {
  return sizeof(std::string) + (s.size() > 15 ? s.size() + 1 : 0);
}

DecodeBudget BudgetFor(size_t inputBytes, Inflate inflate) {
  size_t cap = size_t(kMaxRequestSize);
  size_t left = inputBytes > (cap - kDecompressFloor) / kDecompressRatio
                    ? cap
                    : std::min(cap, kDecompressFloor + kDecompressRatio * inputBytes);
  return DecodeBudget{left, inflate == Inflate::kYes};
}

// ---- encoder ----

void PacketEncoder::StartWriting(char* out) {
  raw_ = out;
  off_ = 0;
  stack_.clear();
  nextCompressed_ = 0;
}

Error PacketEncoder::PutArrayLength(size_t n) {
  if (sizing() && n > size_t(kMaxInt32))
    return Error::Encoding("array too long (" + std::to_string(n) + ")");
  PutInt32(int32_t(n));
  return {};
}

Error PacketEncoder::PutBytes(const Bytes& b) {
  if (!b) {
    PutInt32(-1);
    return {};
  }
  if (sizing() && b->size() > size_t(kMaxInt32))
    return Error::Encoding("byteslice too long (" + std::to_string(b->size()) + ")");
  PutInt32(int32_t(b->size()));
  return PutRawBytes(*b);
}

Error PacketEncoder::PutRawBytes(std::string_view b) {
  if (sizing()) {
    if (b.size() > size_t(kMaxInt32))
      return Error::Encoding("byteslice too long (" + std::to_string(b.size()) + ")");
  } else if (!b.empty()) {
    std::memcpy(raw_ + off_, b.data(), b.size());
  }
  off_ += int64_t(b.size());
  return {};
}

Error PacketEncoder::PutString(std::string_view s) {
  if (sizing() && s.size() > 32767)
    return Error::Encoding("string too long (" + std::to_string(s.size()) + ")");
  PutInt16(int16_t(s.size()));
  if (!sizing() && !s.empty()) std::memcpy(raw_ + off_, s.data(), s.size());
  off_ += int64_t(s.size());
  return {};
}

Error PacketEncoder::PutStringArray(const std::vector<std::string>& list) {
  if (auto err = PutArrayLength(list.size())) return err;
  for (const auto& s : list)
    if (auto err = PutString(s)) return err;
  return {};
}

Error PacketEncoder::PutInt32Array(const std::vector<int32_t>& list) {
  if (auto err = PutArrayLength(list.size())) return err;
  for (int32_t v : list) PutInt32(v);
  return {};
}

Error PacketEncoder::PutInt64Array(const std::vector<int64_t>& list) {
  if (auto err = PutArrayLength(list.size())) return err;
  for (int64_t v : list) PutInt64(v);
  return {};
}

void PacketEncoder::Push(PushField f) {
  stack_.emplace_back(f, off_);
  off_ += 4;
}

Error PacketEncoder::Pop() {
  auto [f, start] = stack_.back();
  stack_.pop_back();
  if (sizing()) return {};
  char* at = raw_ + start;
  if (f == PushField::kLength)
    WriteBig32(at, uint32_t(off_ - start - 4));
  else
    WriteBig32(at, Crc32Of(at + 4, size_t(off_ - start - 4)));
  return {};
}

// ---- decoder ----

Error PacketDecoder::Short() {
  off_ = raw_.size();
  return Error::InsufficientData();
}

Error PacketDecoder::GetCount(uint32_t& n) {
  int32_t v;
  if (auto err = GetInt32(v)) return err;
  n = uint32_t(v);
  return {};
}

Error PacketDecoder::GetArrayLength(int32_t& n) {
  uint32_t u;
  if (auto err = GetCount(u)) {
    n = -1;
    return err;
  }
  if (u > remaining()) {
    n = -1;
    return Short();
  }
  if (u > kMaxArrayLength) {
    n = -1;
    return Error::Decoding("invalid array length");
  }
  n = int32_t(u);
  return {};
}

Error PacketDecoder::GetBytes(Bytes& b) {
  int32_t n;
  if (auto err = GetInt32(n)) return err;
  if (n < -1) return Error::Decoding("invalid byteslice length");
  if (n == -1) {
    b.reset();
    return {};
  }
  if (size_t(n) > remaining()) return Short();
  b = Next(size_t(n));
  off_ += size_t(n);
  return {};
}

Error PacketDecoder::GetString(std::string& s) {
  std::string_view v;
  if (auto err = GetStringView(v)) return err;
  s.assign(v);
  return {};
}

Error PacketDecoder::GetStringView(std::string_view& s) {
  int16_t n;
  if (auto err = GetInt16(n)) return err;
  if (n < -1) return Error::Decoding("invalid string length");
  if (n <= 0) {
    s = {};
    return {};
  }
  if (size_t(n) > remaining()) return Short();
  s = Next(size_t(n));
  off_ += size_t(n);
  return {};
}

Error PacketDecoder::GetStringArray(std::vector<std::string>& list) {
  uint32_t n;
  if (auto err = GetCount(n)) return err;
  list.clear();
  if (n == 0) return {};
  if (n > remaining()) return Short();
  list.reserve(std::min<size_t>(n, remaining() / 2));
  for (uint32_t i = 0; i < n; i++) {
    std::string s;
    if (auto err = GetString(s)) return err;
    if (auto err = Entry(StringEntryBytes(s))) return err;
    list.push_back(std::move(s));
  }
  return {};
}

Error PacketDecoder::GetInt32Array(std::vector<int32_t>& list) {
  uint32_t n;
  if (auto err = GetCount(n)) return err;
  list.clear();
  if (uint64_t(n) * 4 > remaining()) return Short();
  list.resize(n);
  for (auto& v : list) (void)GetInt32(v);
  return {};
}

Error PacketDecoder::GetInt64Array(std::vector<int64_t>& list) {
  uint32_t n;
  if (auto err = GetCount(n)) return err;
  list.clear();
  if (uint64_t(n) * 8 > remaining()) return Short();
  list.resize(n);
  for (auto& v : list) (void)GetInt64(v);
  return {};
}

Error PacketDecoder::GetSubset(int32_t n, std::optional<PacketDecoder>& sub) {
  if (n < 0) return Error::Decoding("invalid subset size");
  if (size_t(n) > remaining()) return Short();
  sub.emplace(Next(size_t(n)), budget_, nested_);
  off_ += size_t(n);
  return {};
}

Error PacketDecoder::Entry(size_t heapBytes) {
  if (budget_->entriesLeft == 0) return Error::Decoding("too many entries in one frame");
  budget_->entriesLeft--;
  budget_->entryBytes += heapBytes;
  return {};
}

Error PacketDecoder::Push(PushField f) {
  if (remaining() < 4) return Short();
  stack_.emplace_back(f, off_);
  off_ += 4;
  return {};
}

Error PacketDecoder::Pop() {
  auto [f, start] = stack_.back();
  stack_.pop_back();
  const char* at = raw_.data() + start;
  uint32_t stored = ReadBig32(at);
  size_t covered = off_ - start - 4;
  if (f == PushField::kLength) {
    if (int64_t(covered) != int64_t(int32_t(stored)))
      return Error::Decoding("length field invalid");
  } else if (Crc32Of(at + 4, covered) != stored) {
    return Error::Decoding("CRC didn't match");
  }
  return {};
}

}  // namespace nk::kafkawire
