// A full role reload at the end of a transaction: 200 role definitions over 1,000 containers of
// the real container directory (label selectors, one in five with an image pattern too), through
// the real role processing with requests filed at the end for the containers whose role names
// changed. Prints the reload's CPU time (goal < 50 ms) and the longest wait of a reader thread
// doing container lookups meanwhile (goal <= 1 ms), for a reload that changes every container's
// roles and for one that changes only versions.
//
//   bash scripts/build.sh release bench_roles && build/release/bench/roles/bench_roles [runs]

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "log/log.h"
#include "log/setup.h"
#include "nodekeep/security/roles.h"
#include "tests/nodekeep/containers/fixture.h"

namespace nk::nodekeep::security {
namespace {

constexpr int kContainers = 1000, kRoles = 200;

// prefix + number (std::string's operator+ sets off a false g++ 12 warning here).
std::string Name(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%d", prefix, i);
  return buf;
}

double ThreadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::vector<secpolicy::Rec<common::SecurityRoleInfo>> Roles(int version, int shift) {
  std::vector<secpolicy::Rec<common::SecurityRoleInfo>> out;
  for (int i = 0; i < kRoles; i++) {
    auto r = std::make_shared<common::SecurityRoleInfo>();
    r->RoleID = Name("r", i);
    r->RoleVersion = version;
    // Role i matches the containers whose group label is (i + shift) % 50: 20 each.
    std::string spec = R"({"metadata":{"name":"role-)" + std::to_string(i) +
                       R"("},"spec":{"label_selector":[{"group":"g)" +
                       std::to_string((i + shift) % 50) + R"("}])";
    if (i % 5 == 0) spec += R"(,"repo_tag":["reg:5000/app*:1.*"])";
    r->RoleSpec = spec + "}}";
    out.push_back(r);
  }
  return out;
}

int Main(int runs) {
  // The diff's own cost: errors only, to the console (the agent logs a few info lines per role).
  log::Settings settings;
  settings.console_log_level = "ERR";
  settings.file_log = false;
  log::setupLogging(settings);
  containers::testing::Fixture fx;
  auto& map = fx.Map();
  for (int i = 0; i < kContainers; i++) {
    auto r = std::make_shared<common::ContainerEventsInfo>();
    r->ContainerID = Name("c", i);
    r->ContainerName = r->ContainerID;
    r->Repo = Name("reg:5000/app", i % 7);
    r->Tag = Name("1.", i % 3);
    r->Labels = std::map<std::string, std::string>{{"group", Name("g", i % 50)},
                                                   {"app", Name("a", i)}};
    auto c = safe::NewContainerEventsInfo(common::PROCESS_CONTAINER_TYPE, r);
    const uint32_t k = 1000 + i;
    if (auto err = map.AddProcessContainer(c, int32_t(k), {k, k, k, k})) {
      std::fprintf(stderr, "%s\n", err.What().c_str());
      return 1;
    }
  }
  common::role::Records table;
  std::atomic<int> requests{0};
  // The agent's sender takes the events as they come; here they are taken between reloads.
  auto events = util::MakeChan<proxy::SecEventPtr>(1 << 20);
  RoleProcessor p{RolesEnv{.roles = &table,
                           .dir = &map,
                           .ignore = {},
                           .secEvents = events,
                           .sendClientCSR = [&](const std::string&, const safe::ContainerPtr&,
                                                const std::vector<std::string>&,
                                                const std::vector<int64_t>&) { requests++; },
                           .dropClientCert = {},
                           .withdrawClientCert = {},
                           .ipsForProxy = {},
                           .invalidateTokenRoles = {}}};
  int shift = 0, version = 1;
  p.EndTransactionRoles(Roles(version, shift));  // the first state

  std::printf("%-28s %10s %10s %12s\n", "reload", "cpu ms", "requests", "reader max");
  for (int run = 0; run < runs; run++) {
    for (int kind = 0; kind < 2; kind++) {
      // kind 0: every role moves to other containers; kind 1: only versions change.
      if (kind == 0) shift = 25 - shift;
      auto staged = Roles(++version, shift);
      while (events->try_recv()) {
      }
      std::atomic<bool> stop{false};
      std::atomic<int64_t> worstNs{0};
      std::thread reader([&] {
        int i = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          auto t0 = std::chrono::steady_clock::now();
          auto c = map.ContainerByID(Name("c", i++ % kContainers));
          if (c) {
            auto r = c->RLocker();
            std::lock_guard lk(r);
          }
          int64_t ns = (std::chrono::steady_clock::now() - t0).count();
          int64_t w = worstNs.load();
          while (ns > w && !worstNs.compare_exchange_weak(w, ns)) {
          }
        }
      });
      requests = 0;
      double c0 = ThreadCPUms();
      p.EndTransactionRoles(staged);
      double cpu = ThreadCPUms() - c0;
      stop = true;
      reader.join();
      std::printf("%-28s %10.1f %10d %9.3f ms\n",
                  kind == 0 ? "roles move (all changed)" : "versions only", cpu, requests.load(),
                  worstNs.load() / 1e6);
    }
  }
  return 0;
}

}  // namespace
}  // namespace nk::nodekeep::security

int main(int argc, char** argv) {
  return nk::nodekeep::security::Main(argc > 1 ? std::atoi(argv[1]) : 3);
}
