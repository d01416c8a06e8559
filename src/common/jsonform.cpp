#include "common/jsonform.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <set>
#include <unordered_map>

namespace nk::common::json_detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8.
size_t RuneLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n = c < 0x80                 ? 1
             : c >= 0xC2 && c <= 0xDF ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  if (n == 3) {
    if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F)) return 0;
  } else if (n == 4) {
    if ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F)) return 0;
  }
  return n;
}

// The bits of Go's math.NaN(), the NaN written plainly "NaN".
constexpr uint64_t kGoNaN = 0x7FF8000000000001;

// The lossless text of a float that is not finite.
std::string NonFinite(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  auto bits = std::bit_cast<uint64_t>(v);
  if (bits == kGoNaN) return "NaN";
  char hex[17];
  auto r = std::to_chars(hex, hex + 16, bits, 16);
  return "NaN:0x" + std::string(16 - (r.ptr - hex), '0') + std::string(hex, r.ptr);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = RuneLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        i++;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t n = RuneLen(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & ~1) == 0xA8) {
      flush(i);
      out += "\\u202";
      out += kHex[s[i + 2] & 0xF];
      start = i + 3;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

util::Error AppendFloat(std::string& out, double v, JsonStyle style) {
  if (!std::isfinite(v)) {
    std::string text = NonFinite(v);
    if (style == JsonStyle::kLossless) {
      out += '"' + text + '"';
      return {};
    }
    // Go names the value as strconv formats it, which writes every NaN "NaN".
    return util::Error("json: unsupported value: " + (std::isnan(v) ? "NaN" : text));
  }
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, r.ptr - buf);
  // Exponents as the controller writes them: e-07 becomes e-7.
  if (exp && s.size() >= 4 && s[s.size() - 4] == 'e' && s[s.size() - 3] == '-' &&
      s[s.size() - 2] == '0') {
    out.append(s.substr(0, s.size() - 2));
    out += s.back();
  } else {
    out.append(s);
  }
  return {};
}

util::Error ReadFloat(const Json& j, double& v, JsonStyle style) {
  if (j.is_number()) {
    v = j.get<double>();
    return {};
  }
  if (style != JsonStyle::kLossless || !j.is_string()) return TypeError(j, "a number");
  const std::string& s = j.get_ref<const std::string&>();
  if (s == "+Inf") {
    v = std::numeric_limits<double>::infinity();
  } else if (s == "-Inf") {
    v = -std::numeric_limits<double>::infinity();
  } else if (s == "NaN") {
    v = std::bit_cast<double>(kGoNaN);
  } else {
    uint64_t bits = 0;
    const char* end = s.data() + s.size();
    if (s.size() != 22 || !s.starts_with("NaN:0x") ||
        std::from_chars(s.data() + 6, end, bits, 16).ptr != end ||
        !std::isnan(std::bit_cast<double>(bits))) {
      return util::Error("json: the text " + s + " is not a float");
    }
    v = std::bit_cast<double>(bits);
  }
  return {};
}

util::Error CheckBounds(std::string_view text) {
  size_t depth = 0, elements = 1;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJSONDepth) return util::Error("json: exceeded max depth");
        [[fallthrough]];
      case ',':
      case ':':
        if (++elements > kMaxJSONElements) return util::Error("json: too many elements");
        break;
      case ']':
      case '}':
        if (depth > 0) depth--;
        break;
      default:
        break;
    }
  }
  return {};
}

thread_local DecodeBudget* DecodeBudget::current_ = nullptr;

namespace {

// The bytes a code point takes in UTF-8.
size_t UTF8Len(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

char* PutUTF8(char* p, uint32_t cp) {
  if (cp < 0x80) {
    *p++ = char(cp);
  } else if (cp < 0x800) {
    *p++ = char(0xC0 | (cp >> 6));
    *p++ = char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = char(0xE0 | (cp >> 12));
    *p++ = char(0x80 | ((cp >> 6) & 0x3F));
    *p++ = char(0x80 | (cp & 0x3F));
  } else {
    *p++ = char(0xF0 | (cp >> 18));
    *p++ = char(0x80 | ((cp >> 12) & 0x3F));
    *p++ = char(0x80 | ((cp >> 6) & 0x3F));
    *p++ = char(0x80 | (cp & 0x3F));
  }
  return p;
}

// The four hex digits at s[i], or -1.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; k++) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Reads the text in place and builds its document, charging what it allocates before it does: a
// string is decoded straight into its own text, sized once, and a number is read from the text
// itself, so no token is ever held twice, and no error copies more than a short prefix of one.
// Members of an object are gathered in a list of their own and moved into the object once it
// closes, sized at once: the object's own list, whose keys are constant, would copy every member
// (and all it holds) each time it grew.
class BoundedParser {
 public:
  BoundedParser(std::string_view text, DecodeBudget& budget) : s_(text), budget_(budget) {}

  util::Error Parse(Json& j) {
    // A byte-order mark at the start is skipped.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    if (!document()) {
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        for (auto& m : it->members) FreeDocument(m.second);
      }
      open_ = {};
      FreeDocument(root_);
      return err_ ? err_ : util::Error("invalid JSON");
    }
    // The list of open containers stays charged: freeing the document takes a path as deep.
    j = std::move(root_);
    return {};
  }

 private:
  using Member = std::pair<std::string, Json>;
  struct Frame {
    Json* node;
    std::vector<Member> members;  // an object's, until it closes
    size_t n = 0;                 // elements or members read
  };

  bool fail() {
    if (!err_) err_ = util::Error("invalid JSON");
    return false;
  }
  bool charge(uint64_t n) {
    if (budget_.Charge(n)) return true;
    if (!err_) err_ = BudgetError();
    return false;
  }
  // Charges the growth of vec by one element before it happens, counting the old and the new
  // storage both, as they are both held while the elements move; gives the old back after.
  template <class Vec>
  bool beforePush(const Vec& vec) {
    if (vec.size() < vec.capacity()) return true;
    const uint64_t grown = vec.empty() ? 1 : 2 * vec.size();
    return charge(HeapBytes(grown * sizeof(typename Vec::value_type)));
  }
  template <class Vec>
  void afterPush(const Vec& vec, size_t oldCapacity) {
    if (vec.capacity() != oldCapacity)
      budget_.Release(HeapBytes(oldCapacity * sizeof(typename Vec::value_type)));
  }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      i_++;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  bool document();
  bool value();
  bool literal(std::string_view word, Json&& v);
  bool number();
  bool string(std::string& out);
  bool start(Json::value_t t);
  bool endObject();
  Json* place(Json&& v);

  std::string_view s_;
  size_t i_ = 0;
  DecodeBudget& budget_;
  util::Error err_;
  Json root_;
  std::vector<Frame> open_;
  Json* slot_ = nullptr;  // where an object's next value goes
};

bool BoundedParser::document() {
  ws();
  if (!value()) return false;
  while (!open_.empty()) {
    ws();
    Frame& f = open_.back();
    const bool array = f.node->is_array();
    if (peek() == (array ? ']' : '}')) {
      i_++;
      if (array) {
        open_.pop_back();
      } else if (!endObject()) {
        return false;
      }
      continue;
    }
    if (f.n > 0) {
      if (peek() != ',') return fail();
      i_++;
      ws();
    }
    f.n++;
    if (!array) {
      std::string k;
      if (peek() != '"' || !string(k)) return fail();
      auto& members = f.members;
      const size_t cap = members.capacity();
      if (!beforePush(members)) return false;
      members.emplace_back(std::move(k), Json());
      afterPush(members, cap);
      slot_ = &members.back().second;
      ws();
      if (peek() != ':') return fail();
      i_++;
      ws();
    }
    if (!value()) return false;
  }
  ws();
  return i_ == s_.size() || fail();
}

bool BoundedParser::value() {
  switch (peek()) {
    case '{':
      i_++;
      return start(Json::value_t::object);
    case '[':
      i_++;
      return start(Json::value_t::array);
    case '"': {
      std::string text;
      if (!string(text)) return false;
      // The document keeps the text in a string of its own on the heap.
      if (!charge(HeapBytes(sizeof(std::string)))) return false;
      return place(Json(std::move(text))) != nullptr;
    }
    case 't':
      return literal("true", Json(true));
    case 'f':
      return literal("false", Json(false));
    case 'n':
      return literal("null", Json(nullptr));
    default:
      return number();
  }
}

bool BoundedParser::literal(std::string_view word, Json&& v) {
  if (s_.substr(i_, word.size()) != word) return fail();
  i_ += word.size();
  return place(std::move(v)) != nullptr;
}

bool BoundedParser::number() {
  const size_t from = i_;
  auto digits = [&] {
    const size_t at = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
    return i_ - at;
  };
  if (peek() == '-') i_++;
  if (peek() == '0') {
    i_++;
  } else if (peek() < '1' || peek() > '9' || digits() == 0) {
    return fail();
  }
  bool integer = true;
  size_t dot = std::string_view::npos, exp = std::string_view::npos;
  if (peek() == '.') {
    dot = i_++;
    if (digits() == 0) return fail();
    integer = false;
  }
  if (peek() == 'e' || peek() == 'E') {
    exp = i_++;
    if (peek() == '+' || peek() == '-') i_++;
    if (digits() == 0) return fail();
    integer = false;
  }
  const char* first = s_.data() + from;
  const char* last = s_.data() + i_;
  if (integer) {
    // As the controller's numbers come: negative ones signed, the others unsigned; one too large
    // for either is read as a float.
    if (*first == '-') {
      int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) return place(Json(v)) != nullptr;
    } else {
      uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) return place(Json(v)) != nullptr;
    }
  }
  double v = 0;
  const auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small for a float reads as zero; too large is refused. The power of ten of the first
    // significant digit tells which.
    const std::string_view mantissa = s_.substr(from, std::min(exp, i_) - from);
    const size_t lead = mantissa.find_first_of("123456789");
    if (lead == std::string_view::npos) return fail();
    const size_t point = std::min(dot, exp) == std::string_view::npos ? i_ : std::min(dot, exp);
    int64_t power =
        from + lead < point ? int64_t(point - from - lead) - 1 : -int64_t(from + lead - point);
    if (exp != std::string_view::npos) {
      int64_t e = 0;
      const bool negative = s_[exp + 1] == '-';
      for (size_t k = exp + 1; k < i_; k++) {
        if (s_[k] >= '0' && s_[k] <= '9') e = std::min<int64_t>(e * 10 + (s_[k] - '0'), 1 << 30);
      }
      power += negative ? -e : e;
    }
    if (power >= 0) {
      constexpr size_t kShown = 32;
      const std::string_view shown = s_.substr(from, std::min(i_ - from, kShown));
      err_ = util::Error("json: number " + std::string(shown) + (i_ - from > kShown ? "..." : "") +
                         " is out of range");
      return false;
    }
    v = *first == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc{} || r.ptr != last) {
    return fail();
  }
  return place(Json(v)) != nullptr;
}

// Reads the string at i_ (its opening quote) into out: its length first, as decoded, then the
// text itself into a string of that size. What is not valid JSON or not UTF-8 is refused.
bool BoundedParser::string(std::string& out) {
  size_t i = i_ + 1, n = 0;
  bool plain = true;
  for (;;) {
    if (i >= s_.size()) return fail();
    const auto c = static_cast<uint8_t>(s_[i]);
    if (c == '"') break;
    if (c < 0x20) return fail();
    if (c == '\\') {
      plain = false;
      const char e = i + 1 < s_.size() ? s_[i + 1] : '\0';
      if (e != 'u') {
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return fail();
        n++;
        i += 2;
        continue;
      }
      int32_t cp = Hex4(s_, i + 2);
      if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return fail();
      i += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const int32_t low = s_.substr(i, 2) == "\\u" ? Hex4(s_, i + 2) : -1;
        if (low < 0xDC00 || low > 0xDFFF) return fail();
        i += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      n += UTF8Len(uint32_t(cp));
      continue;
    }
    const size_t len = c < 0x80 ? 1 : RuneLen(s_, i);
    if (len == 0) return fail();
    n += len;
    i += len;
  }
  if (!charge(TextHeapBytes(n))) return false;
  if (plain) {
    out = std::string(s_.substr(i_ + 1, n));
    i_ = i + 1;
    return true;
  }
  out = std::string(n, '\0');
  char* p = out.data();
  for (size_t k = i_ + 1; k < i;) {
    if (s_[k] != '\\') {
      *p++ = s_[k++];
      continue;
    }
    const char e = s_[k + 1];
    if (e != 'u') {
      *p++ = e == 'b'   ? '\b'
             : e == 'f' ? '\f'
             : e == 'n' ? '\n'
             : e == 'r' ? '\r'
             : e == 't' ? '\t'
                        : e;
      k += 2;
      continue;
    }
    uint32_t cp = uint32_t(Hex4(s_, k + 2));
    k += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(Hex4(s_, k + 2)) - 0xDC00);
      k += 6;
    }
    p = PutUTF8(p, cp);
  }
  i_ = i + 1;
  return true;
}

// Places v where the parser is.
Json* BoundedParser::place(Json&& v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Json* parent = open_.back().node;
  if (parent->is_array()) {
    auto& arr = parent->get_ref<Json::array_t&>();
    const size_t cap = arr.capacity();
    if (!beforePush(arr)) return nullptr;
    arr.push_back(std::move(v));
    afterPush(arr, cap);
    return &arr.back();
  }
  *slot_ = std::move(v);
  return slot_;
}

bool BoundedParser::start(Json::value_t t) {
  if (open_.size() >= kMaxJSONDepth) {
    if (!err_) err_ = util::Error("json: exceeded max depth");
    return false;
  }
  // The list or object itself lives on the heap.
  if (!charge(
          HeapBytes(t == Json::value_t::array ? sizeof(Json::array_t) : sizeof(Json::object_t))))
    return false;
  Json* node = place(Json(t));
  if (node == nullptr) return false;
  // The list of open containers grows with the depth; it is held until the end.
  const size_t cap = open_.capacity();
  if (!beforePush(open_)) return false;
  open_.push_back({node, {}});
  afterPush(open_, cap);
  return true;
}

bool BoundedParser::endObject() {
  Frame& f = open_.back();
  std::vector<Member>& members = f.members;
  auto& obj = f.node->get_ref<Json::object_t&>();
  using Stored = Json::object_t::Container;
  Stored& stored = obj;
  // A key given twice keeps its first place and its last value, as the controller's decoder
  // would have it.
  size_t kept = members.size();
  std::vector<bool> dropped;
  if (members.size() > 1) {
    std::unordered_map<std::string_view, size_t> first;
    const uint64_t index =
        members.size() *
            HeapBytes(sizeof(void*) + sizeof(std::string_view) + sizeof(size_t) + sizeof(size_t)) +
        HeapBytes(members.size() * sizeof(void*)) + HeapBytes(members.size() / 8);
    if (!charge(index)) return false;
    first.reserve(members.size());
    dropped.assign(members.size(), false);
    for (size_t i = 0; i < members.size(); i++) {
      auto [it, fresh] = first.emplace(members[i].first, i);
      if (fresh) continue;
      members[it->second].second = std::move(members[i].second);
      dropped[i] = true;
      kept--;
    }
    if (!charge(HeapBytes(kept * sizeof(Stored::value_type)))) {
      budget_.Release(index);
      return false;
    }
    stored.reserve(kept);
    for (size_t i = 0; i < members.size(); i++) {
      if (!dropped[i])
        stored.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
    first = {};
    budget_.Release(index);
  } else if (!members.empty()) {
    if (!charge(HeapBytes(sizeof(Stored::value_type)))) return false;
    stored.reserve(1);
    stored.emplace_back(std::move(members[0].first), std::move(members[0].second));
  }
  budget_.Release(HeapBytes(members.capacity() * sizeof(Member)));
  open_.pop_back();
  return true;
}

}  // namespace

void FreeDocument(Json& j) {
  std::vector<Json*> path;
  Json* at = &j;
  for (;;) {
    Json* next = nullptr;
    auto descend = [&](auto& list, auto last) {
      while (!list.empty() && next == nullptr) {
        Json& child = last(list);
        if ((child.is_array() || child.is_object()) && !child.empty()) {
          next = &child;
        } else {
          list.pop_back();
        }
      }
    };
    if (at->is_array()) {
      descend(at->get_ref<Json::array_t&>(), [](auto& l) -> Json& { return l.back(); });
    } else if (at->is_object()) {
      Json::object_t::Container& members = at->get_ref<Json::object_t&>();
      descend(members, [](auto& l) -> Json& { return l.back().second; });
    }
    if (next != nullptr) {
      path.push_back(at);
      at = next;
      continue;
    }
    if (path.empty()) break;
    at = path.back();
    path.pop_back();
  }
  j = nullptr;
}

util::Error ParseWithin(std::string_view text, Json& j, DecodeBudget& budget) {
  return BoundedParser(text, budget).Parse(j);
}

util::Error AppendCompact(std::string& out, std::string_view raw) {
  if (!nlohmann::json::accept(raw))
    return util::Error("json: error calling MarshalJSON for type json.RawMessage: invalid JSON");
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[static_cast<uint8_t>(c) >> 4];
      out += kHex[c & 0xF];
    } else if (static_cast<uint8_t>(c) == 0xE2 && i + 2 < raw.size() &&
               static_cast<uint8_t>(raw[i + 1]) == 0x80 &&
               (static_cast<uint8_t>(raw[i + 2]) & ~1) == 0xA8) {
      out += "\\u202";
      out += kHex[raw[i + 2] & 0xF];
      i += 2;
    } else if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
      in_string = c == '"';
    }
  }
  return {};
}

util::Error TypeError(const Json& j, std::string_view want) {
  return util::Error(std::string("json: cannot unmarshal ") + j.type_name() +
                     " into a field that needs " + std::string(want));
}

// Go's rules: breadth first through embedded records without a tag name (a record type met
// again deeper is not visited twice); per key the shallowest field wins, a tagged one before an
// untagged one at the same depth; two equal candidates cancel each other out.
void Flatten(RecordOps& ops) {
  struct Candidate {
    FlatField f;
    std::vector<size_t> index;
    bool tagged;
  };
  struct Level {
    const RecordOps* ops;
    std::vector<const FieldOps*> path;
    std::vector<size_t> index;
  };
  std::vector<Candidate> cands;
  std::vector<Level> current{{&ops, {}, {}}}, next;
  std::set<const RecordOps*> visited;
  while (!current.empty()) {
    next.clear();
    for (auto& lv : current) {
      if (!visited.insert(lv.ops).second) continue;
      for (size_t i = 0; i < lv.ops->fields.size(); i++) {
        const FieldOps& f = lv.ops->fields[i];
        auto path = lv.path;
        path.push_back(&f);
        auto index = lv.index;
        index.push_back(i);
        if (f.flatten) {
          next.push_back({f.sub(), std::move(path), std::move(index)});
        } else {
          cands.push_back(
              {{std::string(f.key), std::move(path)}, std::move(index), f.key != f.name});
        }
      }
    }
    std::swap(current, next);
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.f.key != b.f.key) return a.f.key < b.f.key;
    if (a.index.size() != b.index.size()) return a.index.size() < b.index.size();
    if (a.tagged != b.tagged) return a.tagged;
    return a.index < b.index;
  });
  std::vector<Candidate> kept;
  for (size_t i = 0; i < cands.size();) {
    size_t j = i;
    while (j < cands.size() && cands[j].f.key == cands[i].f.key) j++;
    bool ambiguous = j - i > 1 && cands[i].index.size() == cands[i + 1].index.size() &&
                     cands[i].tagged == cands[i + 1].tagged;
    if (!ambiguous) kept.push_back(std::move(cands[i]));
    i = j;
  }
  std::sort(kept.begin(), kept.end(),
            [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
  for (auto& c : kept) ops.flat.push_back(std::move(c.f));
}

util::Error WriteRecord(std::string& out, const void* rec, const RecordOps& ops, JsonStyle style) {
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    AppendString(out, k);
    out += ':';
  };
  if (style == JsonStyle::kLossless) {
    for (const auto& f : ops.fields) {
      key(f.name);
      if (auto err = f.write(out, rec, style)) return err;
    }
  } else {
    for (const auto& ff : ops.flat) {
      const void* r = rec;
      for (size_t i = 0; r && i + 1 < ff.path.size(); i++) r = ff.path[i]->get_embedded(r);
      const FieldOps& f = *ff.path.back();
      if (!r || (f.omitempty && f.empty(r))) continue;
      key(ff.key);
      if (auto err = f.write(out, r, style)) return err;
    }
  }
  out += '}';
  return {};
}

util::Error ReadRecord(const Json& j, void* rec, const RecordOps& ops, JsonStyle style) {
  if (!j.is_object()) return TypeError(j, "an object");
  for (auto item = j.begin(); item != j.end(); ++item) {
    const std::string& k = item.key();
    const Json& v = item.value();
    if (style == JsonStyle::kLossless) {
      auto it = std::find_if(ops.fields.begin(), ops.fields.end(),
                             [&](const FieldOps& f) { return f.name == k; });
      if (it == ops.fields.end()) continue;
      if (auto err = it->read(v, rec, style)) return util::Error(k + ": " + err.What());
      continue;
    }
    auto it = std::find_if(ops.flat.begin(), ops.flat.end(),
                           [&](const FlatField& f) { return f.key == k; });
    if (it == ops.flat.end()) {
      it = std::find_if(ops.flat.begin(), ops.flat.end(),
                        [&](const FlatField& f) { return EqualFold(f.key, k); });
    }
    if (it == ops.flat.end()) continue;
    void* r = rec;
    for (size_t i = 0; i + 1 < it->path.size(); i++) r = it->path[i]->make_embedded(r);
    if (auto err = it->path.back()->read(v, r, style)) return util::Error(k + ": " + err.What());
  }
  return {};
}

}  // namespace nk::common::json_detail
