#pragma once
// The ipset tool as this package uses it: deleting one entry of a set. The tool runs as a child
// process with an argument vector (never a shell) and a deadline after which it is killed.

#include <memory>
#include <string>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace nk::ct {

// The return set: answers to the proxy's own connections are tracked in conntrack zone 1.
inline constexpr const char* kReturnSet = "sorvel";
// Every tool call of the zone-1 tracker is bounded like the rule-set operations.
inline constexpr util::Duration kIPSetTimeout = std::chrono::seconds(5);

// Runs the ipset tool. The real one starts "ipset" from the search path; tests record calls.
class IPSetTool {
 public:
  virtual ~IPSetTool() = default;
  // "ipset <args...>" within the deadline: standard output and error together, and an error when
  // the tool cannot start, exits with a non-zero status or is killed at the deadline.
  virtual util::Result<std::string> Run(const std::vector<std::string>& args,
                                        util::Duration timeout) = 0;
};

std::shared_ptr<IPSetTool> ExecIPSet();

// Runs argv[0] (looked up in the search path) with the argument vector and a deadline, collecting
// standard output and error (at most 64 KiB kept). A child still running at the deadline is killed.
util::Result<std::string> RunCommand(const std::vector<std::string>& argv, util::Duration timeout);

// Deletes one entry of a set ("ipset del SET ENTRY"), logging the outcome; both must be non-empty
// ("nil arg").
util::Error ipsetDel(IPSetTool& tool, const std::string& set, const std::string& entry);

// "ip:port" as a two-part set entry "ip,port"; empty when the text does not split.
std::string IPPortToEntry(const std::string& addr);

}  // namespace nk::ct
