#pragma once
// Link identities: the IDs of the links the proxy records, and the calibrated key hash behind
// superlinks. Both share the number space of the kernel's link IDs.

#include <cstdint>
#include <string_view>

namespace nk::util {

// 64-bit FNV-1a of "ACCEPT" followed by the four texts, concatenated without separators.
uint64_t HashServerProxyLink(std::string_view t1, std::string_view t2, std::string_view t3,
                             std::string_view t4);
// 64-bit FNV-1a of "CONNECT" followed by the five texts, concatenated without separators.
uint64_t HashClientProxyLink(std::string_view t1, std::string_view t2, std::string_view t3,
                             std::string_view t4, std::string_view t5);

// h = 7, then h = 31h + 67c for every code point c of key (an invalid UTF-8 byte counts as
// U+FFFD); the result is h + b + 17a + 11c + 3d + 5e + 7f + 13g plus the process-wide offset,
// wrapping in 64 bits (c..f widened without sign, g with its sign).
uint64_t HashKey(std::string_view key, uint64_t a, uint64_t b, uint32_t c, uint32_t d, uint32_t e,
                 uint32_t f, int32_t g);

// Sets the process-wide offset to wanted minus HashKey of the arguments (computed with the offset
// in force), so that while it was 0 before, HashKey of these arguments afterwards gives wanted.
void SetHashRand(std::string_view key, uint64_t a, uint64_t b, uint32_t c, uint32_t d, uint32_t e,
                 uint32_t f, int32_t g, uint64_t wanted);

}  // namespace nk::util
