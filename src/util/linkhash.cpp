#include "util/linkhash.h"

#include <atomic>
#include <initializer_list>

#include "util/utf8.h"

namespace nk::util {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325;
constexpr uint64_t kFnvPrime = 0x100000001b3;

uint64_t Fnv1a(std::initializer_list<std::string_view> parts) {
  uint64_t h = kFnvOffsetBasis;
  for (std::string_view p : parts) {
    for (unsigned char ch : p) {
      h ^= ch;
      h *= kFnvPrime;
    }
  }
  return h;
}

// Written once by the superlink code, read by every later HashKey.
std::atomic<uint64_t> hash_offset{0};

}  // namespace

uint64_t HashServerProxyLink(std::string_view t1, std::string_view t2, std::string_view t3,
                             std::string_view t4) {
  return Fnv1a({"ACCEPT", t1, t2, t3, t4});
}

uint64_t HashClientProxyLink(std::string_view t1, std::string_view t2, std::string_view t3,
                             std::string_view t4, std::string_view t5) {
  return Fnv1a({"CONNECT", t1, t2, t3, t4, t5});
}

uint64_t HashKey(std::string_view key, uint64_t a, uint64_t b, uint32_t c, uint32_t d, uint32_t e,
                 uint32_t f, int32_t g) {
  uint64_t h = 7;
  while (!key.empty()) {
    utf8::Rune r = utf8::DecodeRune(key);
    h = h * 31 + 67 * uint64_t{r.value};
    key.remove_prefix(r.size);
  }
  return h + b + 17 * a + 11 * uint64_t{c} + 3 * uint64_t{d} + 5 * uint64_t{e} + 7 * uint64_t{f} +
         13 * static_cast<uint64_t>(int64_t{g}) + hash_offset.load(std::memory_order_relaxed);
}

void SetHashRand(std::string_view key, uint64_t a, uint64_t b, uint32_t c, uint32_t d, uint32_t e,
                 uint32_t f, int32_t g, uint64_t wanted) {
  hash_offset.store(wanted - HashKey(key, a, b, c, d, e, f, g), std::memory_order_relaxed);
}

}  // namespace nk::util
