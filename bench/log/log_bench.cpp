// Formatted lines per second through the main log's file destination at INFO, against spdlog's own
// asynchronous file logger with the same line layout, in the same run. Each iteration logs a batch
// of proxy-like lines from one or more callers and includes writing out everything queued.
// Spdlog/<callers>/8192 is spdlog's default queue; Spdlog/<callers>/32 has the queue of 32 records
// that each of our destinations has. The queue bound, not the layout or the writer, sets the gap
// to the first: built with a queue of 8192, our destination matches spdlog's throughput.
//
//   bench_log --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/writers.h"

namespace {

constexpr int kBatch = 100000;  // lines per iteration, split among the callers

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nklog-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

template <class Fn>
void Callers(int n, Fn&& fn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < n; t++) threads.emplace_back([&fn, t, n] { fn(t, kBatch / n); });
  for (auto& th : threads) th.join();
}

void Nodekeep(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  std::string dir = TempDir();
  std::string path = dir + "/nodekeep.log";
  for (auto _ : state) {
    nk::log::Logger logger;
    auto file = std::make_shared<nk::log::RotatingFile>(path, int64_t{1} << 40, 1);
    logger.AddFilter("file", nk::log::Level::Info,
                     std::make_shared<nk::log::IOWriterLogger>(file, nk::log::kFileFormat));
    Callers(callers, [&](int t, int lines) {
      for (int i = 0; i < lines; i++) {
        logger.Info("PROXY %d: new connection from %s:%d to %s:%d, service %s", i, "127.0.0.1",
                    40000 + t, "127.0.0.2", 443, "checkout");
      }
    });
    logger.Close();
    std::filesystem::remove(path);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  std::filesystem::remove_all(dir);
}

double ProcessCpuUs() {
  ::rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// The proxy's pattern: a connection logs a burst of lines, then nothing for a while. CPU of the
// whole process (callers and writer task) per line, the writer's wake-ups and writes included.
void Bursts(benchmark::State& state) {
  constexpr int kBursts = 200, kLines = 44;
  const auto gap = std::chrono::microseconds(state.range(0));
  std::string dir = TempDir();
  std::string path = dir + "/nodekeep.log";
  double cpu = 0;
  for (auto _ : state) {
    nk::log::Logger logger;
    auto file = std::make_shared<nk::log::RotatingFile>(path, int64_t{1} << 40, 1);
    logger.AddFilter("file", nk::log::Level::Info,
                     std::make_shared<nk::log::IOWriterLogger>(file, nk::log::kFileFormat));
    const double start = ProcessCpuUs();
    for (int b = 0; b < kBursts; b++) {
      for (int i = 0; i < kLines; i++) {
        logger.Info("PROXY [cid-%d] line %d of a connection from %s:%d", b, i, "127.0.0.1", 40000);
      }
      std::this_thread::sleep_for(gap);
    }
    logger.Close();
    cpu += ProcessCpuUs() - start;
    std::filesystem::remove(path);
  }
  state.counters["cpu_us_per_line"] = cpu / (double(state.iterations()) * kBursts * kLines);
  std::filesystem::remove_all(dir);
}

void Spdlog(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  const size_t queue = static_cast<size_t>(state.range(1));
  std::string dir = TempDir();
  std::string path = dir + "/spdlog.log";
  for (auto _ : state) {
    auto pool = std::make_shared<spdlog::details::thread_pool>(queue, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
    auto logger = std::make_shared<spdlog::async_logger>("file", sink, pool,
                                                         spdlog::async_overflow_policy::block);
    // The file format "[%D %T %z] [%L] (%S) %M" in spdlog's pattern language.
    logger->set_pattern("[%Y/%m/%d %H:%M:%S %z] [%l] (%!:%#) %v");
    Callers(callers, [&](int t, int lines) {
      for (int i = 0; i < lines; i++) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__FUNCTION__)},
                    spdlog::level::info, "PROXY {}: new connection from {}:{} to {}:{}, service {}",
                    i, "127.0.0.1", 40000 + t, "127.0.0.2", 443, "checkout");
      }
    });
    logger.reset();
    pool.reset();  // the writer task writes what is queued, then ends
    sink.reset();
    std::filesystem::remove(path);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  std::filesystem::remove_all(dir);
}

// Interleaved so that both see the same machine load.
BENCHMARK(Nodekeep)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Spdlog)->Args({1, 8192})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Spdlog)->Args({1, 32})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Nodekeep)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Spdlog)->Args({4, 8192})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Spdlog)->Args({4, 32})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Bursts)->Arg(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
