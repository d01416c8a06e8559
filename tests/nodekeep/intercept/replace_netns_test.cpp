// The live replacement of the rule set and the zombie breaker with real traffic and the real
// iptables, ipset and conntrack in the three-namespace rig: a swap under a load of connections,
// a failure injected at each command of a swap, and a connection opened before interception.
#include <gmock/gmock.h>

#include "log/writers.h"
#include "nodekeep/intercept/replace.h"
#include "tests/nodekeep/intercept/netns_rig.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::intercept {
namespace {

namespace fs = std::filesystem;

const std::string kA = "10.92.0.2 --dport 80\n";
const std::string kB = "10.92.0.2 --dport 81\n10.92.0.3 --dport 70:71\n";

class SwapNetnsTest : public InterceptNetnsTest {
 protected:
  void SetUp() override {
    InterceptNetnsTest::SetUp();
    if (IsSkipped()) return;
    dir_ = fs::temp_directory_path() / ("nk-swap-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    sets_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    InterceptNetnsTest::TearDown();
  }
  // The zombie breaker after each swap waits its pauses on the settings' virtual clock, which
  // these tests move on only where they run it to its end.
  RuleSets& Sets(Settings s) {
    FileSettings f;
    f.dir = dir_.string();
    sets_ = std::make_unique<RuleSets>(s, f, nullptr);
    return *sets_;
  }
  // Forgets the flows made so far: the zombie breaker after the next swap finds none of them.
  void ForgetFlows() { (void)util::RunCommand(kConntrack, {"-F"}, 5s); }
  // While it lives, the host namespace's connection tracking keeps a closed flow one second.
  struct ShortLivedClosedFlows {
    static constexpr const char* kKeys[] = {"net/netfilter/nf_conntrack_tcp_timeout_time_wait",
                                            "net/netfilter/nf_conntrack_tcp_timeout_close"};
    std::vector<std::string> was;
    ShortLivedClosedFlows() {
      for (const char* k : kKeys) {
        std::string v;
        std::ifstream("/proc/sys/" + std::string(k)) >> v;
        was.push_back(v);
        WriteSysctl(k, "1");
      }
    }
    ~ShortLivedClosedFlows() {
      for (size_t i = 0; i < was.size(); i++) WriteSysctl(kKeys[i], was[i]);
    }
  };
  std::string Path() { return (dir_ / "cidrs.txt").string(); }
  void Write(const std::string& text) { std::ofstream(Path()) << text; }
  // Which content is in force, as traffic from the client sees it.
  std::string Behaviour() {
    const std::string a = FromClient(kServer, 80), b = FromClient(kServer, 81);
    if (a == "listener 10.92.0.2:80" && b == "backend81") return "A";
    if (a == "backend" && b == "listener 10.92.0.2:81") return "B";
    return "neither: " + a + " / " + b;
  }
  // The rules in a stable order: a replacement may order the set rules and the line rules of the
  // nat chain differently (the exceptions stay at its head).
  Lines SortedRules() {
    Lines r = Rules();
    std::sort(r.begin(), r.end());
    return r;
  }
  Lines Members(const std::string& set) {
    Lines out;
    std::istringstream in(Tool(kIpset, {"list", set}));
    bool members = false;
    for (std::string l; std::getline(in, l);) {
      if (members && !l.empty()) out.push_back(l);
      if (l == "Members:") members = true;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Names the staging set or the swap uses, left anywhere in the rules or the sets.
  Lines Leftovers() {
    Lines out;
    for (const auto& r : Rules()) {
      if (r.find("SORVELnext") != std::string::npos || r.find("SORVELtmp") != std::string::npos) {
        out.push_back(r);
      }
    }
    const std::string save = Tool("/usr/sbin/iptables-save", {});
    for (const char* c : {":SORVELnext", ":SORVELtmp"}) {
      if (save.find(c) != std::string::npos) out.push_back(c);
    }
    const std::string sets = Tool(kIpset, {"list", "-n"});
    for (const char* s : {"sorvelservicenext", "sorvelcidrnext"}) {
      if (sets.find(s) != std::string::npos) out.push_back(s);
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<RuleSets> sets_;
};

TEST_F(SwapNetnsTest, SwapUnderLoadNeverBreaksAConnection) {
  OnHost([&] {
    // Closed flows leave the connection tracking within a second, so that the zombie breaker after
    // each swap meets at most the last moment's flows of the load, not its whole history.
    ShortLivedClosedFlows shortLived;
    nk::testing::LogCapture log(log::Level::Info);
    Write(kA);
    RuleSets& r = Sets(S());
    ASSERT_FALSE(r.SetupCIDRsExceptionsFromFiles());
    ASSERT_FALSE(r.Live().AddException("10.92.0.9"));
    ASSERT_EQ(Behaviour(), "A");

    // About 50 connections a second, alternating between the two destinations.
    struct Fetched {
      uint16_t port = 0, from = 0;
      std::string answer;
    };
    std::mutex mu;
    std::vector<Fetched> got;
    // Held by each fetch: the flush of the connection tracking before a swap never cuts one in
    // flight (a translated connection loses its translation with its entry).
    std::mutex fetching;
    auto load = c_->Thread([&](std::stop_token st) {
      for (int i = 0; !st.stop_requested(); i++) {
        Fetched f;
        f.port = i % 2 ? 81 : 80;
        {
          std::lock_guard lk(fetching);
          f.answer = Fetch(kServer, f.port, 0, 700, &f.from);
        }
        {
          std::lock_guard lk(mu);
          got.push_back(std::move(f));
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    // Waits until `n` more connections have been made, so that each swap happens under load
    // however fast or slow the machine is.
    auto moreFetches = [&](size_t n) {
      size_t want = 0;
      {
        std::lock_guard lk(mu);
        want = got.size() + n;
      }
      for (int i = 0; i < 3000; i++) {
        {
          std::lock_guard lk(mu);
          if (got.size() >= want) return;
        }
        std::this_thread::sleep_for(10ms);
      }
    };
    for (const std::string& next : {kB, kA, kB}) {
      moreFetches(12);
      {
        std::lock_guard lk(fetching);
        ForgetFlows();
      }
      Write(next);
      r.ReplaceCIDRsFromFileAndServices(Path());
    }
    moreFetches(12);
    load.request_stop();
    load.join();

    ASSERT_GT(got.size(), 40u);
    // Every connection got one rule set's answer, but one that was still open, bypassing the
    // proxy, when its destination became intercepted: the zombie breaker after that swap resets
    // it on purpose (and holds its reject rule on the frozen clock), so it may end without one.
    // The breaker names a flow after it has set its reject rule: its line may come a little later.
    for (const auto& f : got) {
      const std::string aimed = "MKCONN Connecting zombie " + std::string(kClient) + ":" +
                                std::to_string(f.from) + "->" + kServer + ":" +
                                std::to_string(f.port);
      const bool answered = f.answer == (f.port == 80 ? "listener 10.92.0.2:80" : "backend81") ||
                            f.answer == (f.port == 80 ? "backend" : "listener 10.92.0.2:81");
      if (!answered && f.from != 0 && log.Wait(aimed)) continue;
      if (f.port == 80) {
        EXPECT_THAT(f.answer, ::testing::AnyOf("listener 10.92.0.2:80", "backend")) << f.from;
      } else {
        EXPECT_THAT(f.answer, ::testing::AnyOf("listener 10.92.0.2:81", "backend81")) << f.from;
      }
    }
    EXPECT_EQ(Behaviour(), "B");
    EXPECT_EQ(Members("sorvelservice"), Lines{"10.92.0.2,tcp:81"});
    EXPECT_EQ(Members("sorvelcidr"), Lines{});
    EXPECT_EQ(Leftovers(), Lines{});
    const Lines rules = Rules();
    const std::string exc =
        " -d 10.92.0.9/32 -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j RETURN";
    for (const char* table : {"nat", "filter"}) {
      EXPECT_EQ(std::count(rules.begin(), rules.end(), table + std::string(" -A SORVEL") + exc), 1)
          << table << ::testing::PrintToString(rules);
    }
    EXPECT_EQ(r.Live().CurrentExceptions(), Lines{"10.92.0.9"});
    EXPECT_EQ(r.Live().CurrentCIDRs(), (Lines{"10.92.0.2 --dport 81", "10.92.0.3 --dport 70:71"}));
  });
}

// The firewall tools are a recording fake passing each call to the real tool but one: a failure
// at that command leaves either the old rule set in force, unchanged, with a log that says so, or
// (in the clean-up after the swap) the new one; the next replacement always succeeds.
TEST_F(SwapNetnsTest, FailureAtAnyCommandOfTheSwapLeavesAWorkingRuleSet) {
  // Info level: no diagnostic listings between the steps, so every command counted here is one of
  // the swap's own.
  log::Main().AddFilter("stdout", log::Level::Info,
                        std::make_shared<log::ConsoleLogWriter>(log::kConsoleFormat, false));
  testfw::FakeTool ipt("iptables"), ipset("ipset", &ipt), restore("iptables-restore", &ipt);
  // The fake stands over the real ipset's path: it passes calls to a copy.
  const std::string realIpset = (dir_ / "ipset-real").string();
  fs::copy_file(kIpset, realIpset);
  ipt.PassTo(kIpt);
  ipset.PassTo(realIpset);
  restore.PassTo(kIpt + "-restore");
  AtFixedPaths({ipt.Path(), ipset.Path(), ""}, [&] {
    Settings s = S();
    Write(kA);
    RuleSets& r = Sets(s);
    ASSERT_FALSE(r.SetupCIDRsExceptionsFromFiles());
    ASSERT_FALSE(r.Live().AddException("10.92.0.9"));
    ASSERT_FALSE(r.Live().AddReject("10.91.0.2", 4000, kServer, 80));
    const Lines linesA = r.Live().CurrentCIDRs();
    const Lines rulesA = SortedRules(), setA = Members("sorvelservice");

    // A clean replacement each way gives the commands of either direction, counted from a clean
    // record and with nothing left over from before (as at each failure below).
    // With `failAt`, that command of the replacement fails.
    auto replace = [&](const std::string& text, int failAt = 0) {
      ForgetFlows();  // no rule of the zombie breaker's among the commands counted
      (void)r.Live().RemoveLeftovers(r.Live().SwapLeftovers(r.Next()));
      for (auto* t : {&ipt, &ipset, &restore}) t->Clear();
      Write(text);
      ipt.FailCall(failAt);
      r.ReplaceCIDRsFromFileAndServices(Path());
      ipt.FailCall(0);
      return ipt.AllLines();
    };
    const Lines toB = replace(kB);
    ASSERT_EQ(Behaviour(), "B");
    const Lines linesB = r.Live().CurrentCIDRs(), rulesB = SortedRules();
    const Lines toA = replace(kA);
    ASSERT_EQ(SortedRules(), rulesA);
    auto first = [](const Lines& calls, const std::string& part) {
      return int(std::find_if(
                     calls.begin(), calls.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
                 calls.begin()) +
             1;
    };
    // Every command of the swap proper (from the listing of the staging chain over the two set
    // swaps to the transaction that ends it), and the first, middle and last of the build before it
    // and of the clean-up after it, each by its place in the direction's own commands.
    auto failures = [&](const Lines& calls) {
      const int n = int(calls.size());
      const int start = first(calls, "iptables -w -t nat -S SORVELnext");
      const int end = first(calls, "iptables-restore ");
      EXPECT_LT(start, end);
      EXPECT_LT(end, n) << ::testing::PrintToString(calls);
      std::vector<int> ks = {1, start / 2, start - 1};
      for (int k = start; k <= end; k++) ks.push_back(k);
      for (int k : {end + 1, (end + n) / 2, n}) ks.push_back(k);
      return ks;
    };
    const std::vector<int> failB = failures(toB), failA = failures(toA);
    ASSERT_EQ(failA.size(), failB.size());

    std::string state = "A";
    for (size_t i = 0; i < failA.size(); i++) {
      const std::string target = state == "A" ? "B" : "A";
      const Lines& calls = target == "A" ? toA : toB;
      const int k = (target == "A" ? failA : failB)[i];
      SCOPED_TRACE("failing command " + std::to_string(k) + " of " + std::to_string(calls.size()) +
                   ": " + calls[k - 1]);
      const Lines got = replace(target == "A" ? kA : kB, k);
      // The failure hit the command it was meant for.
      ASSERT_GE(got.size(), size_t(k));
      ASSERT_EQ(got[k - 1], calls[k - 1]);
      const bool swapped = r.Live().CurrentCIDRs() == (target == "A" ? linesA : linesB);
      EXPECT_EQ(Behaviour(), swapped ? target : state);
      // Either the live rule set is the old one, exactly, or the new one took over; in both cases
      // the exceptions and the reject rule are there.
      if (!swapped) {
        EXPECT_EQ(SortedRules(), state == "A" ? rulesA : rulesB);
      }
      EXPECT_EQ(r.Live().CurrentExceptions(), Lines{"10.92.0.9"});
      const Lines rules = Rules();
      EXPECT_EQ(std::count_if(rules.begin(), rules.end(),
                              [](const std::string& l) {
                                return l.starts_with("filter -A SORVEL ") &&
                                       l.find("--sport 4000 --dport 80 -j REJECT") !=
                                           std::string::npos;
                              }),
                1);
      state = swapped ? target : state;
    }
    // The next replacement succeeds and leaves nothing behind.
    ForgetFlows();
    Write(state == "A" ? kB : kA);
    r.ReplaceCIDRsFromFileAndServices(Path());
    if (state == "A") {
      ForgetFlows();
      Write(kA);
      r.ReplaceCIDRsFromFileAndServices(Path());
    }
    EXPECT_EQ(Behaviour(), "A");
    EXPECT_EQ(SortedRules(), rulesA);
    EXPECT_EQ(Members("sorvelservice"), setA);
    EXPECT_EQ(Leftovers(), Lines{});
  });
}

TEST_F(SwapNetnsTest, ConnectionOpenedBeforeInterceptionIsResetAndTheNextReachesTheListener) {
  OnHost([&] {
    // Conntrack follows flows only once a rule needs it, as on any host with a firewall.
    Tool(kIpt, {"-w", "-t", "filter", "-A", "INPUT", "-m", "conntrack", "--ctstate", "INVALID",
                "-j", "ACCEPT"});
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto to = V4(kServer, 82);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    char buf[16];
    ASSERT_EQ(read(fd, buf, sizeof buf), 5);
    Write("10.92.0.2 --dport 82\n");
    RuleSets& r = Sets(S());
    nk::testing::LogCapture log;
    ASSERT_FALSE(r.SetupCIDRsExceptionsFromFiles());
    // Both runs, each of two passes, with every pause moved on as the breaker reaches it.
    std::atomic<bool> done = false;
    std::jthread breaker([&] {
      r.KillZombies();
      done = true;
    });
    while (!done) {
      if (clock_.AwaitTimers(1, 20ms)) clock_.Advance(kBetweenZombieRuns);
    }
    breaker.join();
    EXPECT_EQ(log.Count("MKCONN done zombies 2"), 1);
    EXPECT_GE(log.Count("MKCONN Sending TCP SYN from 10.92.0.2:82 to 10.92.0.1:"), 1) << log.Text();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    errno = 0;
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(fd);
    EXPECT_EQ(FromHost(kServer, 82), "listener 10.92.0.2:82");
    // Every reject rule went again.
    for (const auto& rule : Rules()) EXPECT_EQ(rule.find("REJECT"), std::string::npos) << rule;
  });
}

// A registered service read from the services file at start-up.
struct FileServices : ServiceSource {
  std::vector<ServiceCIDRs> ServiceLines() override {
    return {{"s1", true, {"10.92.0.2 --dport 81"}, "", {}}};
  }
  void RecordHandling(const ServiceCIDRs&, const Lines*, const std::string&) override {}
};

// A host boots with a services file and a connection open to an address its interception file
// intercepts. The file's load asks for a rebuild before the watcher runs; the first application
// takes the file's services and answers it, so the connection is broken by the application's
// zombie breaker alone: no rebuild of the same rules follows, and no second pass tries the same
// flow at once ("MKCONN Bind failed: Address already in use").
TEST_F(SwapNetnsTest, BootWithAServicesFileBreaksAZombieInOnePass) {
  OnHost([&] {
    // Conntrack follows flows only once a rule needs it, as on any host with a firewall.
    Tool(kIpt, {"-w", "-t", "filter", "-A", "INPUT", "-m", "conntrack", "--ctstate", "INVALID",
                "-j", "ACCEPT"});
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto to = V4(kServer, 82);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    char buf[16];
    ASSERT_EQ(read(fd, buf, sizeof buf), 5);
    Write("10.92.0.2 --dport 82\n");
    FileSettings f;
    f.dir = dir_.string();
    sets_ = std::make_unique<RuleSets>(S(), f, std::make_shared<FileServices>());
    RuleSets& r = *sets_;
    nk::testing::LogCapture log;
    r.ScheduleUpdate();  // what reading the services file asks for
    // What the supervision loop then does when it enables the proxy.
    ASSERT_FALSE(r.SetupCIDRsExceptionsFromFiles());
    std::jthread breaker([&] { r.KillZombies(); });
    std::jthread watcher([&] { r.WatchOptSorvel(Path()); });
    struct Stop {
      RuleSets& r;
      ~Stop() { r.Stop(); }
    } stop{r};

    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    errno = 0;
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(fd);
    // The breaker holds the flow's reject rule on the frozen clock: a second pass over it now
    // could not bind its address. A request still queued would be taken as the watcher starts,
    // and its rebuild be swapped in within seconds.
    ASSERT_TRUE(log.Wait("watching " + Path()));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(log.Count("replacing CIDRs due to registered service change"), 0);
    EXPECT_EQ(log.Count("MKCONN starting zombies 1"), 1);
    EXPECT_EQ(log.Count("MKCONN Bind failed"), 0) << log.Text();
    EXPECT_EQ(FromHost(kServer, 81), "listener 10.92.0.2:81");  // the file's service
  });
}

}  // namespace
}  // namespace nk::nodekeep::intercept
