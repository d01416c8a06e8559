#pragma once
// Opening the files the agent names by path (its logs, the CPU profile, config.yaml): a planted
// symbolic link must not redirect a root process's write or truncation, and a FIFO or device put
// in a file's place must not hang start-up in open().

#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace nk::util {

// Opens `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, and O_CREAT, O_APPEND, O_TRUNC as
// wanted; `mode` for a created file) without following a final symbolic link and without waiting,
// then refuses anything but a regular file, checked on the opened descriptor. O_TRUNC takes
// effect only once the file is known to be regular. The descriptor is close-on-exec and blocking
// again; the caller closes it. Errors read "open <path>: <reason>".
Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0);

}  // namespace nk::util
