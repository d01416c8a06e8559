#pragma once
// The iptables tool, run as a child process: one command per operation, each given a deadline
// (5 s), returning what the tool printed and an error. Nothing here parses output or keeps state
// of the rules; concurrent commands are serialised by iptables' own lock, which "-w" waits for.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/command.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::ipt {

// Where the agent's iptables lives (its "-restore" beside it).
inline constexpr const char* kDefaultPath = "/opt/sorvel/local/sbin/iptables";
inline constexpr util::Duration kDeadline = std::chrono::seconds(5);

class IPTBL {
 public:
  // User-provided, so that a const member needs no initialiser: it holds nothing.
  IPTBL() {}

  // Runs the tool with "-w" and the arguments: (output, error).
  util::Result<std::string> Do(const std::vector<std::string>& args) const;

  // -t T -L C -n (numeric, so that listing never waits on name lookups).
  util::Result<std::string> ListChain(const std::string& table, const std::string& chain) const;
  util::Error CheckChain(const std::string& table, const std::string& chain) const;
  // Lists first; flushes only a chain that exists.
  util::Error FlushChain(const std::string& table, const std::string& chain) const;
  // Flushes, then removes.
  util::Error DeleteChain(const std::string& table, const std::string& chain) const;
  // Only in nat, raw, filter and mangle.
  util::Error CreateChain(const std::string& table, const std::string& chain) const;
  util::Error RenameChain(const std::string& table, const std::string& from,
                          const std::string& to) const;
  // iptables-restore beside the tool (its path with "-restore" appended) with "-w --noflush",
  // started ahead: Finish gives it the rules in the tool's save format ("*nat", rule commands
  // without "-t", "COMMIT"). The commands of one table apply all together or not at all, in one
  // step for the packets that pass meanwhile.
  std::unique_ptr<util::StartedCommand> StartRestore() const;
};

}  // namespace nk::ipt
