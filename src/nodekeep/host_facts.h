#pragma once
// Facts about the host read once at start-up: the uname text, the kernel version and the
// namespace tuple of process 1 (the init tuple), which marks host processes.

#include <string>
#include <string_view>

#include "common/constants.h"
#include "proc/facts.h"
#include "util/error.h"

namespace nk::nodekeep {

struct KernelVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  friend bool operator==(const KernelVersion&, const KernelVersion&) = default;
};

struct HostFacts {
  std::string uts;  // "Sysname %s, Nodename %s, ..." from uname
  KernelVersion kernel;
  proc::NamespaceTuple initTuple;  // all zero on a kernel without /proc/<pid>/ns files
};

// The characters before the first NUL, all 65 when there is none.
std::string CharsToString(const char (&chars)[65]);

// The first "major.minor.patch" of a kernel release text such as 4.15.0-91-generic.
util::Result<KernelVersion> ParseKernelVersion(std::string_view release);

// Reads the three facts into `out`, logging each. An error (already logged) means start-up must
// close the log and end with status 1; missing namespace files are no error.
util::Error TopoInit(HostFacts& out);

}  // namespace nk::nodekeep
