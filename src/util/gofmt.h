#pragma once
// Go's fmt.Sprintf for C++ values.
//
// Verbs, flags, widths, precisions, argument indexes and the error forms (%!d(MISSING),
// %!(EXTRA ...), %!d(string=x)) follow Go. C++ types print as the Go type they stand for:
//   integers, floats, bool          Go's numeric types and bool (char is a byte: %v prints 97)
//   std::string, string_view, char* string
//   vector/array/span/set/C array   slice or array: [a b]; of bytes: Go's []byte (%s, %x, %q)
//   std::map, unordered_map         map[k:v] with sorted keys
//   Boost.Describe struct           struct: {a b}, %+v {A:a B:b}, %#v pkg.T{A:"a", B:1};
//                                   described bases are embedded structs
//   described enum                  a Stringer printing the enumerator's name
//   String() member / ADL String(v) fmt.Stringer
//   nk::util::Error, std::error_code error (empty prints <nil>)
//   std::chrono::duration           time.Duration (%v prints 1m30s, %d nanoseconds)
//   T*, shared_ptr, unique_ptr      pointer: &{...} at top level for records, lists and maps
//   std::optional                   an interface holding the value, or nil
// The Go type name of a described record or enum is "<last namespace>.<name>" ("main.<name>"
// outside any namespace).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/describe/bases.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace nk::util {

// A reference type that stands for a Go struct embedded by pointer: printed as the struct's
// fields at every depth, not as an address. Specialised beside such a type.
template <class T>
struct GoEmbedded : std::false_type {};

namespace gofmt_detail {

// The state of one verb (Go's fmt flags) and the leaf formatters, which live in gofmt.cpp.
// The leaf formatters return false when the verb does not apply to the value; the caller then
// prints Go's %!verb(type=value) form.
class Printer {
 public:
  explicit Printer(std::string& out) : buf(out) {}

  void ClearFlags();
  bool Integer(uint64_t v, bool is_signed, char32_t verb);
  bool Float(double v, int size, char32_t verb);
  bool Bool(bool v, char32_t verb);
  bool String(std::string_view s, char32_t verb);
  // A byte slice or array with %s %q %x %X; false for other verbs, which print it as a list.
  bool Bytes(const unsigned char* p, size_t n, char32_t verb);
  // A pointer shown as an address; false for verbs that do not apply.
  bool Pointer(const void* ptr, char32_t verb);
  void PadString(std::string_view s);
  // Opens "%!<verb>(" of a verb that does not fit the value.
  void BeginBadVerb(char32_t verb);
  void Hex0x(uint64_t v);  // 0x-prefixed lower-case hex, as %#v prints unsigned numbers

  std::string& buf;
  int wid = 0;
  int prec = 0;
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;    // %+v
  bool sharp_v = false;   // %#v
  bool erroring = false;  // inside a %!verb(...) report: String() and Error() are not called
};

// One argument, type-erased so the format parser is not a template.
struct Arg {
  const void* value;
  void (*print)(Printer&, const void*, char32_t verb);
  void (*type)(std::string&, const void*);  // appends the Go type name (%T, %!(EXTRA))
  bool is_int;                              // usable as a '*' width or precision
  int64_t int_value;
  bool is_text = false;  // a string: `text` is what %s and %v print without flags
  std::string_view text;
  // A std::string's text is taken when it is printed, like the verb's printer does: the string
  // may be the very text appended to, moved by what was appended before it.
  const std::string* string = nullptr;
  // An integer (not a bool): `bits` is what %d and %v print without flags, in decimal, signed
  // or not.
  enum class Integer : uint8_t { kNone, kSigned, kUnsigned } integer = Integer::kNone;
  uint64_t bits = 0;
};

// Go's strconv.IsPrint: what %q leaves unescaped.
bool IsPrintRune(char32_t r);

void Format(std::string& out, std::string_view format, const Arg* args, size_t nargs);

// "pkg.Name" from a compiler's function signature naming T.
std::string GoTypeName(std::string_view pretty_function);

template <class T>
constexpr std::string_view PrettyName() {
  return __PRETTY_FUNCTION__;
}

template <class T>
const std::string& NamedType() {
  static const std::string name = GoTypeName(PrettyName<T>());
  return name;
}

// ---- type traits ----

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// What a smart pointer points to (void for anything else); a class derived from shared_ptr is one.
template <class T>
std::type_identity<T> SharedPointee(const std::shared_ptr<T>*);
std::type_identity<void> SharedPointee(const void*);
template <class T>
struct SmartPointee {
  using type = typename decltype(SharedPointee(static_cast<const T*>(nullptr)))::type;
};
template <class T, class D>
struct SmartPointee<std::unique_ptr<T, D>> {
  using type = T;
};

template <class T>
inline constexpr bool kIsCharPointer =
    std::is_pointer_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

template <class T>
inline constexpr bool kIsCharArray =
    std::is_array_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

template <class T>
inline constexpr bool kIsString =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || kIsCharPointer<T> ||
    kIsCharArray<T>;

template <class T>
inline constexpr bool kIsPointer = (std::is_pointer_v<T> && !kIsCharPointer<T> &&
                                    !std::is_function_v<std::remove_pointer_t<T>>) ||
                                   !std::is_void_v<typename SmartPointee<T>::type>;

template <class T>
inline constexpr bool kIsByte =
    std::is_same_v<T, unsigned char> || std::is_same_v<T, char> || std::is_same_v<T, std::byte>;

template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasStringFunction = requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept Stringer = HasStringMember<T> || HasStringFunction<T>;

template <class T>
concept Range = requires(const T& v) {
  std::begin(v);
  std::end(v);
};
template <class T>
concept MapLike = Range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept Contiguous = Range<T> && requires(const T& v) {
  std::data(v);
  std::size(v);
};
template <class T>
concept HasToString = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};

template <class T>
inline constexpr bool kIsDescribedStruct = boost::describe::has_describe_members<T>::value;
template <class T>
inline constexpr bool kIsDescribedEnum = boost::describe::has_describe_enumerators<T>::value;

template <class T>
using RangeElement = std::remove_cvref_t<decltype(*std::begin(std::declval<const T&>()))>;

// A fixed-size array (Go's [N]T) rather than a slice.
template <class T>
struct ArraySize : std::integral_constant<size_t, 0> {};
template <class T, size_t N>
struct ArraySize<std::array<T, N>> : std::integral_constant<size_t, N> {};
template <class T, size_t N>
struct ArraySize<T[N]> : std::integral_constant<size_t, N> {};

// ---- Go type names ----

template <class T>
void AppendType(std::string& out);

template <class T>
std::string_view IntegerTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1   ? "uint8"
           : sizeof(T) == 2 ? "uint16"
           : sizeof(T) == 4 ? "uint32"
                            : "uint64";
  }
}

template <class T>
void AppendType(std::string& out) {
  if constexpr (std::is_same_v<T, Error> || std::is_same_v<T, std::error_code>) {
    out += "error";  // the static type; a value's own type is *errors.errorString
  } else if constexpr (IsDuration<T>::value) {
    out += "time.Duration";
  } else if constexpr (std::is_same_v<T, std::byte>) {
    out += "uint8";
  } else if constexpr (std::is_integral_v<T>) {
    out += IntegerTypeName<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    out += sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (kIsString<T>) {
    out += "string";
  } else if constexpr (IsOptional<T>::value) {
    AppendType<typename T::value_type>(out);
  } else if constexpr (std::is_pointer_v<T>) {
    out += '*';
    AppendType<std::remove_cv_t<std::remove_pointer_t<T>>>(out);
  } else if constexpr (kIsPointer<T>) {
    out += '*';
    AppendType<std::remove_cv_t<typename SmartPointee<T>::type>>(out);
  } else if constexpr (std::is_class_v<T> && MapLike<T>) {
    out += "map[";
    AppendType<std::remove_cv_t<typename T::key_type>>(out);
    out += ']';
    AppendType<std::remove_cv_t<typename T::mapped_type>>(out);
  } else if constexpr (kIsDescribedStruct<T> || kIsDescribedEnum<T> || std::is_class_v<T> ||
                       std::is_enum_v<T>) {
    if constexpr (Range<T> && !kIsDescribedStruct<T> && !Stringer<T>) {
      if constexpr (ArraySize<T>::value != 0) {
        out += '[';
        fmt::format_to(std::back_inserter(out), "{}", ArraySize<T>::value);
        out += ']';
      } else {
        out += "[]";
      }
      AppendType<RangeElement<T>>(out);
    } else {
      out += NamedType<T>();
    }
  } else if constexpr (std::is_array_v<T>) {
    out += '[';
    fmt::format_to(std::back_inserter(out), "{}", std::extent_v<T>);
    out += ']';
    AppendType<std::remove_cv_t<std::remove_extent_t<T>>>(out);
  } else {
    out += NamedType<T>();
  }
}

// ---- printing ----

template <class T>
void Print(Printer& p, const T& v, char32_t verb, int depth);

inline bool StringerVerb(const Printer& p, char32_t verb) {
  return !p.erroring && !p.sharp_v &&
         (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q');
}

// Go's %!verb(type=value).
template <class T>
void BadVerb(Printer& p, const T& v, char32_t verb) {
  bool was_erroring = p.erroring;
  p.erroring = true;
  p.BeginBadVerb(verb);
  AppendType<T>(p.buf);
  p.buf += '=';
  Print(p, v, 'v', 0);
  p.buf += ')';
  p.erroring = was_erroring;
}

// A nil interface value: at the top it stands for itself, inside a container it prints <nil>.
template <class T>
void PrintNil(Printer& p, char32_t verb, int depth, std::string_view interface_name) {
  if (depth == 0) {
    if (verb == 'v') {
      p.PadString("<nil>");
    } else {
      p.BeginBadVerb(verb);
      p.buf += "<nil>)";
    }
  } else if (p.sharp_v) {
    p.buf += interface_name;
    p.buf += "(nil)";
  } else {
    p.buf += "<nil>";
  }
}

inline void PrintErrorText(Printer& p, std::string_view text, char32_t verb) {
  if (StringerVerb(p, verb)) {
    p.String(text, verb);
  } else if (p.sharp_v) {
    p.buf += "&errors.errorString{s:";
    p.String(text, 'v');
    p.buf += '}';
  } else {
    // The error value is a pointer to a struct holding the text.
    p.buf += "&{";
    if (!p.String(text, verb)) {
      p.BeginBadVerb(verb);
      p.buf += "string=";
      p.String(text, 'v');
      p.buf += ')';
    }
    p.buf += '}';
  }
}

template <class T>
std::string_view StringOf(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v;
  } else if constexpr (kIsCharPointer<T>) {
    return v ? std::string_view(v) : std::string_view();
  } else {
    return std::string_view(v, strnlen(v, std::extent_v<T>));
  }
}

// type_name overrides the %#v name (Go says []byte, not []uint8, for a top-level byte slice).
template <class T>
void PrintList(Printer& p, const T& v, char32_t verb, int depth, std::string_view type_name = {}) {
  if (p.sharp_v) {
    if (type_name.empty()) {
      AppendType<T>(p.buf);
    } else {
      p.buf += type_name;
    }
    p.buf += '{';
  } else {
    p.buf += '[';
  }
  bool first = true;
  for (const auto& e : v) {
    if (!first) p.buf += p.sharp_v ? ", " : " ";
    first = false;
    Print(p, e, verb, depth + 1);
  }
  p.buf += p.sharp_v ? '}' : ']';
}

template <class K, class V>
void PrintMapEntry(Printer& p, const K& k, const V& v, char32_t verb, int depth, bool first) {
  if (!first) p.buf += p.sharp_v ? ", " : " ";
  Print(p, k, verb, depth + 1);
  p.buf += ':';
  Print(p, v, verb, depth + 1);
}

template <class T>
concept HasKeyCompare = requires {
  typename T::key_compare;
};
template <class T>
constexpr bool OrderedByLess() {
  if constexpr (HasKeyCompare<T>) {
    return std::is_same_v<typename T::key_compare, std::less<typename T::key_type>>;
  } else {
    return false;
  }
}
template <class T>
inline constexpr bool kOrderedByLess = OrderedByLess<T>();

template <class T>
void PrintMap(Printer& p, const T& m, char32_t verb, int depth) {
  if (p.sharp_v) {
    AppendType<T>(p.buf);
    p.buf += '{';
  } else {
    p.buf += "map[";
  }
  using K = typename T::key_type;
  if constexpr (kOrderedByLess<T>) {
    // Already in key order.
    bool first = true;
    for (const auto& [k, v] : m) {
      PrintMapEntry(p, k, v, verb, depth, first);
      first = false;
    }
  } else {
    std::vector<const typename T::value_type*> entries;
    entries.reserve(std::size(m));
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return std::less<K>()(a->first, b->first); });
    bool first = true;
    for (const auto* e : entries) {
      PrintMapEntry(p, e->first, e->second, verb, depth, first);
      first = false;
    }
  }
  p.buf += p.sharp_v ? '}' : ']';
}

template <class T>
void PrintStruct(Printer& p, const T& v, char32_t verb, int depth) {
  namespace bd = boost::describe;
  if (p.sharp_v) p.buf += NamedType<T>();
  p.buf += '{';
  bool first = true;
  auto sep = [&] {
    if (!first) p.buf += p.sharp_v ? ", " : " ";
    first = false;
  };
  // Described bases are Go's embedded structs, named by their type.
  boost::mp11::mp_for_each<bd::describe_bases<T, bd::mod_any_access>>([&](auto base) {
    using B = typename decltype(base)::type;
    sep();
    if (p.plus_v || p.sharp_v) {
      std::string_view name = NamedType<B>();
      p.buf += name.substr(name.rfind('.') + 1);
      p.buf += ':';
    }
    Print(p, static_cast<const B&>(v), verb, depth + 1);
  });
  boost::mp11::mp_for_each<bd::describe_members<T, bd::mod_any_access>>([&](auto member) {
    sep();
    if (p.plus_v || p.sharp_v) {
      p.buf += member.name;
      p.buf += ':';
    }
    Print(p, v.*member.pointer, verb, depth + 1);
  });
  p.buf += '}';
}

template <class T>
std::string_view EnumName(T v) {
  std::string_view name;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto e) {
    if (name.empty() && e.value == v) name = e.name;
  });
  return name;
}

template <class T>
void PrintInteger(Printer& p, const T& v, char32_t verb) {
  bool ok;
  if constexpr (std::is_same_v<T, std::byte>) {
    ok = p.Integer(static_cast<uint64_t>(v), false, verb);
  } else {
    // Sign-extended, as Go passes every integer as a uint64 and a signedness.
    using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    ok = p.Integer(static_cast<uint64_t>(static_cast<Wide>(v)), std::is_signed_v<T>, verb);
  }
  if (!ok) BadVerb(p, v, verb);
}

// The address a pointer-like value holds.
template <class T>
const void* Address(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<const void*>(v);
  } else {
    return static_cast<const void*>(v.get());
  }
}

template <class T>
void PrintPointer(Printer& p, const T& v, char32_t verb, int depth) {
  using E = std::remove_cv_t<std::conditional_t<std::is_pointer_v<T>, std::remove_pointer_t<T>,
                                                typename SmartPointee<T>::type>>;
  if constexpr (Stringer<E>) {
    if (StringerVerb(p, verb)) {
      if (!v) {
        p.PadString("<nil>");
      } else {
        Print(p, *v, verb, depth);
      }
      return;
    }
  }
  if constexpr (GoEmbedded<T>::value) {
    if (depth > 0 && !v) {
      p.buf += "<nil>";
      return;
    }
    if (depth > 0) return Print(p, *v, verb, depth + 1);
  }
  if constexpr (kIsDescribedStruct<E> || (std::is_class_v<E> && Range<E>)) {
    if (depth == 0 && v && verb != 'p') {
      p.buf += '&';
      Print(p, *v, verb, depth + 1);
      return;
    }
  }
  if (p.sharp_v) {
    p.buf += '(';
    AppendType<T>(p.buf);
    p.buf += ")(";
    if (v) {
      p.Hex0x(reinterpret_cast<uintptr_t>(Address(v)));
    } else {
      p.buf += "nil";
    }
    p.buf += ')';
    return;
  }
  if (!p.Pointer(Address(v), verb)) BadVerb(p, v, verb);
}

template <class T>
void Print(Printer& p, const T& v, char32_t verb, int depth) {
  if constexpr (std::is_same_v<T, Error>) {
    if (!v) return PrintNil<T>(p, verb, depth, "error");
    PrintErrorText(p, v.What(), verb);
  } else if constexpr (std::is_same_v<T, std::error_code>) {
    if (!v) return PrintNil<T>(p, verb, depth, "error");
    PrintErrorText(p, v.message(), verb);
  } else if constexpr (IsDuration<T>::value) {
    auto ns = std::chrono::duration_cast<Duration>(v).count();
    if (StringerVerb(p, verb)) {
      std::string s = DurationString(Duration(ns));
      p.String(s, verb);
    } else if (!p.Integer(static_cast<uint64_t>(ns), true, verb)) {
      BadVerb(p, v, verb);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!p.Bool(v, verb)) BadVerb(p, v, verb);
  } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, std::byte>) {
    PrintInteger(p, v, verb);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!p.Float(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64, verb)) BadVerb(p, v, verb);
  } else if constexpr (kIsString<T>) {
    if (!p.String(StringOf(v), verb)) BadVerb(p, v, verb);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return PrintNil<T>(p, verb, depth, "interface {}");
    Print(p, *v, verb, depth);
  } else if constexpr (kIsPointer<T>) {
    PrintPointer(p, v, verb, depth);
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (kIsDescribedEnum<T> || Stringer<T>) {
      if (StringerVerb(p, verb)) {
        if constexpr (Stringer<T>) {
          if constexpr (HasStringMember<T>) {
            p.String(v.String(), verb);
          } else {
            p.String(String(v), verb);
          }
          return;
        } else {
          std::string_view name = EnumName(v);
          if (!name.empty()) {
            p.String(name, verb);
          } else {
            // Not a named value: Go's generated String() shows Type(n).
            std::string text =
                fmt::format("{}({})", NamedType<T>().substr(NamedType<T>().find('.') + 1),
                            static_cast<std::underlying_type_t<T>>(v));
            p.String(text, verb);
          }
          return;
        }
      }
    }
    PrintInteger(p, static_cast<std::underlying_type_t<T>>(v), verb);
  } else if constexpr (Stringer<T>) {
    if (kIsDescribedStruct<T> && !StringerVerb(p, verb)) {
      if constexpr (kIsDescribedStruct<T>) PrintStruct(p, v, verb, depth);
      return;
    }
    if constexpr (HasStringMember<T>) {
      if (!p.String(v.String(), verb)) BadVerb(p, v, verb);
    } else {
      if (!p.String(String(v), verb)) BadVerb(p, v, verb);
    }
  } else if constexpr (kIsDescribedStruct<T>) {
    PrintStruct(p, v, verb, depth);
  } else if constexpr (std::is_class_v<T> && MapLike<T>) {
    PrintMap(p, v, verb, depth);
  } else if constexpr (Range<T>) {
    using E = RangeElement<T>;
    if constexpr (kIsByte<E> && Contiguous<T>) {
      const auto* data = reinterpret_cast<const unsigned char*>(std::data(v));
      if (p.Bytes(data, std::size(v), verb)) return;
      if (depth == 0 && ArraySize<T>::value == 0) return PrintList(p, v, verb, depth, "[]byte");
    }
    PrintList(p, v, verb, depth);
  } else if constexpr (HasToString<T>) {
    if (!p.String(v.to_string(), verb)) BadVerb(p, v, verb);
  } else if constexpr (fmt::is_formattable<T>::value) {
    if (!p.String(fmt::format("{}", v), verb)) BadVerb(p, v, verb);
  } else {
    p.BeginBadVerb(verb);
    AppendType<T>(p.buf);
    p.buf += "=?)";
  }
}

template <class T>
void PrintErased(Printer& p, const void* v, char32_t verb) {
  Print(p, *static_cast<const T*>(v), verb, 0);
}

template <class T>
void TypeErased(std::string& out, const void* v) {
  const T& value = *static_cast<const T*>(v);
  if constexpr (IsOptional<T>::value || std::is_same_v<T, Error> ||
                std::is_same_v<T, std::error_code>) {
    if (!value) {
      out += "<nil>";
      return;
    }
    if constexpr (!IsOptional<T>::value) {
      out += "*errors.errorString";
      return;
    }
  }
  AppendType<T>(out);
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a{&v, &PrintErased<T>, &TypeErased<T>, false, 0};
  if constexpr (kIsString<T>) {
    a.is_text = true;
    if constexpr (std::is_same_v<T, std::string>) {
      a.string = &v;
    } else {
      a.text = StringOf(v);
    }
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    constexpr int64_t kMax = 1000000;  // Go refuses larger widths and precisions
    if constexpr (std::is_signed_v<T>) {
      a.is_int = v >= -kMax && v <= kMax;
    } else {
      a.is_int = v <= static_cast<std::make_unsigned_t<T>>(kMax);
    }
    a.int_value = a.is_int ? static_cast<int64_t>(v) : 0;
    a.integer = std::is_signed_v<T> ? Arg::Integer::kSigned : Arg::Integer::kUnsigned;
    a.bits = static_cast<uint64_t>(v);
  }
  return a;
}

}  // namespace gofmt_detail

// Appends the result of Go's fmt.Sprintf(format, args...) to out.
template <class... A>
void gofmt_to(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    gofmt_detail::Format(out, format, nullptr, 0);
  } else {
    const gofmt_detail::Arg erased[] = {gofmt_detail::MakeArg(args)...};
    gofmt_detail::Format(out, format, erased, sizeof...(A));
  }
}

// Formats like Go's fmt.Sprintf.
template <class... A>
std::string gofmt(std::string_view format, const A&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(A));
  gofmt_to(out, format, args...);
  return out;
}

}  // namespace nk::util
