#include "ciphersuites/ciphersuites.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace nk::ciphersuites {
namespace {

TEST(CipherSuites, KnownCodePoints) {
  struct Case {
    uint8_t first, second;
    const char* want;
  };
  const Case cases[] = {
      {0x00, 0x00, "TLS_NULL_WITH_NULL_NULL"},
      {0x00, 0x2F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {0x00, 0xFF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
      {0x56, 0x00, "TLS_FALLBACK_SCSV"},
      {0xC0, 0x01, "TLS_ECDH_ECDSA_WITH_NULL_SHA"},
      {0xC0, 0x2F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xC0, 0xAF, "TLS_ECDHE_ECDSA_WITH_AES_256_CCM_8"},
      {0xCC, 0xA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xCC, 0xAE, "TLS_RSA_PSK_WITH_CHACHA20_POLY1305_SHA256"},
      // No TLS 1.3 suites, nothing past the covered ranges, no unassigned code points.
      {0x13, 0x01, ""},
      {0xC0, 0x00, ""},
      {0xC0, 0xB0, ""},
      {0xCC, 0xA7, ""},
      {0xCC, 0xAF, ""},
      {0xD0, 0x01, ""},
      {0x00, 0x1C, ""},
      {0x56, 0x01, ""},
      {0xFF, 0xFF, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(c.first, c.second), c.want) << int(c.first) << "," << int(c.second);
  }
}

TEST(CipherSuites, TableHoldsThe326RegistryNames) {
  int named = 0;
  for (int code = 0; code <= 0xFFFF; code++) named += !ToString(code >> 8, code & 0xFF).empty();
  EXPECT_EQ(named, 326);
}

// The table is the registry extract kept with the project's shared data, entry for entry.
TEST(CipherSuites, TableIsTheRegistryExtract) {
  const char* path = std::getenv("NK_CIPHER_CSV");
  std::ifstream csv(path ? path : "");
  if (!csv) GTEST_SKIP() << "registry extract not found: " << (path ? path : "NK_CIPHER_CSV unset");
  int rows = 0;
  for (std::string line; std::getline(csv, line);) {
    unsigned first, second;
    char name[128];
    if (std::sscanf(line.c_str(), "\"0x%2x,0x%2x\",%127s", &first, &second, name) != 3) continue;
    rows++;
    EXPECT_EQ(ToString(first, second), name) << line;
  }
  EXPECT_EQ(rows, 326);
}

}  // namespace
}  // namespace nk::ciphersuites
