#pragma once
// Reading the members of JSON answers from outside peers (Docker, the kubelet) with their types
// checked: the first member of the wrong type becomes the error, as a typed JSON decoder reports
// it. An absent or null member leaves its target as it is.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nk::clustermgr {

using Json = nlohmann::json;

class JSONReader {
 public:
  util::Error err;

  Json Parse(std::string_view text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      SetErr("invalid JSON");
      return nullptr;
    }
    return j;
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

 private:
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
