#pragma once
// Request classification: the query description (type, resource) of a request packet from the
// first bytes the kernel reports of it. HTTP request lines give the method and the path, MySQL
// statements their category and the table, routine or variable they name.

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "common/records.h"
#include "util/clock.h"

namespace nk::nodekeep::l7stats {

struct queryDescription {
  std::string queryType;
  std::string queryResource;
  std::string String() const { return queryType + " " + queryResource; }
  friend bool operator==(const queryDescription&, const queryDescription&) = default;
};

// The description of a whole link's totals, and of a classified payload that matched no pattern.
inline const queryDescription kCumul{"CUMUL", "CUMUL"};
inline const queryDescription kOther{"OTHER", "MISC"};

// One instance, made at start; the expressions are compiled once. Called from the kernel receive
// thread only (the time of the last "No match" line is not guarded).
class Classifier {
 public:
  // disableLayer7: every classification is empty. The clock times the "No match" lines.
  Classifier(bool disableLayer7, util::Clock& clock);

  queryDescription parseL7(common::L7ProtoType proto, std::span<const uint8_t> payload);
  queryDescription parseHTTP(std::span<const uint8_t> payload);
  queryDescription parseSQL(std::span<const uint8_t> payload);

 private:
  const bool disabled_;
  util::Clock& clock_;
  const RE2 http_;
  const RE2 sql_;
  util::Duration lastNoMatch_;  // monotonic; starts at construction
};

}  // namespace nk::nodekeep::l7stats
