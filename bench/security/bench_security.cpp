// A controller transaction of 200 roles, 1,000 policies, 1,000 attachments and 200 registered
// services, sent by the Go fake controller over TLS and applied through the real controller link:
// the time from the intake's receipt of "END" to "SecurityEndTransaction" on the status queue,
// and the longest time a reader of the attachment table waited for one lookup meanwhile. The
// proxy's two sides take every control record at once; 200 containers are bound to the services.
//
// The agent's logging: the file log at info (in a temporary directory), the console at error.
//
//   bench_security [runs [nolog]]   (NK_BINARY_DIR names the build tree holding testing/bin)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "log/log.h"
#include "log/setup.h"
#include "parapet/link.h"
#include "tests/nodekeep/security/world.h"
#include "tests/parapet/link_fixture.h"
#include "util/tasks.h"

namespace {

using namespace nk;
using Clock = std::chrono::steady_clock;

class TimedGen : public parapet::testing::FakeGen {
 public:
  explicit TimedGen(nodekeep::security::SecurityIntake& in) : in_(in) {}
  void HandleSecurityMessageInfo(const common::SecurityMessageInfo& m,
                                 const parapet::StatusChan& status) override {
    if (m.MsgType == common::TRANSACTION_TYPE &&
        m.Message.data.find("\"END\"") != std::string::npos)
      endAt = Clock::now();
    in_.handleSecurityMessageInfo(&m, status);
  }
  std::atomic<Clock::time_point> endAt{};

 private:
  nodekeep::security::SecurityIntake& in_;
};

// "<prefix><n>", built by appending (GCC 12 warns wrongly about "x" + std::to_string(n) at -O3).
std::string Name(const char* prefix, int n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  // Logging as the agent does by default: the file log at info, in a directory of our own.
  std::string logs = parapet::testing::TempDir();
  ::setenv("SORVEL_DIR", logs.c_str(), 1);
  log::Settings settings;
  settings.console_log_level = "ERR";
  settings.file_log =
      argc <= 2 || std::string(argv[2]) != "nolog";  // "nolog": the cost without logs
  log::setupLogging(settings);
  parapet::testing::FakeController fc(parapet::testing::Certs());
  if (!fc.port()) {
    std::fprintf(stderr, "fake controller did not start\n");
    return 1;
  }
  auto* w = new nodekeep::security::testing::World;
  for (int i = 0; i < 200; i++) w->dir.Add(Name("c", i), Name("s", i));
  auto gen = std::make_shared<TimedGen>(w->intake);
  gen->addr = fc.addr();
  gen->dir = parapet::testing::TempDir();
  std::filesystem::copy_file(parapet::testing::Certs() + "/ca.crt", gen->dir + "/cacert.crt");
  auto* client = new parapet::ParapetClient({std::make_shared<parapet::testing::FakeLinks>(),
                                             std::make_shared<parapet::testing::FakeContainers>(),
                                             std::make_shared<parapet::testing::FakeCerts>(),
                                             std::make_shared<parapet::testing::FakeCSR>(), gen},
                                            util::MakeChan<parapet::SecEventPtr>(100));
  parapet::LinkEnv env;
  env.clock = new util::VirtualClock();
  env.hostFacts = [] { return parapet::HostFacts{}; };
  auto* link = new parapet::ParapetLink(*client, env);
  util::StartTask("ParapetClient", [link, status = w->status] { link->Run(status); });
  auto words = [&](const std::string& word) {
    auto all = w->Words(0);
    return size_t(std::count(all.begin(), all.end(), word));
  };
  while (!words("ResyncDone")) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> longestNs{0};
  std::atomic<int64_t> lookups{0};
  std::thread reader([&] {
    for (int i = 0; !stop; i++) {
      auto t0 = Clock::now();
      auto got = w->intake.Attachments().Policies(Name("s", i % 200));
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      if (ns > longestNs) longestNs = ns;
      lookups++;
    }
  });
  for (int r = 1; r <= runs; r++) {
    longestNs = 0;
    lookups = 0;
    fc.Command("security big");
    while (words("SecurityEndTransaction") < size_t(r)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      w->Events();  // the controller link's batcher would drain these
    }
    auto done = Clock::now();
    double ms = std::chrono::duration<double, std::milli>(done - gen->endAt.load()).count();
    std::printf(
        "run %d: END to SecurityEndTransaction %.1f ms (polled every 0.2 ms); "
        "attachment reader: %lld lookups, longest %.3f ms\n",
        r, ms, (long long)lookups.load(), longestNs.load() / 1e6);
    w->Taken(0);
  }
  stop = true;
  reader.join();
  std::fflush(stdout);
  std::_Exit(0);
}
