#pragma once
// Names of TLS cipher suites.

#include <cstdint>
#include <string>

namespace nk::ciphersuites {

// The registered name of the cipher suite with code point first,second (for example 0xC0,0x2F
// gives "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"), or empty text for a code point the table does
// not hold. The table covers 0x00,0x00-0x00,0xFF, 0x56,0x00, 0xC0,0x01-0xC0,0xAF and
// 0xCC,0xA8-0xCC,0xAE; it holds no TLS 1.3 suites.
std::string ToString(uint8_t first, uint8_t second);

}  // namespace nk::ciphersuites
