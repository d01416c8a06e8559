#pragma once
// The agent's start-up once its settings, logging, host tags and host facts are in place: the
// shared objects and long-running tasks in their order, then the supervision loop.

#include <set>
#include <string>

#include "cfg/config.h"
#include "nodekeep/agent.h"
#include "util/error.h"

namespace nk::nodekeep {

inline constexpr util::Duration kRusagePeriod = std::chrono::seconds(300);
inline constexpr util::Duration kLinkRemovalTick = std::chrono::seconds(3000);

// The container names of ignore_traffic, without empty ones.
std::set<std::string> IgnoreSet(const cfg::Config& config);

// Makes the shared objects, starts every task and runs the supervision loop. Returns the error of
// a failing step (already logged; the resource-usage reporter is told to stop), or no error when
// the loop ended, which happens only when the status queue is closed.
util::Error StartAndSupervise(Agent& a);

// Logs the error's text, closes the log and ends the process with status 1.
[[noreturn]] void ExitHandler(const util::Error& err);
// Closes the log and ends the process with `status`, for a failure that is already logged.
[[noreturn]] void ExitClosingLog(int status = 1);

}  // namespace nk::nodekeep
