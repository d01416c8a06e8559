#pragma once
// Byte-level pieces of the controller's record stream: integer forms, byte sources and sinks,
// and the definitions of types as the stream carries them.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
// Records and lists nested deeper than this in a skipped field, or definitions reaching deeper
// than this, are refused.
constexpr int kMaxDepth = 100;

// The text of the error that reports the end of the stream before a message began.
inline constexpr std::string_view kEndOfStream = "EOF";
inline bool IsEndOfStream(const util::Error& err) { return err && err.What() == kEndOfStream; }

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

inline void PutUint(std::string& b, uint64_t v) {
  if (v < 0x80) {
    b.push_back(static_cast<char>(v));
    return;
  }
  char tmp[9];
  int n = 0;
  for (uint64_t x = v; x; x >>= 8) n++;
  tmp[0] = static_cast<char>(-n);
  for (int i = 0; i < n; i++) tmp[1 + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
  b.append(tmp, static_cast<size_t>(n + 1));
}
inline void PutInt(std::string& b, int64_t v) {
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(b, u);
}
inline void PutString(std::string& b, std::string_view s) {
  PutUint(b, s.size());
  b.append(s);
}

struct WireType;
using TypeTable = std::unordered_map<int64_t, WireType>;

// A cursor over one message.
struct In {
  const uint8_t* p;
  const uint8_t* end;
  const TypeTable* types = nullptr;  // for skipping fields by their definition
  int depth = 0;

  size_t Left() const { return static_cast<size_t>(end - p); }
  uint64_t Uint() {
    if (p == end) Fail("unexpected end of message");
    uint8_t c = *p++;
    if (c < 0x80) return c;
    int n = -static_cast<int8_t>(c);
    if (n > 8) Fail("invalid unsigned integer count byte");
    if (Left() < static_cast<size_t>(n)) Fail("unexpected end of message");
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | *p++;
    return v;
  }
  int64_t Int() {
    uint64_t u = Uint();
    return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  }
  // A length or count of items that each take at least min_item bytes.
  size_t Count(size_t min_item = 1) {
    uint64_t n = Uint();
    if (n > Left() / min_item) Fail("length " + std::to_string(n) + " exceeds the bytes left");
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

// Reads the definition record that follows a negative type number.
WireType ParseWireType(In& in);

// Skips one value of type id as in.types defines it.
void Skip(In& in, int64_t id);

}  // namespace wire
}  // namespace nk::parapet
