#pragma once
// Set-up of the main log (console and rotating "nodekeep.log"), the control-state log and the
// agent's directories.

#include <memory>
#include <string>

#include "log/log.h"
#include "log/writers.h"
#include "util/error.h"

namespace nk::log {

// The logging settings of the configuration.
struct Settings {
  std::string console_log_level = "INFO";
  std::string file_log_level = "INFO";
  bool file_log = true;
  int log_size = 50;  // MB at which the file is rotated
  int log_num = 10;   // old files kept
};

// $SORVEL_HOST_DIR; when unset or empty it is first set to $HOME + "/.sorvel".
std::string HostDir();
// $SORVEL_DIR when set and not empty, else HostDir(): the directory of the log files and dumps.
std::string AgentDir();
// AgentDir() + "/nodekeep.log".
std::string MainLogPath();
// The directory of MainLogPath(): where every log file of the agent lives.
std::string LogDir();

// Sets up the main logger: coloured console at console_log_level and, with file_log, the rotating
// "nodekeep.log" at file_log_level, rotated once now. Returns the file destination, or nullptr
// when there is no file log (failures are logged).
std::shared_ptr<IOWriterLogger> setupLogging(const Settings& s);

// The control-state logger: "ctrl-nodekeep.log" in LogDir() (5 MB, 2 old files), format
// kCtrlFormat, threshold info. Fails when the file cannot be opened (the directory is not created).
util::Result<std::shared_ptr<Logger>> dumperInit();

}  // namespace nk::log
