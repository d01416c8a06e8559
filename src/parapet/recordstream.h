#pragma once
// The controller's self-describing typed record stream, generic over described records.
//
// RecordEncoder writes, per call, the definitions of every type reachable from the value's type
// that this stream has not defined yet (depth first), then the value; zero-valued fields are left
// out. RecordDecoder reads definitions until one value, checks that the value's type and every
// type it reaches are defined and fit the destination, matches record fields by name and skips
// fields the destination does not have. Type numbers are process-wide, from 65 on.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/gotime.h"
#include "common/record.h"
#include "parapet/wire.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::parapet {
namespace detail {

using common::Bytes;
using common::RawJSON;
using common::Time;

using common::IsMap;
using common::IsRef;
using common::IsVector;

template <class V>
constexpr bool kSigned = std::is_same_v<V, util::Duration> || std::is_enum_v<V> ||
                         (std::is_integral_v<V> && std::is_signed_v<V>);
template <class V>
constexpr bool kUnsigned =
    std::is_integral_v<V>&& std::is_unsigned_v<V> && !std::is_same_v<V, bool>;
template <class V>
constexpr bool kByteString = std::is_same_v<V, Bytes> || std::is_same_v<V, RawJSON>;

// A type as the encoder defines it; one per C++ type, numbered once per process.
struct TypeDesc {
  enum Kind { kBuiltin, kSlice, kMap, kStruct, kTime };
  Kind kind = kBuiltin;
  int64_t builtin = 0;
  std::string name;
  const TypeDesc* (*elem)() = nullptr;
  const TypeDesc* (*key)() = nullptr;
  std::vector<std::pair<std::string_view, const TypeDesc* (*)()>> fields;
  mutable std::atomic<int64_t> id{0};
  mutable std::string def;  // the definition message after its byte count, once numbered
};

// Numbers every type reachable from d that has no number yet (depth first) and prepares its
// definition message.
void Number(const TypeDesc& d);
inline int64_t IdOf(const TypeDesc& d) {
  return d.kind == TypeDesc::kBuiltin ? d.builtin : d.id.load(std::memory_order_acquire);
}

template <class V>
const TypeDesc* Desc();

template <class T>
constexpr auto FieldNames() {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  std::array<std::string_view, boost::mp11::mp_size<Members>::value> names{};
  size_t i = 0;
  boost::mp11::mp_for_each<Members>([&](auto D) { names[i++] = D.name; });
  return names;
}

template <class T, size_t I>
using FieldType = std::remove_cvref_t<
    decltype(std::declval<T&>().*
             boost::mp11::mp_at_c<boost::describe::describe_members<T, boost::describe::mod_public>,
                                  I>::pointer)>;

template <class V>
TypeDesc* MakeDesc() {
  auto* d = new TypeDesc;  // lives for the process
  if constexpr (std::is_same_v<V, bool>) {
    d->builtin = kBool, d->name = "bool";
  } else if constexpr (kSigned<V>) {
    d->builtin = kInt, d->name = "int";
  } else if constexpr (kUnsigned<V>) {
    d->builtin = kUint, d->name = "uint";
  } else if constexpr (std::is_same_v<V, double>) {
    d->builtin = kFloat, d->name = "float64";
  } else if constexpr (kByteString<V>) {
    d->builtin = kBytes, d->name = "[]uint8";
  } else if constexpr (std::is_same_v<V, std::string>) {
    d->builtin = kString, d->name = "string";
  } else if constexpr (std::is_same_v<V, Time>) {
    d->kind = TypeDesc::kTime, d->name = "Time";
  } else if constexpr (IsVector<V>::value) {
    using E = typename V::value_type;
    d->kind = TypeDesc::kSlice;
    d->elem = &Desc<E>;
    d->name = std::string(IsRef<E>::value ? "[]*" : "[]") + Desc<E>()->name;
  } else if constexpr (IsMap<V>::value) {
    using M = typename V::value_type;
    d->kind = TypeDesc::kMap;
    d->key = &Desc<typename M::key_type>;
    d->elem = &Desc<typename M::mapped_type>;
    d->name =
        "map[" + Desc<typename M::key_type>()->name + "]" + Desc<typename M::mapped_type>()->name;
  } else {
    static_assert(common::Record<V>, "no record stream form for this type");
    d->kind = TypeDesc::kStruct;
    d->name = std::string(RecordName(static_cast<const V*>(nullptr)));
    boost::mp11::mp_for_each<boost::describe::describe_members<V, boost::describe::mod_public>>(
        [&](auto D) {
          using F = std::remove_cvref_t<decltype(std::declval<V&>().*D.pointer)>;
          d->fields.emplace_back(D.name, &Desc<F>);
        });
  }
  return d;
}

template <class V>
const TypeDesc* Desc() {
  if constexpr (IsRef<V>::value) {
    return Desc<typename V::element_type>();  // references are transparent
  } else {
    static const TypeDesc* d = MakeDesc<V>();
    return d;
  }
}

// ---- Encoding ----

// Writes t's 16-byte form at q; returns where it ends.
char* PutTimeAt(char* q, const Time& t);

template <class V>
bool IsZero(const V& v) {
  if constexpr (std::is_same_v<V, std::string> || IsVector<V>::value || std::is_same_v<V, Bytes>) {
    return v.empty();
  } else if constexpr (std::is_same_v<V, RawJSON>) {
    return v.data.empty();
  } else if constexpr (std::is_same_v<V, util::Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_arithmetic_v<V> || std::is_enum_v<V>) {
    return v == V{};
  } else if constexpr (std::is_same_v<V, Time>) {
    return v.IsZero() && v.IsUTC();
  } else if constexpr (IsMap<V>::value || IsRef<V>::value) {
    return !v;  // an existing empty map is sent
  } else {
    return false;  // a record held by value is always sent
  }
}

template <class V>
void Put(wire::Out& b, const V& v);

// Values whose form is bounded by what the value itself says (texts and numbers): a record made
// only of them makes room for all its fields at once and writes them through a bare cursor.
template <class V>
constexpr bool kFlat =
    std::is_same_v<V, bool> || kSigned<V> || kUnsigned<V> || std::is_same_v<V, double> ||
    std::is_same_v<V, std::string> || std::is_same_v<V, Time>;
template <class T>
struct FlatMember {
  template <class D>
  using fn =
      std::bool_constant<kFlat<std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>>>;
};
template <class T>
constexpr bool kFlatRecord =
    boost::mp11::mp_all_of_q<boost::describe::describe_members<T, boost::describe::mod_public>,
                             FlatMember<T>>::value;

// The most bytes a flat value takes.
template <class V>
size_t FlatRoom(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return 9 + v.size();
  } else if constexpr (std::is_same_v<V, Time>) {
    return 16;
  } else {
    return 9;
  }
}

// Writes a flat value at q, which has room for FlatRoom(v) bytes; returns where it ends.
template <class V>
[[gnu::always_inline]] inline char* PutFlat(char* q, const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    *q = v ? 1 : 0;
    return q + 1;
  } else if constexpr (std::is_same_v<V, util::Duration>) {
    return q + wire::UintForm(wire::IntForm(v.count()), q);
  } else if constexpr (kSigned<V>) {
    return q + wire::UintForm(wire::IntForm(static_cast<int64_t>(v)), q);
  } else if constexpr (kUnsigned<V>) {
    return q + wire::UintForm(v, q);
  } else if constexpr (std::is_same_v<V, double>) {
    return q + wire::UintForm(__builtin_bswap64(std::bit_cast<uint64_t>(v)), q);
  } else if constexpr (std::is_same_v<V, std::string>) {
    q += wire::UintForm(v.size(), q);
    wire::CopyText(q, v.data(), v.size());
    return q + v.size();
  } else {
    static_assert(std::is_same_v<V, Time>);
    return PutTimeAt(q, v);
  }
}

template <class T>
void PutRecord(wire::Out& b, const T& r) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  int64_t last = -1, i = 0;
  if constexpr (kFlatRecord<T>) {
    // A field number's step is one byte below 128 fields.
    static_assert(boost::mp11::mp_size<Members>::value < 0x80);
    size_t room = 1;
    boost::mp11::mp_for_each<Members>([&](auto D) { room += 1 + FlatRoom(r.*D.pointer); });
    char* const start = b.Room(room);
    char* q = start;
    boost::mp11::mp_for_each<Members>([&](auto D) {
      const auto& f = r.*D.pointer;
      if (!IsZero(f)) {
        *q++ = static_cast<char>(i - last);
        last = i;
        q = PutFlat(q, f);
      }
      i++;
    });
    *q++ = 0;
    b.Advance(static_cast<size_t>(q - start));
  } else {
    boost::mp11::mp_for_each<Members>([&](auto D) {
      const auto& f = r.*D.pointer;
      if (!IsZero(f)) {
        b.Uint(static_cast<uint64_t>(i - last));
        last = i;
        Put(b, f);
      }
      i++;
    });
    b.Byte(0);
  }
}

template <class V>
void Put(wire::Out& b, const V& v) {
  if constexpr (kFlat<V> || std::is_same_v<V, util::Duration>) {
    char* const q = b.Room(FlatRoom(v));
    b.Advance(static_cast<size_t>(PutFlat(q, v) - q));
  } else if constexpr (std::is_same_v<V, Bytes>) {
    b.String(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<V, RawJSON>) {
    b.String(v.data);
  } else if constexpr (IsVector<V>::value) {
    b.Uint(v.size());
    for (const auto& e : v) Put(b, e);
  } else if constexpr (IsMap<V>::value) {
    b.Uint(v->size());
    for (const auto& [k, e] : *v) {
      Put(b, k);
      Put(b, e);
    }
  } else if constexpr (IsRef<V>::value) {
    if (!v) wire::Fail("encodeArray: nil element");
    Put(b, *v);
  } else {
    PutRecord(b, v);
  }
}

// ---- Decoding ----

// How one received type fills one destination type.
struct Plan {
  int64_t id = 0;
  const Plan* elem = nullptr;
  const Plan* key = nullptr;
  // A received record field: the setter that decodes its value into the destination record (or
  // skips it), its received type and how that fills the destination field.
  struct Field {
    void (*get)(wire::In& in, void* record, const Field& f);
    int64_t id;
    const Plan* plan;
  };
  std::vector<Field> fields;  // by received field number
};

Time GetTime(wire::In& in);
template <class V>
void Get(wire::In& in, V& v, const Plan& p);

// What one entry of map M (its node: three links and a colour word beside the pair) and one
// shared record E (with its two counts and the table of its deleter) take from the heap.
template <class M>
uint64_t MapNodeBytes() {
  static const uint64_t n = HeapBlockBytes(sizeof(typename M::value_type) + 4 * sizeof(void*));
  return n;
}
template <class E>
uint64_t SharedBytes() {
  static const uint64_t n = HeapBlockBytes(sizeof(E) + 2 * sizeof(void*));
  return n;
}

// Setters of Plan::Field: decode into field I of record T, or skip a field T does not have.
template <class T, size_t I>
void GetField(wire::In& in, void* record, const Plan::Field& f) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  Get(in, static_cast<T*>(record)->*boost::mp11::mp_at_c<Members, I>::pointer, *f.plan);
}
inline void SkipField(wire::In& in, void*, const Plan::Field& f) { wire::Skip(in, f.id); }

template <class T>
void GetRecord(wire::In& in, T& r, const Plan& p);

}  // namespace detail

class RecordEncoder {
 public:
  explicit RecordEncoder(ByteWriter& w) : w_(w) {}

  // Writes the definitions this stream still lacks, then the value, each message in one write.
  //
  // A value that cannot be written (an absent list element, a zone offset with seconds) is an
  // error that writes nothing of the value, and the encoder can go on. A failed write leaves the
  // stream broken: it is returned, and so is every later call.
  template <class T>
  util::Error Encode(const T& v) {
    return EncodeAs<T>([&] {
      if constexpr (!common::Record<T>) buf_.Byte(0);  // a value that is not a record
      detail::Put(buf_, v);
    });
  }

  // Encodes, as a value of the list type L, the n records at(0) .. at(n - 1) of the type L's
  // elements refer to, without a list of references being built. ahead(i) is called before the
  // i-th is written, so that the caller can ask for the memory of those that follow.
  template <class L, class At, class Ahead>
  util::Error EncodeList(size_t n, At&& at, Ahead&& ahead) {
    static_assert(common::IsVector<L>::value && common::IsRef<typename L::value_type>::value);
    return EncodeAs<L>([&] {
      buf_.Byte(0);  // a list is not a record
      buf_.Uint(n);
      for (size_t i = 0; i < n; i++) {
        ahead(i);
        const typename L::value_type::element_type& e = at(i);
        detail::Put(buf_, e);
      }
    });
  }

  // Whether T's definitions went out: encoding a T is then a single write.
  template <class T>
  bool Defined() const {
    return sent_.count(detail::Desc<T>()) > 0;
  }

 private:
  static constexpr size_t kCountRoom = 9;  // the longest byte count

  util::Error SendTypes(const detail::TypeDesc& d);
  void Begin();
  util::Error Finish();

  // Writes the definitions of T this stream still lacks, then a value of T whose body `put`
  // writes after its type's number (see Encode).
  template <class T, class Put>
  util::Error EncodeAs(Put&& put) {
    if (broken_) return broken_;
    try {
      const detail::TypeDesc* d = detail::Desc<T>();
      if (!sent_.count(d)) {
        detail::Number(*d);
        if (auto err = SendTypes(*d)) return Broken(err);
      }
      Begin();
      buf_.Int(detail::IdOf(*d));
      put();
    } catch (const wire::Failure& f) {
      return util::Error(f.what());
    }
    if (auto err = Finish()) return Broken(err);
    return {};
  }
  util::Error Broken(const util::Error& err);

  ByteWriter& w_;
  util::Error broken_;                                // the failed write that ended the stream
  std::unordered_set<const detail::TypeDesc*> sent_;  // types whose definitions went out
  wire::Out buf_;  // the message being written, after room for its byte count
};

// What the definitions of one stream may hold at most: definitions, record fields in all, and
// bytes of type and field names in all (by default the stream-wide limits of RecordDecoder).
struct RecordDefinitionLimits {
  size_t definitions = 4096;
  size_t fields = 1 << 16;
  size_t nameBytes = 1 << 20;
};

class RecordDecoder {
 public:
  static constexpr size_t kMaxDefinitions = RecordDefinitionLimits{}.definitions;
  static constexpr size_t kMaxDefinedFields = RecordDefinitionLimits{}.fields;
  static constexpr size_t kMaxDefinitionNameBytes = RecordDefinitionLimits{}.nameBytes;
  using DefinitionLimits = RecordDefinitionLimits;

  // maxMessage: the longest value or definition message taken (at most kMaxMessageBytes); a
  // listener that expects small records passes a smaller bound, and one that expects only a few
  // types of its own smaller definition limits (each at most the stream-wide one above).
  explicit RecordDecoder(ByteReader& r, uint64_t maxMessage = kMaxMessageBytes,
                         DefinitionLimits defs = {})
      : r_(r),
        maxMessage_(std::min(maxMessage, kMaxMessageBytes)),
        defs_{std::min(defs.definitions, kMaxDefinitions), std::min(defs.fields, kMaxDefinedFields),
              std::min(defs.nameBytes, kMaxDefinitionNameBytes)} {}

  // Reads definitions up to one value and decodes it into a fresh value that replaces v. The
  // end of input before a message is the error IsEndOfStream recognises. After an error the
  // decoder is done: later calls leave v alone and return an error saying so (the end of input
  // again after the end of input).
  //
  // A reader that returns kWouldBlock makes the call return that error with v untouched: the
  // definitions read whole are kept, the message it stopped in is read again from its start at
  // the next call, and the decoder goes on.
  template <class T>
  util::Error Decode(T& v) {
    if (failed_) return failed_;
    try {
      int64_t id = NextValue();
      if (id == 0) return WouldBlock();
      const detail::Plan& p = PlanFor<T>(id);
      if constexpr (!common::Record<T>) {
        if (in_.Uint() != 0) wire::Fail("corrupted data: non-zero delta for singleton");
      }
      T fresh{};
      in_.depth = 0;
      detail::Get(in_, fresh, p);
      v = std::move(fresh);
      return {};
    } catch (const wire::Failure& f) {
      return Failed(f.what());
    }
  }

  // What the last value took while it was decoded, decoded or refused: the bytes of its message
  // and what decoding allocated besides, as the budget counts it.
  uint64_t LastValueBytes() const { return lastMessage_ + (lastBudget_ - in_.budget); }
  // Gives back the room a big message made the read buffer grow to, keeping the bytes not
  // decoded yet.
  void ShrinkBuffer();
  // What the decoder holds between values, as near as it can tell: its read buffer, the
  // definitions received and what it built from them to decode.
  uint64_t HeldBytes() const;
  // Bytes read and not decoded yet: the start of a message still coming in, or whole messages
  // a caller has not asked for yet.
  size_t Buffered() const { return len_ - pos_; }

 private:
  // Returns the error and keeps what later calls return.
  util::Error Failed(const char* what);
  // Reads messages, storing definitions, until a value message; returns its type number with
  // in_ on the value, or 0 when the reader would block before the value's message is whole.
  int64_t NextValue();
  // Points in_ at the next message, in place in the read buffer; false when the reader would
  // block first (pos_ then stays at the message's start).
  bool ReadMessage();
  // Reads until n bytes are buffered at pos_: all of them, the input ended first, or the reader
  // would block first.
  enum class Have { kAll, kEnd, kLater };
  Have Want(size_t n);
  const wire::WireType* Find(int64_t id) const;
  // Checks that type id and every type it reaches are defined.
  void CheckDefined(int64_t id, int depth);
  void CheckReach(int64_t id, std::unordered_set<int64_t>& seen, int depth) const;

  template <class V>
  const detail::Plan& PlanFor(int64_t id, int depth = 0);

  ByteReader& r_;
  const uint64_t maxMessage_;
  const DefinitionLimits defs_;
  util::Error failed_;  // what every call returns once one has failed
  static constexpr size_t kReadChunk = 64 * 1024;
  // Bytes read and not yet decoded are [pos_, len_) of buf_'s cap_; the buffer grows (doubling,
  // up to the message at hand) only when it is full of bytes that arrived.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, pos_ = 0, len_ = 0;
  uint64_t lastMessage_ = 0, lastBudget_ = 0;  // of the message in_ was last pointed at
  wire::TypeTable types_;
  size_t fields_defined_ = 0, name_bytes_ = 0;  // in types_
  std::unordered_set<int64_t> reach_defined_;   // types found to reach defined types only
  std::map<std::pair<std::type_index, int64_t>, std::unique_ptr<detail::Plan>> plans_;
  wire::In in_{nullptr, nullptr};
};

namespace detail {

template <class T>
void GetRecord(wire::In& in, T& r, const Plan& p) {
  const Plan::Field* fields = p.fields.data();
  const size_t n = p.fields.size();
  size_t next = 0;  // the lowest field number the next delta may reach
  for (;;) {
    uint64_t delta = in.Uint();
    if (delta == 0) return;
    if (delta > n - next) wire::Fail("field number out of range");
    const Plan::Field& f = fields[next + delta - 1];
    next += delta;
    f.get(in, &r, f);
  }
}

template <class V>
void Get(wire::In& in, V& v, const Plan& p) {
  if constexpr (std::is_same_v<V, bool>) {
    v = in.Uint() != 0;
  } else if constexpr (std::is_same_v<V, util::Duration>) {
    v = util::Duration(in.Int());
  } else if constexpr (kSigned<V>) {
    int64_t x = in.Int();
    using I = std::conditional_t<std::is_enum_v<V>, int64_t, V>;
    if constexpr (sizeof(I) < 8) {
      if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max())
        wire::Fail("value out of range");
    }
    v = static_cast<V>(x);
  } else if constexpr (kUnsigned<V>) {
    uint64_t x = in.Uint();
    if constexpr (sizeof(V) < 8) {
      if (x > std::numeric_limits<V>::max()) wire::Fail("value out of range");
    }
    v = static_cast<V>(x);
  } else if constexpr (std::is_same_v<V, double>) {
    v = std::bit_cast<double>(__builtin_bswap64(in.Uint()));
  } else if constexpr (std::is_same_v<V, std::string>) {
    auto s = in.Bytes();
    if (s.size() > kInlineText) in.SpendBlock(s.size() + 1);
    v.clear();
    v.append(s.data(), s.size());  // leaner than assign, which allows for overlap
  } else if constexpr (std::is_same_v<V, Bytes>) {
    auto s = in.Bytes();
    in.SpendBlock(s.size());
    v.assign(s.begin(), s.end());
  } else if constexpr (std::is_same_v<V, RawJSON>) {
    auto s = in.Bytes();
    if (s.size() > kInlineText) in.SpendBlock(s.size() + 1);
    v.data.assign(s);
  } else if constexpr (std::is_same_v<V, Time>) {
    v = GetTime(in);
  } else if constexpr (IsVector<V>::value) {
    size_t n = in.Count();
    in.SpendBlock(n * sizeof(typename V::value_type));
    v.clear();
    v.resize(n);
    for (auto& e : v) Get(in, e, *p.elem);
  } else if constexpr (IsMap<V>::value) {
    size_t n = in.Count(2);
    if (!v) v.emplace();
    for (size_t i = 0; i < n; i++) {
      in.Spend(MapNodeBytes<typename V::value_type>());
      typename V::value_type::key_type k{};
      Get(in, k, *p.key);
      // Keys arrive in order from this side's encoder: the end is the place to look first.
      auto it = v->try_emplace(v->end(), std::move(k));
      Get(in, it->second, *p.elem);
    }
  } else if constexpr (IsRef<V>::value) {
    in.Spend(SharedBytes<typename V::element_type>());
    v = std::make_shared<typename V::element_type>();
    Get(in, *v, p);
  } else {
    GetRecord(in, v, p);
  }
}

}  // namespace detail

template <class V>
const detail::Plan& RecordDecoder::PlanFor(int64_t id, int depth) {
  using namespace detail;
  if constexpr (IsRef<V>::value) {
    return PlanFor<typename V::element_type>(id, depth);
  } else {
    if (depth > kMaxDepth) wire::Fail("types nested too deeply");
    auto key = std::make_pair(std::type_index(typeid(V)), id);
    if (auto it = plans_.find(key); it != plans_.end()) return *it->second;
    auto& slot = plans_[key];
    slot = std::make_unique<Plan>();
    Plan& p = *slot;
    p.id = id;
    const wire::WireType* w = id >= kFirstDefinedId ? Find(id) : nullptr;
    if (id >= kFirstDefinedId && !w)
      wire::Fail("type id " + std::to_string(id) + " is not defined");
    auto mismatch = [&] {
      wire::Fail("type mismatch: received type " + std::to_string(id) + " (" +
                 (w ? wire::ShownName(w->name) : "built-in") + ") does not fit " + Desc<V>()->name);
    };
    if constexpr (std::is_same_v<V, bool>) {
      if (id != kBool) mismatch();
    } else if constexpr (kSigned<V>) {
      if (id != kInt) mismatch();
    } else if constexpr (kUnsigned<V>) {
      if (id != kUint) mismatch();
    } else if constexpr (std::is_same_v<V, double>) {
      if (id != kFloat) mismatch();
    } else if constexpr (kByteString<V>) {
      if (id != kBytes) mismatch();
    } else if constexpr (std::is_same_v<V, std::string>) {
      if (id != kString) mismatch();
    } else if constexpr (std::is_same_v<V, common::Time>) {
      if (!w || w->kind != wire::WireType::kGobEncoder) mismatch();
    } else if constexpr (IsVector<V>::value) {
      if (!w || w->kind != wire::WireType::kSlice) mismatch();
      p.elem = &PlanFor<typename V::value_type>(w->elem, depth + 1);
    } else if constexpr (IsMap<V>::value) {
      if (!w || w->kind != wire::WireType::kMap) mismatch();
      p.key = &PlanFor<typename V::value_type::key_type>(w->key, depth + 1);
      p.elem = &PlanFor<typename V::value_type::mapped_type>(w->elem, depth + 1);
    } else {
      if (!w || w->kind != wire::WireType::kStruct) mismatch();
      static constexpr auto names = FieldNames<V>();
      for (const auto& wf : w->fields) {
        int local = -1;
        for (size_t i = 0; i < names.size(); i++) {
          if (names[i] == wf.name) local = static_cast<int>(i);
        }
        Plan::Field f{&SkipField, wf.id, nullptr};
        if (local < 0) {
          CheckDefined(wf.id, depth + 1);
        } else {
          boost::mp11::mp_with_index<names.size()>(static_cast<size_t>(local), [&](auto I) {
            f.get = &GetField<V, I>;
            f.plan = &PlanFor<FieldType<V, I>>(wf.id, depth + 1);
          });
        }
        p.fields.push_back(f);
      }
    }
    return p;
  }
}

}  // namespace nk::parapet
