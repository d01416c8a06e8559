#pragma once
// What the whole-agent tests share: the messages the Go fake controller received, kept in order
// and searched patiently, and a patient wait on the captured log.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/nodekeep/log_capture.h"
#include "tests/parapet/link_fixture.h"

namespace nk::nodekeep::testing {

// Generous: a loaded two-core machine starts containers and TLS slowly.
inline constexpr std::chrono::seconds kPatience{90};

class Received {
 public:
  explicit Received(parapet::testing::FakeController& fc) : fc_(fc) {}
  // Waits for a message of kind `kind` for which `match` holds on its record (named `record`
  // when the record's name is not the kind's).
  parapet::testing::Json Await(const std::string& kind,
                               const std::function<bool(const parapet::testing::Json&)>& match,
                               std::string record = {}) {
    using parapet::testing::Json;
    if (record.empty()) record = kind;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      for (const Json& m : seen_)
        if (m.value("MsgType", "") == kind && m.contains(record) && match(m[record]))
          return m[record];
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return Json();
      Json e = fc_.Next("recv", std::min<std::chrono::milliseconds>(left, std::chrono::seconds(5)));
      if (e.is_null()) continue;
      for (const Json& m : e["msgs"])
        if (m.is_object()) seen_.push_back(m);
    }
  }

 private:
  parapet::testing::FakeController& fc_;
  std::vector<parapet::testing::Json> seen_;
};

// Waits for `part` in the captured log, patiently.
inline bool AwaitLog(nk::testing::LogCapture& logs, const std::string& part) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until)
    if (logs.Wait(part)) return true;
  return false;
}

}  // namespace nk::nodekeep::testing
