#include "log/log.h"

namespace nk::log {

void Write(Level level, const std::source_location& loc, std::string msg) {
  static const char* tags[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  std::printf("[%s] (%s:%u) %s\n", tags[static_cast<int>(level)], loc.function_name(), loc.line(),
              msg.c_str());
}

}  // namespace nk::log
