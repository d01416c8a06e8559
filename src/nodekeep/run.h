#pragma once

namespace nk::nodekeep {

// The agent's start-up from its command line; returns only when start-up fails, with the exit
// status.
int Run(int argc, char** argv);

}  // namespace nk::nodekeep
