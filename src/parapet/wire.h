#pragma once
// Byte-level pieces of the controller's record stream: integer forms, byte sources and sinks,
// and the definitions of types as the stream carries them.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rusage/monitor.h"
#include "util/error.h"

namespace nk::parapet {

// Type numbers known to both sides without a definition.
enum WireId : int64_t {
  kBool = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kBytes = 5,
  kString = 6,
  kComplex = 7,
  kInterface = 8,
};
// Defined types are numbered from here on; a definition numbered below it is refused.
constexpr int64_t kFirstDefinedId = 64;
// A value or definition message longer than this is refused.
constexpr uint64_t kMaxMessageBytes = 64ull << 20;
// What decoding one value may allocate: this many bytes per byte of its message, and a mebibyte
// more for any message (a list of short messages without payload takes ~33 bytes per byte).
// Every heap block decoding makes is counted as the allocator lays it out (HeapBlockBytes): the
// buffers of lists, texts and byte strings too long to live inside their holder, map entries and
// records, so that an element of a byte or two cannot become a whole record unchecked. Whatever
// its size, no message may take more than kMaxBudget.
constexpr uint64_t kBudgetPerByte = 32;
constexpr uint64_t kBudgetFloor = 1 << 20;
constexpr uint64_t kMaxBudget = 256ull << 20;
constexpr uint64_t MessageBudget(uint64_t messageBytes) {
  return std::min(kBudgetFloor + kBudgetPerByte * messageBytes, kMaxBudget);
}
// What one heap block of n bytes takes from the system: as the allocator sizes it, its size class
// or its pages.
inline uint64_t HeapBlockBytes(uint64_t n) { return rusage::AllocatedSize(n); }
// Texts up to this long live inside their holder, without a heap block of their own.
constexpr size_t kInlineText = 15;

// Records and lists nested deeper than this in a skipped field, or definitions reaching deeper
// than this, are refused.
constexpr int kMaxDepth = 100;

// The text of the error that reports the end of the stream before a message began.
inline constexpr std::string_view kEndOfStream = "EOF";
inline bool IsEndOfStream(const util::Error& err) { return err && err.What() == kEndOfStream; }
// The text of the error a non-blocking reader returns when no byte has arrived yet: a decoder
// then stops where it is and goes on at the next call.
inline constexpr std::string_view kWouldBlock = "would block";
inline bool IsWouldBlock(const util::Error& err) { return err && err.What() == kWouldBlock; }
// That error, made once.
inline const util::Error& WouldBlock() {
  static const util::Error e{std::string(kWouldBlock)};
  return e;
}

// Where an encoder writes; each message is handed over in one call.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual util::Error Write(std::string_view bytes) = 0;
};

// Where a decoder reads; a return of 0 bytes without error is the end of input.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual util::Result<size_t> Read(char* buf, size_t n) = 0;
};

class StringWriter : public ByteWriter {
 public:
  util::Error Write(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  std::string data;
};

class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view data_;
};

namespace wire {

// Internal failure of encoding or decoding, turned into an error at the public boundary.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Fail(const std::string& what);
// A name from the stream as a failure's text shows it: quoted, its control bytes escaped, cut
// short (the texts end up in log lines).
std::string ShownName(std::string_view name);

// Writes v in the stream's unsigned form (one byte below 0x80, else the negated byte count and
// the bytes, most significant first) to out, which has room for 9 bytes; returns the length.
inline size_t UintForm(uint64_t v, char* out) {
  if (v < 0x80) {
    out[0] = static_cast<char>(v);
    return 1;
  }
  int n = (71 - std::countl_zero(v)) / 8;  // significant bytes, 1..8
  uint64_t top = v << (64 - 8 * n);        // those bytes first
  if constexpr (std::endian::native == std::endian::little) top = __builtin_bswap64(top);
  out[0] = static_cast<char>(-n);
  std::memcpy(out + 1, &top, 8);
  return static_cast<size_t>(n) + 1;
}
inline uint64_t IntForm(int64_t v) {
  return v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
}

// Copies n bytes from s to d (which do not overlap) without a call for the short texts records
// are mostly made of.
[[gnu::always_inline]] inline void CopyText(char* d, const char* s, size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
    } else if (n > 0) {
      d[0] = s[0];
      d[n / 2] = s[n / 2];
      d[n - 1] = s[n - 1];
    }
  } else if (n <= 64) {
    for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(d + i, s + i, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else {
    std::memcpy(d, s, n);
  }
}

inline void PutUint(std::string& b, uint64_t v) {
  char tmp[9];
  b.append(tmp, UintForm(v, tmp));
}
inline void PutInt(std::string& b, int64_t v) { PutUint(b, IntForm(v)); }
inline void PutString(std::string& b, std::string_view s) {
  PutUint(b, s.size());
  b.append(s);
}

// A growing byte buffer written through a raw cursor, for encoding values.
class Out {
 public:
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Makes room for n more bytes and returns where they go; Advance(k <= n) keeps k of them.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
    return p_;
  }
  void Advance(size_t n) { p_ += n; }

  void Byte(uint8_t c) {
    *Room(1) = static_cast<char>(c);
    p_++;
  }
  void Append(const void* data, size_t n) {
    if (n) std::memcpy(Room(n), data, n);
    p_ += n;
  }
  [[gnu::always_inline]] void Uint(uint64_t v) { p_ += UintForm(v, Room(9)); }
  void Int(int64_t v) { Uint(IntForm(v)); }
  [[gnu::always_inline]] void String(std::string_view s) {
    char* q = Room(9 + s.size());
    q += UintForm(s.size(), q);
    CopyText(q, s.data(), s.size());
    p_ = q + s.size();
  }

  char* data() { return buf_.get(); }
  size_t size() const { return static_cast<size_t>(p_ - buf_.get()); }
  std::string_view View() const { return {buf_.get(), size()}; }
  void Clear() { p_ = buf_.get(); }

 private:
  void Grow(size_t n);

  std::unique_ptr<char[]> buf_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

[[noreturn]] void FailEndOfMessage();
[[noreturn]] void FailCountByte();
[[noreturn]] void FailLength(uint64_t n);
[[noreturn]] void FailBudget();

struct WireType;
using TypeTable = std::unordered_map<int64_t, WireType>;

// A cursor over one message.
struct In {
  const uint8_t* p;
  const uint8_t* end;
  const TypeTable* types = nullptr;  // for skipping fields by their definition
  int depth = 0;
  uint64_t budget = 0;  // bytes decoding may still allocate

  // Takes n bytes from the allocation budget before they are allocated.
  void Spend(uint64_t n) {
    if (n > budget) [[unlikely]]
      FailBudget();
    budget -= n;
  }
  // Takes what one heap block of n bytes holds (none for n == 0).
  void SpendBlock(uint64_t n) {
    if (n) Spend(HeapBlockBytes(n));
  }

  size_t Left() const { return static_cast<size_t>(end - p); }
  uint64_t Uint() {
    if (p == end) [[unlikely]]
      FailEndOfMessage();
    uint8_t c = *p;
    if (c < 0x80) [[likely]] {
      p++;
      return c;
    }
    size_t n = static_cast<uint8_t>(-static_cast<int8_t>(c));
    if (n > 8) [[unlikely]]
      FailCountByte();
    if (Left() < n + 1) [[unlikely]]
      FailEndOfMessage();
    uint64_t v = 0;
    for (size_t i = 1; i <= n; i++) v = v << 8 | p[i];
    p += n + 1;
    return v;
  }
  int64_t Int() {
    uint64_t u = Uint();
    return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  }
  // A length or count of items that each take at least min_item bytes.
  size_t Count(size_t min_item = 1) {
    uint64_t n = Uint();
    if (n > Left() / min_item) [[unlikely]]
      FailLength(n);
    return static_cast<size_t>(n);
  }
  std::string_view Bytes() {
    size_t n = Count();
    std::string_view s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
};

// One type definition received on the stream.
struct WireType {
  enum Kind : uint8_t {
    kArray,
    kSlice,
    kStruct,
    kMap,
    kGobEncoder,
    kBinaryMarshaler,
    kTextMarshaler
  };
  Kind kind = kStruct;
  std::string name;
  int64_t elem = 0;  // array, list, map element
  int64_t key = 0;   // map key
  int64_t len = 0;   // array length
  struct Field {
    std::string name;
    int64_t id;
  };
  std::vector<Field> fields;
};

// Reads the definition record that follows a negative type number; a record definition of more
// than max_fields fields is refused before any of them is stored.
WireType ParseWireType(In& in, size_t max_fields);

// Skips one value of type id as in.types defines it.
void Skip(In& in, int64_t id);

}  // namespace wire
}  // namespace nk::parapet
