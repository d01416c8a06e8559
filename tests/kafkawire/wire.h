#pragma once
// Small builders of Kafka wire bytes for the codec's tests, written apart from the codec.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace nk::kafkawire::testwire {

inline std::string I8(int8_t v) { return std::string(1, char(v)); }
inline std::string I16(int16_t v) { return {char(uint16_t(v) >> 8), char(v)}; }
inline std::string I32(int32_t v) {
  uint32_t u = uint32_t(v);
  return {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}
inline std::string I64(int64_t v) {
  return I32(int32_t(uint64_t(v) >> 32)) + I32(int32_t(uint64_t(v)));
}
inline std::string Str(std::string_view s) { return I16(int16_t(s.size())) + std::string(s); }
inline std::string Byt(std::string_view s) { return I32(int32_t(s.size())) + std::string(s); }
// A request frame after its size prefix.
inline std::string Header(int16_t key, int16_t version, int32_t corr, std::string_view client) {
  return I16(key) + I16(version) + I32(corr) + Str(client);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace nk::kafkawire::testwire
