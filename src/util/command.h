#pragma once
// Running an outside tool: an argument vector (never a shell), standard output and standard error
// collected together in the order written, and a deadline after which the tool and every process
// it started are killed.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::util {

// The most output kept of one command; the rest is read and dropped.
inline constexpr size_t kMaxCommandOutput = 4 << 20;

// Runs `path` (looked up in PATH when it holds no "/") with `args` after it. The value is
// everything the command printed. The error is set when the command cannot start, ends with a
// non-zero status or a signal ("exit status 1", "signal: killed"), or outlives the deadline
// ("killed at the 5s deadline"); it ends with ": " and the output, trimmed, when there is any.
Result<std::string> RunCommand(const std::string& path, const std::vector<std::string>& args,
                               Duration deadline);
// The same with the deadline kept on `clock` (looked at every 50 ms).
Result<std::string> RunCommand(const std::string& path, const std::vector<std::string>& args,
                               Duration deadline, Clock& clock);
// A command started before its input is known, so that what the start costs is paid ahead of the
// moment the input is ready: the tool waits on its standard input until Finish gives it. An
// unfinished command is finished with an empty input when it goes.
class StartedCommand {
 public:
  StartedCommand(const std::string& path, const std::vector<std::string>& args, Duration deadline);
  ~StartedCommand();
  StartedCommand(const StartedCommand&) = delete;
  StartedCommand& operator=(const StartedCommand&) = delete;

  // Writes `input`, ends the tool's standard input and waits for the tool as RunCommand does
  // (the deadline counts from here). A start that failed gives its error here; a second call
  // fails.
  Result<std::string> Finish(std::string_view input);

 private:
  struct State;
  std::unique_ptr<State> s_;
  Duration deadline_;
};

// A RunCommand error's text without the output it ends with ("exit status 1"), for lines that
// print the output on its own.
std::string WithoutOutput(const Error& err, const std::string& output);

}  // namespace nk::util
