#pragma once
// The profiling server of mem_profile: HTTP on a loopback address, serving
//   /debug/pprof/profile?seconds=N  a CPU profile of the next N seconds (default 30)
//   /debug/pprof/heap               tcmalloc's sampled heap profile
//   /debug/pprof/tasks              every task's state and every thread's stack, as text
//   /debug/pprof/                   the list of these pages
// The two profiles are in the formats google-pprof reads:
//   google-pprof --text <nodekeep binary> http://localhost:6060/debug/pprof/heap
// Heap samples exist only when tcmalloc samples (TCMALLOC_SAMPLE_PARAMETER is read when the
// process starts; start-up sets it for mem_profile).

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace nk::nodekeep {

// Where the profiling server listens.
inline constexpr const char* kProfilingAddress = "localhost:6060";

// Listens on `address` ("host:port"; the host must name a loopback address, port 0 picks a free
// one) and serves the pages on `io`, one coroutine per connection. Returns the bound port.
util::Result<uint16_t> startProfilingServer(boost::asio::io_context& io,
                                            const std::string& address);

// The profiling server task of start-up: a thread of its own serving on `address`. When the
// server stops (it cannot listen, for one), its error is printed on standard error.
void StartProfilingServerTask(std::string address);

// True when this build's allocator can give heap profiles.
bool HeapProfilesAvailable();

}  // namespace nk::nodekeep
