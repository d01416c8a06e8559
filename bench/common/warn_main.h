#pragma once
// The main of a benchmark whose code logs per item at info level: the console shows warnings and
// worse only, so the lines are not what is measured.

#include <benchmark/benchmark.h>

#include <memory>

#include "log/log.h"
#include "log/writers.h"

namespace nk::bench {

inline int RunWithWarningsOnly(int argc, char** argv) {
  log::Main().AddFilter("stdout", log::Level::Warning,
                        std::make_shared<log::ConsoleLogWriter>(log::kConsoleFormat, false));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace nk::bench
