// Reads arbitrary bytes as the contents of each /proc file the agent parses: a process's stat line
// (and the start time from it), cmdline (and the Java name from it) and environ, and the host-wide
// stat file. Checked: stat fields are non-empty and hold neither blanks nor ")"; the cmdline parts
// joined with NULs give the file back (less one final NUL); every label from the environment has a
// key of the known kinds, and a secret key never shows its value.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "log/log.h"
#include "proc/facts.h"

namespace {

using namespace nk::proc;

// The host's boot time, as Facts reads it from /proc/stat.
int64_t gBootTime = 0;

// Marathon address lookups answer at once and never leave the process.
nk::util::Result<std::vector<std::string>> FakeLookup(const std::string&) {
  return {{"127.0.0.1", "::1"}, {}};
}

// A Facts of this host; the boot time it read is kept for the checks.
std::unique_ptr<Facts> MakeFacts() {
  auto f = std::make_unique<Facts>();
  if (f->Init()) abort();
  gBootTime = f->BootTime().time_since_epoch().count();
  return f;
}

bool KnownLabelKey(std::string_view k) {
  return k.starts_with("com.sorvelops.") || k == "sorvel.app" || k.starts_with("ENV:MARATHON_") ||
         k.starts_with("ENV:MESOS_");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nk::log::Main().RemoveFilter("stdout");  // the conversions warn about odd entries
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<Facts> facts = MakeFacts();
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto [fields, stat_err] = ParseStat(in);
  if (!stat_err) {
    for (const auto& f : fields) {
      if (f.empty() || f.find_first_of(" \t\n\v\f\r)") != f.npos) abort();
    }
    auto [start, start_err] = facts->getStartTime(fields);
    if (!start_err &&
        start.start.time_since_epoch().count() != gBootTime + start.ticks / facts->ClockTicks()) {
      abort();
    }
  }

  ParseBootTime(in);

  const std::vector<std::string> args = ParseCmdline(in);
  std::string joined;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) joined += '\0';
    joined += args[i];
  }
  if (joined != in && joined + '\0' != in) abort();
  facts->JavaClass(in);

  for (const auto& [k, v] : EnvironLabels(in, FakeLookup)) {
    if (!KnownLabelKey(k)) abort();
    if (IsSecretKey(k) && v != kRedacted) abort();
  }
  return 0;
}
