#pragma once
// The ipset tool, run as a child process: one command per operation, each with a deadline (5 s
// unless given), returning the tool's error. Argument checks fail before any process starts.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/command.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::ipset {

// Looked up on the search path.
inline constexpr const char* kDefaultPath = "ipset";
inline constexpr util::Duration kDeadline = std::chrono::seconds(5);
// The return set: the proxy's own outgoing connections ("ip,port" of their destinations), whose
// answers are tracked in conntrack zone 1.
inline constexpr const char* kReturnSet = "sorvel";

class IPSet {
 public:
  // User-provided, so that a const member needs no initialiser: it holds nothing.
  IPSet() {}

  util::Result<std::string> DoTimeout(util::Duration d, const std::vector<std::string>& args) const;
  // create NAME TYPE -exist
  util::Error Create(const std::string& name, const std::string& type) const;
  util::Error Flush(const std::string& name) const;
  util::Error Destroy(const std::string& name) const;
  util::Error Swap(const std::string& a, const std::string& b) const;
  // "restore" started ahead, waiting for the commands (one a line, as "swap A B") that Finish
  // gives it; it stops at the first that fails.
  std::unique_ptr<util::StartedCommand> StartRestore() const;
  // add SET ENTRY -exist; logs its outcome.
  util::Error Add(const std::string& set, const std::string& entry) const;
  // del SET ENTRY -exist with deadline d; logs its outcome.
  util::Error DelTimeout(util::Duration d, const std::string& set, const std::string& entry) const;
};

// "10.0.0.1:80" -> "10.0.0.1,80"; an address that does not split into host and port gives "".
std::string IPPortToEntry(const std::string& address);

}  // namespace nk::ipset
