#pragma once
// Request packets of real curl and MariaDB-client traffic (testing/l7captures, made by its
// capture.sh), each as the kernel's 128-byte window.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/records.h"

namespace nk::nodekeep::l7stats::testing {

struct Capture {
  common::L7ProtoType proto;
  std::vector<uint8_t> window;
};

inline std::vector<Capture> LoadCaptures() {
  const char* src = std::getenv("NK_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/testing/l7captures/captures.txt");
  std::vector<Capture> out;
  std::string kind, hex;
  while (in >> kind >> hex) {
    Capture c{kind == "http" ? common::HTTP : common::MYSQL, std::vector<uint8_t>(128, 0)};
    for (size_t i = 0; i + 1 < hex.size() && i / 2 < 128; i += 2)
      c.window[i / 2] = uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace nk::nodekeep::l7stats::testing
