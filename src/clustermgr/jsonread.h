#pragma once
// Reading the members of JSON answers from outside peers (Docker, the kubelet) with their types
// checked: the first member of the wrong type becomes the error, as a typed JSON decoder reports
// it. An absent or null member leaves its target as it is.
//
// The document is built within bounds: nesting at most kMaxJSONDepth deep, and no more memory than
// kJSONBytesPerByte for each byte of the answer (plus a little), so that no answer under the body
// cap can make the agent hold many times its size. Only the members named by the reader's paths
// are kept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace nk::clustermgr {

using Json = nlohmann::json;

inline constexpr size_t kMaxJSONDepth = 64;
inline constexpr size_t kJSONBytesPerByte = 16;
inline constexpr size_t kJSONBudgetSlack = 1 << 20;
// An answer of this size or more may have taken a few MiB in its document (kJSONBytesPerByte a
// byte): once it and its document are gone, the free memory is handed back, as tcmalloc would
// keep the pages.
inline constexpr size_t kHandBackAnswerBytes = (4 << 20) / kJSONBytesPerByte;
void HandBackAfterAnswer(size_t answerBytes);

class JSONReader {
 public:
  util::Error err;

  // Members kept, as dotted paths from the top: "State.Pid" keeps State and its Pid,
  // "Config.Labels" keeps the whole Labels object; "*" stands for any member name and for the
  // elements of an array ("*.Id": the Id of each element of a top-level array). No paths:
  // everything is kept.
  explicit JSONReader(std::vector<std::string_view> keep = {}) {
    for (std::string_view p : keep) {
      std::vector<std::string_view>& parts = keep_.emplace_back();
      for (size_t dot; (dot = p.find('.')) != std::string_view::npos; p.remove_prefix(dot + 1))
        parts.push_back(p.substr(0, dot));
      parts.push_back(p);
    }
  }

  Json Parse(std::string_view text) {
    Builder b(*this, kJSONBytesPerByte * text.size() + kJSONBudgetSlack);
    if (!Json::sax_parse(text, &b) || b.refused) {
      SetErr(b.refused ? b.refused : "invalid JSON");
      return nullptr;
    }
    return std::move(b.root);
  }

  void TypeError(std::string_view what, const Json& j) {
    SetErr("json: cannot unmarshal " + std::string(j.type_name()) + " into " + std::string(what));
  }

  // True for an object; null gives false quietly, anything else is a type error.
  bool IsObject(const Json& j, std::string_view what) {
    if (err || j.is_null()) return false;
    if (j.is_object()) return true;
    TypeError(what, j);
    return false;
  }

  // The elements of an array (none for null or after an error).
  const Json& Array(const Json& j, std::string_view what) {
    static const Json kEmpty = Json::array();
    if (err || j.is_null()) return kEmpty;
    if (j.is_array()) return j;
    TypeError(what, j);
    return kEmpty;
  }

  // The member `key` of object o when it is an object; nullptr when absent, null or mistyped.
  const Json* Obj(const Json& o, std::string_view key) {
    const Json* m = Member(o, key);
    return m != nullptr && IsObject(*m, key) ? m : nullptr;
  }

  void Str(const Json& o, std::string_view key, std::string& out) {
    if (const Json* m = Member(o, key)) StrValue(*m, key, out);
  }

  void Int(const Json& o, std::string_view key, int64_t& out) {
    const Json* m = Member(o, key);
    if (m == nullptr) return;
    if (m->is_number_integer() && !(m->is_number_unsigned() && m->get<uint64_t>() > INT64_MAX)) {
      out = m->get<int64_t>();
    } else {
      TypeError(key, *m);
    }
  }

  void StrList(const Json& o, std::string_view key, std::vector<std::string>& out) {
    const Json* m = Member(o, key);
    if (m == nullptr) return;
    for (const Json& e : Array(*m, key)) {
      std::string s;
      if (!StrValue(e, key, s)) return;
      out.push_back(std::move(s));
    }
  }

  void StrMap(const Json& o, std::string_view key,
              std::optional<std::map<std::string, std::string>>& out) {
    const Json* m = Member(o, key);
    if (m == nullptr || !IsObject(*m, key)) return;
    out.emplace();
    for (const auto& [k, v] : m->items()) {
      if (!StrValue(v, key, (*out)[k])) return;
    }
  }

  // Builds the document from the parser's events, keeping the members on the reader's paths.
  // Containers nested deeper than kMaxJSONDepth, and documents that would take more than the
  // budget, stop the parse. (nlohmann's own parser callback is not used: it scans the parent
  // container at the end of each object, quadratic in the number of elements.)
  struct Builder {
    // The parser's stack and the builder's paths, at most kMaxJSONDepth deep.
    static constexpr size_t kParserOwn = 16 << 10;
    Builder(const JSONReader& rd, size_t budget) : rd(rd), budget(budget) {}
    const JSONReader& rd;
    const size_t budget;
    size_t used = kParserOwn;  // the parser's and the builder's own state
    size_t tokenCapacity = 15;
    Json root;
    const char* refused = nullptr;
    std::vector<Json*> open;        // the containers being filled; null: dropped
    std::vector<std::string> path;  // path[d]: the member name (or "*") at depth d+1
    Json* slot = nullptr;           // the current member's value in an object; null: dropped

    // The heap one allocation of n bytes takes, the allocator's header and rounding included.
    static size_t heap(size_t n) {
      return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t(15));
    }
    bool charge(size_t bytes) {
      used += bytes;
      if (used <= budget) return true;
      refused = "JSON answer needs more memory than its size allows";
      return false;
    }
    // Places v where the parser is; null when it is dropped. `cost` is what v holds on the heap;
    // an element of a list also takes its place in the list, whose growth holds the old storage
    // and the new at once.
    Json* put(Json&& v, size_t cost) {
      if (open.empty()) {
        root = std::move(v);
        return &root;
      }
      Json* parent = open.back();
      if (parent == nullptr) return nullptr;
      if (parent->is_array()) {
        auto& arr = parent->get_ref<Json::array_t&>();
        const size_t cap = arr.capacity();
        if (!charge(cost)) return nullptr;
        if (arr.size() == cap && !charge(heap((cap == 0 ? 1 : 2 * cap) * sizeof(Json))))
          return nullptr;
        arr.push_back(std::move(v));
        if (arr.capacity() != cap) used -= heap(cap * sizeof(Json));
        return &arr.back();
      }
      Json* s = std::exchange(slot, nullptr);
      if (s == nullptr) return nullptr;
      if (!charge(cost)) return nullptr;
      *s = std::move(v);
      return s;
    }
    bool value(Json&& v, size_t cost = 0) {
      put(std::move(v), cost);
      return refused == nullptr;
    }
    bool start(Json&& v, size_t cost) {
      if (open.size() >= kMaxJSONDepth) {
        refused = "JSON answer nested too deeply";
        return false;
      }
      path.resize(open.size() + 1);
      path.back() = "*";
      Json* c = put(std::move(v), cost);
      open.push_back(c);
      return refused == nullptr;
    }

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return value(v); }
    // The parser's text buffer grows to the longest text or key met so far and is kept.
    bool token(const std::string& v) {
      if (v.capacity() <= tokenCapacity) return true;
      const size_t more = heap(v.capacity() + 1) - heap(tokenCapacity + 1);
      tokenCapacity = v.capacity();
      return charge(more);
    }
    bool string(std::string& v) {
      if (!token(v)) return false;
      // A copy, whose capacity is its size: the parser's buffer may be larger.
      const size_t cost = heap(sizeof(std::string)) + (v.size() < 16 ? 0 : heap(v.size() + 1));
      return value(Json(std::string(v)), cost);
    }
    bool binary(Json::binary_t&) { return value(nullptr); }
    bool start_object(std::size_t) { return start(Json::object(), heap(sizeof(Json::object_t))); }
    bool start_array(std::size_t) { return start(Json::array(), heap(sizeof(Json::array_t))); }
    bool end_object() {
      open.pop_back();
      return true;
    }
    bool end_array() { return end_object(); }
    bool key(std::string& k) {
      slot = nullptr;
      if (!token(k)) return false;
      Json* parent = open.back();
      if (parent == nullptr) return true;
      path.resize(open.size());
      path.back() = k;
      if (!rd.Kept(path)) return true;
      // A tree node: its links and colour, the key and the value.
      if (!charge(heap(32 + sizeof(std::pair<const std::string, Json>)) +
                  (k.size() < 16 ? 0 : heap(k.size() + 1))))
        return false;
      slot = &(*parent)[k];
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
      return false;
    }
  };

 private:
  // Whether the member at `path` is on the way to, or inside, a kept path.
  bool Kept(const std::vector<std::string>& path) const {
    if (keep_.empty()) return true;
    for (const auto& k : keep_) {
      bool match = true;
      for (size_t i = 0; i < path.size() && i < k.size() && match; i++)
        match = k[i] == "*" || k[i] == path[i];
      if (match) return true;
    }
    return false;
  }
  std::vector<std::vector<std::string_view>> keep_;

  void SetErr(std::string msg) {
    if (!err) err = util::Error(std::move(msg));
  }
  const Json* Member(const Json& o, std::string_view key) {
    if (err || !o.is_object()) return nullptr;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }
  bool StrValue(const Json& v, std::string_view what, std::string& out) {
    if (err) return false;
    if (v.is_string()) {
      out = v.get<std::string>();
    } else if (!v.is_null()) {
      TypeError(std::string(what) + " (a text)", v);
      return false;
    }
    return true;
  }
};

}  // namespace nk::clustermgr
