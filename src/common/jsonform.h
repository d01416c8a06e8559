#pragma once
// JSON forms of described records, driven by their description alone.
//
// Go style follows the controller's JSON encoder: keys are field names, embedded records are
// flattened (the shallowest field of a name wins; two at the same depth cancel out), tags give
// ",omitempty" and member names, absent lists, maps and references are null, byte strings are
// base64, times RFC 3339 with nanoseconds, texts escaped as the controller does ("<" as \u003c,
// bytes that are not UTF-8 as \ufffd).
//
// Lossless style is for tools: every record keeps its own fields, an embedded record is a member
// named by its type, an absent reference is null and an empty one {}, a fixed zone of offset zero
// is written "+00:00" and only UTC itself "Z", raw JSON is kept as text, a text that is not
// UTF-8 is written {"base64": "..."}, and a float that JSON has no number for is a text: "+Inf",
// "-Inf", "NaN" (the NaN Go makes) or "NaN:0x" and the 16 hex digits of any other NaN's bits.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/base64.h"
#include "common/gotime.h"
#include "common/record.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::common {

enum class JsonStyle { kGo, kLossless };

namespace json_detail {

using Json = nlohmann::ordered_json;  // keeps member order, so raw JSON reads back as sent

// Appends a JSON string as the controller's encoder writes it (HTML-safe, \ufffd for bad bytes).
void AppendString(std::string& out, std::string_view s);
bool ValidUTF8(std::string_view s);
// Appends a float as the controller's encoder writes it; in the lossless style a float that is
// not finite becomes a text, which the Go style refuses with Go's error.
util::Error AppendFloat(std::string& out, double v, JsonStyle style);
util::Error ReadFloat(const Json& j, double& v, JsonStyle style);
// Validates raw JSON and appends it compacted.
util::Error AppendCompact(std::string& out, std::string_view raw);

// The parsed form of a text costs far more than the text (an element of two bytes, "0," or "[",
// becomes a node of 16 bytes or more), so text from outside is measured before it is parsed:
// nesting as deep as the controller's decoder allows, and no more elements than fit the memory
// one decoded message may take.
inline constexpr size_t kMaxJSONDepth = 10000;
inline constexpr size_t kMaxJSONElements = size_t(4) << 20;
util::Error CheckBounds(std::string_view text);

// What decoding one text may hold at once, its parsed form and the value made from it together:
// as much per byte of text as a record of the controller's stream may take, and no more than a
// whole message of that stream may take, whatever the text's size. Specs arrive as text inside
// such records, so a spec costs no more than the record that carried it could have.
inline constexpr uint64_t kJSONBudgetPerByte = 32;
inline constexpr uint64_t kJSONBudgetFloor = 1 << 20;
inline constexpr uint64_t kMaxJSONBudget = 256ull << 20;
constexpr uint64_t JSONBudget(uint64_t textBytes) {
  return std::min(kJSONBudgetFloor + kJSONBudgetPerByte * textBytes, kMaxJSONBudget);
}
inline constexpr std::string_view kJSONBudgetError =
    "json: decoding needs more memory than the text's size allows";

// The heap taken by one allocation of n bytes: the allocator's header and rounding included.
constexpr uint64_t HeapBytes(uint64_t n) {
  return n == 0 ? 0 : std::max<uint64_t>(32, (n + 8 + 15) & ~uint64_t(15));
}
// The heap a text of n bytes takes beyond its own object (short texts live inside it). Past 256
// bytes the agent's allocator (tcmalloc) rounds a block up to its size class or to whole pages, up
// to a quarter more than asked (16,392 bytes take 20,480): a long text is charged that.
constexpr uint64_t TextHeapBytes(uint64_t n) {
  if (n < 16) return 0;
  const uint64_t block = HeapBytes(n + 1);
  return n < 256 ? block : std::max(block, (n + 1 + n / 4 + 15) & ~uint64_t(15));
}

// The budget of the decode running on this thread. Charges made with no decode running are free.
class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t limit) : left_(limit), limit_(limit), outer_(current_) {
    current_ = this;
  }
  ~DecodeBudget() { current_ = outer_; }
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Takes n bytes before they are allocated; false (and the decode refused) when they do not fit.
  bool Charge(uint64_t n) {
    if (n > left_) {
      exceeded_ = true;
      return false;
    }
    left_ -= n;
    peak_ = std::max(peak_, limit_ - left_);
    return true;
  }
  // Gives back n bytes charged before and freed now.
  void Release(uint64_t n) { left_ = std::min(limit_, left_ + n); }
  bool Exceeded() const { return exceeded_; }
  // The most the decode held at once, as charged.
  uint64_t Peak() const { return peak_; }

  static bool ChargeCurrent(uint64_t n) { return current_ == nullptr || current_->Charge(n); }

 private:
  uint64_t left_, limit_, peak_ = 0;
  bool exceeded_ = false;
  DecodeBudget* outer_;
  static thread_local DecodeBudget* current_;
};

inline util::Error BudgetError() { return util::Error(std::string(kJSONBudgetError)); }

// Parses text into j within the budget: the document's nodes, texts, member lists and their
// growth are charged as they are made, and what the parse itself holds while it reads.
util::Error ParseWithin(std::string_view text, Json& j, DecodeBudget& budget);
// Frees a document from its leaves up, holding no more than a path as deep as the document (the
// document's own destructor first gathers all the children of a list in a second list).
void FreeDocument(Json& j);

// A map key in the lossless style: a key that is not UTF-8 (or begins with NUL) is written as
// NUL followed by its base64.
inline std::string MapKey(const std::string& k, JsonStyle style) {
  if (style != JsonStyle::kLossless || (ValidUTF8(k) && (k.empty() || k[0] != '\0'))) return k;
  return std::string(1, '\0') + Base64Encode(k);
}

template <class T>
struct IsEmbedded : std::false_type {};
template <class T>
struct IsEmbedded<Embedded<T>> : std::true_type {};

struct RecordOps;

// What the generic code knows of one field of a record.
struct FieldOps {
  std::string_view name;  // the field's own name
  std::string_view key;   // JSON key in Go style (tag name or field name)
  bool omitempty = false;
  bool flatten = false;  // embedded without a tag name
  const RecordOps* (*sub)() = nullptr;
  const void* (*get_embedded)(const void* rec) = nullptr;
  void* (*make_embedded)(void* rec) = nullptr;
  bool (*empty)(const void* rec) = nullptr;
  util::Error (*write)(std::string& out, const void* rec, JsonStyle style) = nullptr;
  util::Error (*read)(const Json& j, void* rec, JsonStyle style) = nullptr;
};

// A field reached through flattened embedded records.
struct FlatField {
  std::string key;
  std::vector<const FieldOps*> path;  // embedded steps, then the field itself
};

struct RecordOps {
  std::vector<FieldOps> fields;
  std::vector<FlatField> flat;  // Go style, in field order
};

void Flatten(RecordOps& ops);
util::Error WriteRecord(std::string& out, const void* rec, const RecordOps& ops, JsonStyle style);
util::Error ReadRecord(const Json& j, void* rec, const RecordOps& ops, JsonStyle style);

template <class V>
util::Error Write(std::string& out, const V& v, JsonStyle style);
template <class V>
util::Error Read(const Json& j, V& v, JsonStyle style);

template <class T>
const RecordOps& Ops();

template <class V>
bool IsEmpty(const V& v) {
  if constexpr (std::is_same_v<V, std::string> || IsVector<V>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<V> || std::is_enum_v<V>) {
    return v == V{};
  } else if constexpr (std::is_same_v<V, util::Duration>) {
    return v.count() == 0;
  } else if constexpr (IsMap<V>::value) {
    return !v || v->empty();
  } else if constexpr (IsRef<V>::value) {
    return !v;
  } else if constexpr (std::is_same_v<V, RawJSON>) {
    return v.data.empty();
  } else {
    return false;
  }
}

constexpr std::pair<std::string_view, bool> ParseTag(std::string_view tag) {
  size_t comma = tag.find(',');
  std::string_view name = tag.substr(0, comma);
  bool omit = comma != std::string_view::npos &&
              tag.substr(comma).find("omitempty") != std::string_view::npos;
  return {name, omit};
}

template <class T>
RecordOps BuildOps() {
  RecordOps ops;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto D) {
        using Desc = decltype(D);
        using V = std::remove_cvref_t<decltype(std::declval<T&>().*Desc::pointer)>;
        FieldOps f;
        f.name = D.name;
        auto [tag_name, omit] = ParseTag(JsonTag(static_cast<const T*>(nullptr), D.name));
        f.key = tag_name.empty() ? std::string_view(D.name) : tag_name;
        f.omitempty = omit;
        f.empty = [](const void* r) { return IsEmpty(static_cast<const T*>(r)->*Desc::pointer); };
        f.write = [](std::string& out, const void* r, JsonStyle s) {
          return Write(out, static_cast<const T*>(r)->*Desc::pointer, s);
        };
        f.read = [](const Json& j, void* r, JsonStyle s) {
          return Read(j, static_cast<T*>(r)->*Desc::pointer, s);
        };
        if constexpr (IsEmbedded<V>::value) {
          using E = typename V::element_type;
          f.flatten = tag_name.empty();
          f.sub = [] { return &Ops<E>(); };
          f.get_embedded = [](const void* r) -> const void* {
            return (static_cast<const T*>(r)->*Desc::pointer).get();
          };
          f.make_embedded = [](void* r) -> void* {
            auto& e = static_cast<T*>(r)->*Desc::pointer;
            if (!e) {
              DecodeBudget::ChargeCurrent(HeapBytes(sizeof(E) + 16));
              e = std::make_shared<E>();
            }
            return e.get();
          };
        }
        ops.fields.push_back(f);
      });
  Flatten(ops);
  return ops;
}

template <class T>
const RecordOps& Ops() {
  static const RecordOps ops = BuildOps<T>();
  return ops;
}

template <class V>
util::Error Write(std::string& out, const V& v, JsonStyle style) {
  if constexpr (std::is_same_v<V, std::string>) {
    if (style == JsonStyle::kLossless && !ValidUTF8(v)) {
      out += "{\"base64\":\"" + Base64Encode(v) + "\"}";
    } else {
      AppendString(out, v);
    }
  } else if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<V, double>) {
    return AppendFloat(out, v, style);
  } else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf,
                           static_cast<std::conditional_t<std::is_enum_v<V>, int64_t, V>>(v));
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<V, util::Duration>) {
    out += std::to_string(v.count());
  } else if constexpr (std::is_same_v<V, Time>) {
    auto r = v.RFC3339Nano(style == JsonStyle::kLossless);
    if (r.err) return util::Error("Time.MarshalJSON: " + r.err.What());
    out += '"' + r.value + '"';
  } else if constexpr (std::is_same_v<V, Bytes>) {
    if (v.empty()) {
      out += "null";
    } else {
      out += '"' +
             Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())) +
             '"';
    }
  } else if constexpr (std::is_same_v<V, RawJSON>) {
    if (style == JsonStyle::kLossless) return Write(out, v.data, style);
    if (v.data.empty()) {
      out += "null";
    } else {
      return AppendCompact(out, v.data);
    }
  } else if constexpr (IsVector<V>::value) {
    if (v.empty()) {
      out += "null";
      return {};
    }
    out += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out += ',';
      if (auto err = Write(out, v[i], style)) return err;
    }
    out += ']';
  } else if constexpr (IsMap<V>::value) {
    if (!v) {
      out += "null";
      return {};
    }
    out += '{';
    bool first = true;
    for (const auto& [k, e] : *v) {
      if (!first) out += ',';
      first = false;
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(k)>, std::string>) {
        AppendString(out, MapKey(k, style));
      } else {
        if (auto err = Write(out, k, style)) return err;
      }
      out += ':';
      if (auto err = Write(out, e, style)) return err;
    }
    out += '}';
  } else if constexpr (IsRef<V>::value) {
    if (!v) {
      out += "null";
      return {};
    }
    return Write(out, *v, style);
  } else {
    static_assert(Record<V>, "no JSON form for this type");
    return WriteRecord(out, &v, Ops<V>(), style);
  }
  return {};
}

util::Error TypeError(const Json& j, std::string_view want);

template <class V>
util::Error ReadInt(const Json& j, V& v) {
  using I = std::conditional_t<std::is_enum_v<V>, int64_t, V>;
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return TypeError(j, "a smaller number");
    v = static_cast<V>(u);
  } else if (j.is_number_integer()) {
    auto s = j.get<int64_t>();
    if (std::is_unsigned_v<I> && s < 0) return TypeError(j, "an unsigned number");
    if (std::is_signed_v<I> && (s < int64_t(std::numeric_limits<I>::min()) ||
                                s > int64_t(std::numeric_limits<I>::max()))) {
      return TypeError(j, "a smaller number");
    }
    v = static_cast<V>(s);
  } else {
    return TypeError(j, "an integer");
  }
  return {};
}

template <class V>
util::Error Read(const Json& j, V& v, JsonStyle style) {
  if (j.is_null()) {
    // As the controller's decoder does: null clears references, lists and maps and leaves
    // everything else alone.
    if constexpr (IsVector<V>::value || IsMap<V>::value || IsRef<V>::value ||
                  std::is_same_v<V, RawJSON>) {
      if constexpr (std::is_same_v<V, RawJSON>) {
        if (style == JsonStyle::kGo)
          v.data = "null";
        else
          v.data.clear();
      } else {
        v = V{};
      }
    }
    return {};
  }
  if constexpr (std::is_same_v<V, std::string>) {
    if (j.is_string()) {
      const std::string& t = j.get_ref<const std::string&>();
      if (!DecodeBudget::ChargeCurrent(TextHeapBytes(t.size()))) return BudgetError();
      v = t;
    } else if (style == JsonStyle::kLossless && j.is_object() && j.size() == 1 &&
               j.contains("base64") && j["base64"].is_string()) {
      auto d = Base64Decode(j["base64"].get_ref<const std::string&>());
      if (!d) return util::Error("bad base64 text");
      if (!DecodeBudget::ChargeCurrent(TextHeapBytes(d->size()))) return BudgetError();
      v = std::move(*d);
    } else {
      return TypeError(j, "a string");
    }
  } else if constexpr (std::is_same_v<V, bool>) {
    if (!j.is_boolean()) return TypeError(j, "a boolean");
    v = j.get<bool>();
  } else if constexpr (std::is_same_v<V, double>) {
    return ReadFloat(j, v, style);
  } else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) {
    return ReadInt(j, v);
  } else if constexpr (std::is_same_v<V, util::Duration>) {
    int64_t n = 0;
    if (auto err = ReadInt(j, n)) return err;
    v = util::Duration(n);
  } else if constexpr (std::is_same_v<V, Time>) {
    if (!j.is_string()) return TypeError(j, "a time text");
    auto r = Time::ParseRFC3339(j.get_ref<const std::string&>());
    if (r.err) return r.err;
    v = r.value;
  } else if constexpr (std::is_same_v<V, Bytes>) {
    if (!j.is_string()) return TypeError(j, "a base64 text");
    auto d = Base64Decode(j.get_ref<const std::string&>());
    if (!d) return util::Error("bad base64 text");
    if (!DecodeBudget::ChargeCurrent(HeapBytes(d->size()))) return BudgetError();
    v.assign(d->begin(), d->end());
  } else if constexpr (std::is_same_v<V, RawJSON>) {
    if (style == JsonStyle::kLossless) return Read(j, v.data, style);
    v.data = j.dump();
    if (!DecodeBudget::ChargeCurrent(TextHeapBytes(v.data.size()))) return BudgetError();
  } else if constexpr (IsVector<V>::value) {
    if (!j.is_array()) return TypeError(j, "an array");
    if (!DecodeBudget::ChargeCurrent(HeapBytes(j.size() * sizeof(typename V::value_type))))
      return BudgetError();
    v.clear();
    v.resize(j.size());
    for (size_t i = 0; i < j.size(); i++) {
      if (auto err = Read(j[i], v[i], style)) return err;
    }
  } else if constexpr (IsMap<V>::value) {
    if (!j.is_object()) return TypeError(j, "an object");
    if (!v) v.emplace();
    for (auto item = j.begin(); item != j.end(); ++item) {
      std::string k = item.key();
      // A tree node: its links and colour, then the entry.
      if (!DecodeBudget::ChargeCurrent(HeapBytes(32 + sizeof(typename V::value_type::value_type)) +
                                       TextHeapBytes(k.size())))
        return BudgetError();
      if (style == JsonStyle::kLossless && !k.empty() && k[0] == '\0') {
        auto d = Base64Decode(std::string_view(k).substr(1));
        if (!d) return util::Error("bad base64 map key");
        k = std::move(*d);
      }
      if (auto err = Read(item.value(), (*v)[k], style)) return err;
    }
  } else if constexpr (IsRef<V>::value) {
    if (!v) {
      if (!DecodeBudget::ChargeCurrent(HeapBytes(sizeof(typename V::element_type) + 16)))
        return BudgetError();
      v = std::make_shared<typename V::element_type>();
    }
    return Read(j, *v, style);
  } else {
    static_assert(Record<V>, "no JSON form for this type");
    return ReadRecord(j, &v, Ops<V>(), style);
  }
  return {};
}

}  // namespace json_detail

// The JSON form of a record (or any value made of the kinds records use).
template <class T>
util::Result<std::string> MarshalJSON(const T& v, JsonStyle style = JsonStyle::kGo) {
  util::Result<std::string> r;
  r.err = json_detail::Write(r.value, v, style);
  return r;
}

// Fills v from JSON text; keys match field names exactly or else ignoring case, unknown keys are
// ignored. On error v may be partly filled. The parsed text and the value made from it take no
// more than JSONBudget(text.size()) together; a text that needs more is refused.
template <class T>
util::Error UnmarshalJSON(std::string_view text, T& v, JsonStyle style = JsonStyle::kGo) {
  if (auto err = json_detail::CheckBounds(text)) return err;
  json_detail::DecodeBudget budget(json_detail::JSONBudget(text.size()));
  json_detail::Json j;
  if (auto err = json_detail::ParseWithin(text, j, budget)) return err;
  auto err = json_detail::Read(j, v, style);
  json_detail::FreeDocument(j);
  if (!err && budget.Exceeded()) err = json_detail::BudgetError();
  return err;
}

}  // namespace nk::common
