#pragma once
// Building blocks of the wire records: optional references, maps that may be absent, raw JSON and
// byte strings, and NK_RECORD, which describes a record once for the record stream, the JSON forms
// and printing.

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/gofmt.h"

namespace nk::common {

// An optional reference to a record (absent when null). Two references compare equal when both
// are absent or both records are equal.
template <class T>
class Ref : public std::shared_ptr<T> {
 public:
  using std::shared_ptr<T>::shared_ptr;
  Ref() = default;
  Ref(std::shared_ptr<T> p) : std::shared_ptr<T>(std::move(p)) {}  // NOLINT: implicit by design
  friend bool operator==(const Ref& a, const Ref& b) {
    return a.get() == b.get() || (a && b && *a == *b);
  }
};

// A reference to a record whose fields the enclosing record also offers as its own: on the record
// stream a field named after the record's type, in JSON flattened into the enclosing object.
template <class T>
class Embedded : public Ref<T> {
 public:
  using Ref<T>::Ref;
  Embedded() = default;
  Embedded(std::shared_ptr<T> p) : Ref<T>(std::move(p)) {}  // NOLINT: implicit by design
};
}  // namespace nk::common
namespace nk::util {
// Printed as the record's fields, in the way Go prints an embedded struct.
template <class T>
struct GoEmbedded<common::Embedded<T>> : std::true_type {};
}  // namespace nk::util
namespace nk::common {

// A map that is absent (nullopt) or present, possibly empty: the two travel differently.
template <class K, class V>
using Map = std::optional<std::map<K, V>>;

// A byte string.
using Bytes = std::vector<uint8_t>;

// JSON text kept unparsed; a byte string on the record stream.
struct RawJSON {
  std::string data;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// Field tags of a record's JSON form, in the manner of struct tags: ",omitempty" or
// "name,omitempty". Records with tags declare an overload of JsonTag for their type.
template <class T>
constexpr std::string_view JsonTag(const T*, std::string_view) {
  return {};
}

// What a field's type is, for the generic record code (stream codec, JSON forms).
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<Map<K, V>> : std::true_type {};
// A reference: Ref, Embedded or a plain shared_ptr.
template <class T>
struct IsRef : std::false_type {};
template <class T>
struct IsRef<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsRef<Ref<T>> : std::true_type {};
template <class T>
struct IsRef<Embedded<T>> : std::true_type {};

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

}  // namespace nk::common

// Describes record T (declared in the current namespace) and its fields in declaration order.
#define NK_RECORD(T, ...)                     \
  BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__)) \
  [[maybe_unused]] inline constexpr std::string_view RecordName(const T*) { return #T; }
