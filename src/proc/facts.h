#pragma once
// Process facts read from /proc: command name, arguments, parent and start time, the process
// identity text, namespaces, environment labels and a readable name for Java programs.
//
// Every reader returns an error beside its result and keeps no state; a Facts object may be used
// from any thread at once once Init has succeeded.

#include <re2/re2.h>

#include <boost/describe/class.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/constants.h"
#include "util/error.h"

namespace nk::proc {

using LabelMap = std::map<std::string, std::string>;
// A labels map once it is shared (stored in the process cache or handed to another task): never
// changed again. A caller that wants to change one takes a copy.
using LabelsPtr = std::shared_ptr<const LabelMap>;

// A point in time with whole-second resolution; process start times and the host's boot time.
using Time = std::chrono::sys_seconds;

// The namespace identity of a process: the low 32 bits of the inode numbers of /proc/<pid>/ns/pid,
// net, ipc and uts. The tuple of process 1 marks host processes.
struct NamespaceTuple {
  uint32_t Pid_ns = 0;
  uint32_t Net_ns = 0;
  uint32_t Ipc_ns = 0;
  uint32_t Uts_ns = 0;
  friend bool operator==(const NamespaceTuple&, const NamespaceTuple&) = default;
};
BOOST_DESCRIBE_STRUCT(NamespaceTuple, (), (Pid_ns, Net_ns, Ipc_ns, Uts_ns))

// What the application-root search knows about one process, read by getProcessInfo. A record
// returned with an error holds the fields filled before the failing step.
struct processInfo {
  int32_t tgid = 0;
  std::string tgidS;
  std::string comm;
  std::vector<std::string> cmdline;
  std::optional<LabelMap> labels;  // absent when the environment was not read
  int32_t ppid = 0;
  Time start{};
};

// Resolves a host name to its addresses (texts), as the host's resolver does.
using HostLookup = std::function<util::Result<std::vector<std::string>>(const std::string&)>;
// The host's resolver (getaddrinfo).
util::Result<std::vector<std::string>> LookupHost(const std::string& name);

// What Command reports about a process.
struct CommandInfo {
  std::string exe;
  std::string cmdline;  // the arguments joined with single blanks
  std::string id;       // the process identity text
  Time start{};
};

// Upper bounds of what one read of a /proc file takes in: a stat line is short, and the kernel
// keeps arguments plus environment below ARG_MAX (2 MiB with the default stack limit). A longer
// file is cut back to its last complete NUL-terminated entry.
inline constexpr size_t kMaxStatBytes = 4096;
inline constexpr size_t kMaxArgsBytes = 2 << 20;

class Facts {
 public:
  Facts() = default;
  Facts(const Facts&) = delete;
  Facts& operator=(const Facts&) = delete;

  // Compiles the Java class pattern, reads the host's boot time from /proc/stat and the clock-tick
  // rate. Must succeed before any reader is used.
  util::Error Init();
  // Init, or print the error on standard output and end the process with status 1.
  void InitOrExit();

  Time BootTime() const { return boot_time_; }
  int64_t ClockTicks() const { return clock_ticks_; }

  bool Exists(int32_t pid) const;
  util::Result<std::string> Comm(std::string_view pid) const;
  util::Result<std::vector<std::string>> Cmdline(std::string_view pid) const;
  // The blank-separated fields of the stat file after the command name: field 0 is the state,
  // field 1 the parent ID, field 19 the start time in clock ticks.
  util::Result<std::vector<std::string>> getStat(std::string_view pid) const;
  struct StartTime {
    Time start{};
    int64_t ticks = 0;
  };
  util::Result<StartTime> getStartTime(const std::vector<std::string>& stat) const;
  util::Result<processInfo> getProcessInfo(int32_t pid) const;
  util::Result<CommandInfo> Command(int32_t pid) const;
  util::Result<NamespaceTuple> Namespaces(int32_t pid) const;
  // The labels of the process's environment; Marathon service addresses are looked up with the
  // host's resolver (LookupHost).
  util::Result<LabelMap> Labels(std::string_view pid) const;
  // A Java process's name from its command line: "java-" and the simple name of its main class.
  std::string JavaClass(std::string_view cmdline) const;

 private:
  std::string Path(std::string_view pid, std::string_view file) const;

  std::unique_ptr<RE2> java_class_;
  Time boot_time_{};
  int64_t clock_ticks_ = 0;
};

// Parsers of the /proc files' contents, as the readers above use them.
//
// The host's boot time from the host-wide stat file's "btime" line; the epoch when there is none.
util::Result<Time> ParseBootTime(std::string_view stat);
// The blank-separated fields of a process stat line after the command name (see getStat).
util::Result<std::vector<std::string>> ParseStat(std::string_view stat);
// The arguments of a cmdline file: its NUL-separated parts, without the empty text after a final
// NUL.
std::vector<std::string> ParseCmdline(std::string_view cmdline);
// The labels of an environ file: "com.sorvelops." entries as they are, "com_sorvelops_" entries
// and "sorvel_app" with "_" read as ".", Marathon and Mesos entries through ConvertEnvToLabels.
// Entries with more than one "=" are skipped; secret values are redacted.
LabelMap EnvironLabels(std::string_view environ, const HostLookup& lookup);

// The process identity text: hexadecimal process ID followed by hexadecimal start ticks.
std::string ProcessID(int32_t pid, int64_t ticks);

// Copies every source entry the target lacks or holds with another value; true when the target
// changed. An absent target changes nothing; an empty source value is never added for a missing
// key.
bool Merge(LabelMap* target, const LabelMap* source);

// Secret handling: a label whose key contains "PASSWORD" never shows its value.
inline constexpr std::string_view kRedacted = "<REDACTED>";
inline bool IsSecretKey(std::string_view key) { return key.find("PASSWORD") != key.npos; }
// The labels as they may be logged: the map itself, or a copy in scratch with secret values
// replaced. An absent map logs as an empty one.
const LabelMap& Loggable(const LabelMap* labels, LabelMap& scratch);

}  // namespace nk::proc
