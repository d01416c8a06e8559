#pragma once
// A stand-in identity provider's signing side for the login tests: a P-256 key made with cjose,
// ID tokens signed with it, its JWK set, and a fetcher that serves that set without a network.

#include <cjose/cjose.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/base64.h"
#include "l7http/idtoken.h"

namespace nk::l7http::testing {

inline std::string B64URL(std::string_view s) {
  std::string out = common::Base64Encode(s, true);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

class TestKey {
 public:
  explicit TestKey(std::string kid = "k1") : kid_(std::move(kid)) {
    cjose_err err{};
    jwk_.reset(cjose_jwk_create_EC_random(CJOSE_JWK_EC_P_256, &err));
    if (!jwk_) throw std::runtime_error(err.message);
  }
  // The public key as a JWK with "use", "alg" and "kid"; extra members overwrite.
  nlohmann::json PublicJWK(const nlohmann::json& extra = nlohmann::json::object()) const {
    cjose_err err{};
    char* text = cjose_jwk_to_json(jwk_.get(), false, &err);
    nlohmann::json j = nlohmann::json::parse(text);
    free(text);
    j["use"] = "sig";
    j["alg"] = "ES256";
    j["kid"] = kid_;
    for (auto& [k, v] : extra.items()) {
      if (v.is_null())
        j.erase(k);
      else
        j[k] = v;
    }
    return j;
  }
  std::string Sign(const nlohmann::json& claims) const {
    cjose_err err{};
    cjose_header_t* h = cjose_header_new(&err);
    cjose_header_set(h, CJOSE_HDR_ALG, CJOSE_HDR_ALG_ES256, &err);
    cjose_header_set(h, CJOSE_HDR_KID, kid_.c_str(), &err);
    cjose_header_set(h, "typ", "JWT", &err);
    const std::string body = claims.dump();
    cjose_jws_t* jws = cjose_jws_sign(jwk_.get(), h, reinterpret_cast<const uint8_t*>(body.data()),
                                      body.size(), &err);
    cjose_header_release(h);
    if (!jws) throw std::runtime_error(err.message);
    const char* ser = nullptr;
    cjose_jws_export(jws, &ser, &err);
    std::string out = ser;
    cjose_jws_release(jws);
    return out;
  }

 private:
  struct Del {
    void operator()(cjose_jwk_t* k) const { cjose_jwk_release(k); }
  };
  std::string kid_;
  std::unique_ptr<cjose_jwk_t, Del> jwk_;
};

inline std::string KeySet(std::initializer_list<nlohmann::json> keys) {
  return nlohmann::json{{"keys", nlohmann::json::array_t(keys)}}.dump();
}

// An unsigned token ("alg": "none").
inline std::string UnsignedToken(const nlohmann::json& claims) {
  return B64URL(R"({"alg":"none","typ":"JWT"})") + "." + B64URL(claims.dump()) + ".";
}

// Serves one key set for every URL and remembers what was asked.
class FakeFetcher final : public KeySetFetcher {
 public:
  explicit FakeFetcher(std::string set) : set_(std::move(set)) {}
  util::Result<std::string> Fetch(const std::string& url) override {
    calls++;
    last_url = url;
    if (fail) return {{}, util::Error("unreachable")};
    return {set_, {}};
  }
  void Set(std::string s) { set_ = std::move(s); }
  int calls = 0;
  bool fail = false;
  std::string last_url;

 private:
  std::string set_;
};

inline int64_t UnixNow(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace nk::l7http::testing
