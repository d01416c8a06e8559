#include "util/localtime.h"

#include <mutex>

namespace nk::util {

std::tm LocalTime(std::time_t t, std::string* zone) {
  static std::mutex mu;
  std::tm tm{};
  std::lock_guard lk(mu);
  localtime_r(&t, &tm);
  if (zone) *zone = tm.tm_zone ? tm.tm_zone : "";
  return tm;
}

}  // namespace nk::util
