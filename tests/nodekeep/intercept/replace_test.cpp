// The interception files, the first application, the replacement and its watcher against
// recording stand-ins of iptables and ipset: which files and lines go where, what survives a
// replacement, and how file events and rebuild requests become rebuilds (virtual clock).
#include "nodekeep/intercept/replace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nodekeep/intercept/files.h"
#include "testing/fwfake/fake_tool.h"
#include "testing/netns/netns.h"
#include "tests/nodekeep/intercept/fixed_paths.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::intercept {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

TEST(FileContents, CommentsBlanksAndTrimming) {
  EXPECT_EQ(FileContents("# comment\n\n   \n   # indented\n"), Lines{});
  EXPECT_EQ(FileContents(" 10.0.0.1 --dport 80 # web\n\t10.0.0.0/8\r\n10.0.0.2"),
            (Lines{"10.0.0.1 --dport 80", "10.0.0.0/8", "10.0.0.2"}));
}

TEST(ParseCIDRPorts, NormalisedEntriesAndErrors) {
  struct Case {
    std::string line;
    Lines want;
    std::string err;
  } cases[] = {
      {"10.0.0.1 --dport 80:82", {"10.0.0.1:80", "10.0.0.1:81", "10.0.0.1:82"}, ""},
      {"10.0.0.0/8", {"10.0.0.0/8"}, ""},
      {"10.0.0.1 --destination-port 443", {"10.0.0.1:443"}, ""},
      {"10.0.0.1 --dport 70000", {"10.0.0.1:70000"}, ""},  // a single port is not checked
      {"10.0.0.1 --dport 90:80", {}, "port range 90:80 should go from low to high"},
      {"10.0.0.1 --dport 1:70000", {}, "port 70000 out of range"},
      {"10.0.0.1 --dport 1:2:3", {}, "invalid port spec 1:2:3"},
      {"10.0.0.1 --sport 80", {}, "expected --dport but got --sport instead"},
      {"--dport 80", {}, "can't parse --dport 80"},
      {"  ", {}, "empty cidr"},
  };
  for (const auto& c : cases) {
    auto [got, err] = ParseCIDRPorts(c.line);
    EXPECT_EQ(got, c.want) << c.line;
    EXPECT_EQ(err ? err.What() : "", c.err) << c.line;
  }
  EXPECT_TRUE(ParseCIDRPorts("10.0.0.1 --dport x:80").err);
  EXPECT_EQ(NormalizeCIDRs({"10.0.0.1", "bad line here now", "10.0.0.2 --dport 1:2"}),
            (Lines{"10.0.0.1", "10.0.0.2:1", "10.0.0.2:2"}));
}

// Registered services with fixed lines; each outcome is recorded.
struct Services : ServiceSource {
  std::vector<ServiceCIDRs> lines;
  std::function<void()> during;  // runs while a rule set is being filled
  std::mutex mu;
  Lines records;
  std::vector<ServiceCIDRs> ServiceLines() override {
    if (during) during();
    return lines;
  }
  void RecordHandling(const ServiceCIDRs& s, const Lines* installed,
                      const std::string& reason) override {
    std::lock_guard lk(mu);
    records.push_back(s.id + (s.server ? " server " : " client ") +
                      (installed ? ::testing::PrintToString(*installed) : "-") + " " + reason);
  }
};

class ReplaceTest : public ::testing::Test {
 protected:
  static inline const Lines kAbsent = {" -C ", "-D PREROUTING", "-D OUTPUT", "-D INPUT",
                                       "-D FORWARD"};
  ReplaceTest() {
    dir_ = fs::temp_directory_path() /
           ("nk-replace-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "conf/all");
    fs::create_directories(dir_ / "opt");
    std::ofstream(dir_ / "conf/all/route_localnet") << "0\n";
    // Checks, and deletions of jumps from the built-in chains, fail as on a host where the rule is
    // absent (so that no clean-up loop deletes a copy after copy).
    ipt_.Refuse(kAbsent);
  }
  ~ReplaceTest() override {
    sets_.reset();
    fs::remove_all(dir_);
  }

  RuleSets& Sets(bool visibilityOnly = false) {
    Settings s;
    s.visibilityOnly = visibilityOnly;
    s.addressTransparency = false;
    s.listenPort = 9999;
    s.hostAddrs = [] { return util::Result<Lines>{{"10.0.0.5"}, {}}; };
    s.clock = &clock_;
    FileSettings f;
    f.dir = (dir_ / "opt").string();
    sets_ = std::make_unique<RuleSets>(s, f, services_);
    return *sets_;
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "opt" / name) << text;
  }
  std::string Path(const std::string& name) { return (dir_ / "opt" / name).string(); }
  // Runs the test's body where the fakes and the fixture's route_localnet file stand at the
  // interception's paths, in a network of its own: the zombie breaker that follows each swap reads
  // that network's connection tracking (empty) and would send there.
  void OnHost(const std::function<void()>& f) {
    auto err = testnet::InOwnNetwork([&] {
      AtFixedPaths({ipt_.Path(), ipset_.Path(), (dir_ / "conf/all/route_localnet").string()}, f);
    });
    if (err) GTEST_SKIP() << err.What();
  }
  Lines Calls() { return ipt_.AllLines(); }
  bool Called(const std::string& part) {
    auto c = Calls();
    return std::any_of(c.begin(), c.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  static Lines Sorted(Lines l) {
    std::sort(l.begin(), l.end());
    return l;
  }

  fs::path dir_;
  testfw::FakeTool ipt_{"iptables"};
  testfw::FakeTool ipset_{"ipset", &ipt_};
  testfw::FakeTool restore_{"iptables-restore", &ipt_};
  util::VirtualClock clock_;
  std::shared_ptr<Services> services_ = std::make_shared<Services>();
  std::unique_ptr<RuleSets> sets_;
};

TEST_F(ReplaceTest, FirstApplicationReadsEveryFileAndTheServicesAfterEachInterceptionFile) {
  OnHost([&] {
    Write("exceptions.txt", "10.9.0.0/16 # never\n");
    Write("cidrs.txt", "10.1.0.1 --dport 80\n");
    Write("server-cidr.txt", "10.2.0.1\n");
    Write("client-cidr.txt", "# only a comment\n");
    services_->lines = {{"svc1", true, {"10.3.0.1 --dport 443"}, "", {}},
                        {"svc2", false, {}, "no tags", util::Error("no client lines")}};
    RuleSets& r = Sets();
    ASSERT_FALSE(r.SetupCIDRsExceptionsFromFiles());
    EXPECT_TRUE(r.Live().GetDidReadFiles());
    EXPECT_EQ(r.Live().CurrentExceptions(), Lines{"10.9.0.0/16"});
    EXPECT_EQ(Sorted(r.Live().CurrentCIDRs()),
              (Lines{"10.1.0.1 --dport 80", "10.2.0.1", "10.3.0.1 --dport 443"}));
    // Once per interception file present, each outcome in the handling records.
    const std::string ok = "svc1 server { \"10.3.0.1 --dport 443\" } ";
    const std::string failed =
        "svc2 client - failed to extract client CIDRs for service ID=svc2: no client lines: "
        "reason no tags: Reason no tags";
    EXPECT_EQ(services_->records, (Lines{ok, failed, ok, failed, ok, failed}));
    EXPECT_TRUE(
        Called("iptables -w -t nat -I PREROUTING -p tcp -m connmark ! --mark "
               "0x40000000/0x40000000 -j SORVEL"));
  });
}

TEST_F(ReplaceTest, FirstApplicationWithoutFilesInstallsNoServiceLineAndCommits) {
  OnHost([&] {
    services_->lines = {{"svc1", true, {"10.3.0.1"}, "", {}}};
    RuleSets& r = Sets();
    ASSERT_FALSE(r.SetupCIDRsExceptionsFromFiles());
    EXPECT_TRUE(r.Live().CurrentCIDRs().empty());
    EXPECT_TRUE(services_->records.empty());
    EXPECT_TRUE(
        Called("-I PREROUTING -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j SORVEL"));
  });
}

TEST_F(ReplaceTest, BadLineStopsItsFileAndTheCommit) {
  OnHost([&] {
    Write("cidrs.txt", "10.1.0.1\n10.1.0.2 --dport 80\nnot-an-address\n10.1.0.3\n");
    RuleSets& r = Sets();
    auto err = r.SetupCIDRsExceptionsFromFiles();
    ASSERT_TRUE(err);
    EXPECT_NE(std::string(err.What()).find("not-an-address"), std::string::npos) << err.What();
    EXPECT_EQ(Sorted(r.Live().CurrentCIDRs()), (Lines{"10.1.0.1", "10.1.0.2 --dport 80"}));
    EXPECT_FALSE(Called("-t nat -I PREROUTING"));
    EXPECT_TRUE(r.Live().GetDidReadFiles());
  });
}

// Kubelet mode adds exceptions before the first application, whose clean-up removes the chains
// they were in: they are installed again.
TEST_F(ReplaceTest, ExceptionsMadeBeforeTheFirstApplicationAreInstalledAgain) {
  OnHost([&] {
    RuleSets& r = Sets();
    ASSERT_FALSE(r.Live().InitIntercept());
    ASSERT_FALSE(r.Live().AddException("10.7.0.0/16"));
    ipt_.Clear();
    ASSERT_FALSE(r.SetupCIDRsExceptionsFromFiles());
    EXPECT_EQ(r.Live().CurrentExceptions(), Lines{"10.7.0.0/16"});
    const Lines calls = Calls();
    auto at = [&](const std::string& part) {
      return std::find_if(calls.begin(), calls.end(),
                          [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
             calls.begin();
    };
    EXPECT_LT(at("-X SORVEL"),
              at("-t nat -I SORVEL -p tcp -m connmark ! --mark 0x40000000/0x40000000 "
                 "--dst 10.7.0.0/16 -j RETURN"))
        << ::testing::PrintToString(calls);
    EXPECT_LT(at("-t filter -I SORVEL -p tcp -m connmark ! --mark 0x40000000/0x40000000 --dst "
                 "10.7.0.0/16 -j RETURN"),
              ptrdiff_t(calls.size()));
  });
}

// On a freshly booted host the live chain is not there before the first application: the
// controller link's edits list its exceptions without a command into the chain (bad ones still
// refused), a deletion takes them off the list, and the application installs what is listed.
TEST_F(ReplaceTest, LinkEditsBeforeTheChainIsThereAreListedAndInstalledByTheFirstApplication) {
  OnHost([&] {
    Lines absent = kAbsent;
    absent.insert(absent.end(), {" -L SORVEL ", " -I SORVEL ", " -D SORVEL "});
    ipt_.Refuse(absent);
    RuleSets& r = Sets();
    ASSERT_FALSE(r.AddException("10.7.0.1 --dport 8443"));
    ASSERT_FALSE(r.AddException("10.244.0.7"));
    EXPECT_TRUE(r.AddException("10.244.0.8 --sport 1"));
    EXPECT_EQ(r.Live().CurrentExceptions(), (Lines{"10.7.0.1 --dport 8443", "10.244.0.7"}));
    ASSERT_FALSE(r.DeleteAllExceptions());  // the link's next try starts from none
    EXPECT_TRUE(r.Live().CurrentExceptions().empty());
    ASSERT_FALSE(r.AddException("10.7.0.1 --dport 8443"));
    ASSERT_FALSE(r.AddException("10.244.0.9"));
    EXPECT_FALSE(Called(" -I SORVEL ")) << ::testing::PrintToString(Calls());
    EXPECT_FALSE(Called(" -D SORVEL ")) << ::testing::PrintToString(Calls());

    ipt_.Refuse(kAbsent);  // the application makes the chain
    ASSERT_FALSE(r.SetupCIDRsExceptionsFromFiles());
    EXPECT_EQ(r.Live().CurrentExceptions(), (Lines{"10.7.0.1 --dport 8443", "10.244.0.9"}));
    const std::string ret = " -I SORVEL -p tcp -m connmark ! --mark 0x40000000/0x40000000 --dst ";
    for (const char* table : {"filter", "nat"}) {
      EXPECT_TRUE(Called(std::string("-t ") + table + ret + "10.7.0.1 --dport 8443 -j RETURN"));
      EXPECT_TRUE(Called(std::string("-t ") + table + ret + "10.244.0.9 -j RETURN"));
      EXPECT_FALSE(Called("10.244.0.7"));
    }
    // Afterwards the edits go to the chain.
    ASSERT_FALSE(r.AddException("10.244.0.10"));
    EXPECT_TRUE(Called("-t nat" + ret + "10.244.0.10 -j RETURN"));
  });
}

// Rebuild requests queued before the first application (the services file read at start-up) are
// answered by it when it takes the services' lines into a committed rule set; without an
// interception file it takes none, and after a failure nothing is in force: a rebuild stays asked.
TEST_F(ReplaceTest, FirstApplicationAnswersTheRebuildRequestsQueuedBeforeIt) {
  struct Case {
    const char* name;
    const char* cidrs;  // null: no interception file
    size_t queued;      // afterwards
  } cases[] = {
      {"lines and services taken", "10.1.0.1\n", 0},
      {"no interception file", nullptr, 3},
      {"a bad line: nothing committed", "not-an-address\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnHost([&] {
      fs::remove(Path("cidrs.txt"));
      if (c.cidrs) Write("cidrs.txt", c.cidrs);
      services_->lines = {{"svc1", true, {"10.3.0.1"}, "", {}}};
      RuleSets& r = Sets();
      for (int i = 0; i < 3; i++) r.ScheduleUpdate();
      (void)r.SetupCIDRsExceptionsFromFiles();
      EXPECT_EQ(r.Live().GetServiceUpdateCh()->size(), c.queued);
    });
  }
}

TEST_F(ReplaceTest, ReplacementUsesEveryFileAndKeepsExceptionsChangedMeanwhile) {
  OnHost([&] {
    Write("cidrs.txt", "10.1.0.1\n");
    Write("server-cidr.txt", "10.2.0.1\n");
    RuleSets& r = Sets();
    ASSERT_FALSE(r.SetupCIDRsExceptionsFromFiles());
    ASSERT_FALSE(r.Live().AddException("10.8.0.1"));
    ASSERT_FALSE(r.Live().AddException("10.8.0.2 --dport 22"));
    Write("watched.txt", "10.4.0.1 --dport 80\n");
    // While the staging set is built, one exception comes and one goes.
    services_->during = [&] {
      services_->during = nullptr;
      EXPECT_FALSE(r.Live().AddException("10.8.0.3"));
      EXPECT_FALSE(r.Live().DelException("10.8.0.1"));
    };
    ipt_.Clear();
    r.ReplaceCIDRsFromFileAndServices(Path("watched.txt"));
    EXPECT_EQ(Sorted(r.Live().CurrentCIDRs()), (Lines{"10.2.0.1", "10.4.0.1 --dport 80"}));
    EXPECT_EQ(r.Live().CurrentExceptions(), (Lines{"10.8.0.2 --dport 22", "10.8.0.3"}));
    const Lines calls = Calls();
    auto at = [&](const std::string& part) {
      return std::find_if(calls.begin(), calls.end(),
                          [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
             calls.begin();
    };
    const std::string ret = " -p tcp -m connmark ! --mark 0x40000000/0x40000000 --dst ";
    const auto swap = at("iptables-restore -w --noflush *nat\n");
    ASSERT_LT(swap, ptrdiff_t(calls.size())) << ::testing::PrintToString(calls);
    // Copied at the start of the build; what changed since is carried over in the swap's own
    // transaction.
    EXPECT_LT(at("-t nat -I SORVELnext" + ret + "10.8.0.1 -j RETURN"), swap);
    EXPECT_LT(at("-t nat -I SORVELnext" + ret + "10.8.0.2 --dport 22 -j RETURN"), swap);
    EXPECT_EQ(at("-t nat -I SORVELnext" + ret + "10.8.0.3 -j RETURN"), ptrdiff_t(calls.size()));
    const std::string& txn = calls[size_t(swap)];
    EXPECT_NE(txn.find("\n-I SORVEL" + ret + "10.8.0.3 -j RETURN\n"), std::string::npos) << txn;
    EXPECT_NE(txn.find("\n-D SORVEL" + ret + "10.8.0.1 -j RETURN\n"), std::string::npos) << txn;
    EXPECT_EQ(txn.find("10.8.0.2"), std::string::npos) << txn;
    EXPECT_EQ(r.Next().ChainName(), "SORVELnext");
    EXPECT_TRUE(r.Next().CurrentCIDRs().empty());
  });
}

// A host without any interception file: the registered services' lines come in with the
// replacement that their change asks for.
TEST_F(ReplaceTest, ReplacementWithoutAnyFileInstallsTheServicesLines) {
  OnHost([&] {
    RuleSets& r = Sets();
    ASSERT_FALSE(r.SetupCIDRsExceptionsFromFiles());
    services_->lines = {{"svc1", true, {"10.3.0.1 --dport 443"}, "added CIDR", {}}};
    r.ReplaceCIDRsFromFileAndServices(Path("cidrs.txt"));
    EXPECT_EQ(r.Live().CurrentCIDRs(), Lines{"10.3.0.1 --dport 443"});
    EXPECT_EQ(services_->records, Lines{"svc1 server { \"10.3.0.1 --dport 443\" } added CIDR"});
  });
}

TEST_F(ReplaceTest, BadLineInTheWatchedFileLeavesTheLiveSetAlone) {
  OnHost([&] {
    Write("cidrs.txt", "10.1.0.1\n");
    RuleSets& r = Sets();
    ASSERT_FALSE(r.SetupCIDRsExceptionsFromFiles());
    Write("cidrs.txt", "10.1.0.2\nbad\n");
    ipt_.Clear();
    r.ReplaceCIDRsFromFileAndServices(Path("cidrs.txt"));
    EXPECT_EQ(r.Live().CurrentCIDRs(), Lines{"10.1.0.1"});
    EXPECT_FALSE(Called("iptables-restore"));
    EXPECT_TRUE(Called("-X SORVELnext"));
  });
}

TEST_F(ReplaceTest, ScheduleUpdateNeverWaitsAndDropsBeyondTheQueue) {
  OnHost([&] {
    RuleSets& r = Sets();
    for (size_t i = 0; i < kServiceUpdateCap + 5; i++) r.ScheduleUpdate();
    EXPECT_EQ(r.Live().GetServiceUpdateCh()->size(), kServiceUpdateCap);
    r.DrainServiceUpdateCh();
    EXPECT_EQ(r.Live().GetServiceUpdateCh()->size(), 0u);
  });
}

class WatchTest : public ReplaceTest {
 protected:
  void Start() {
    RuleSets& r = Sets();
    watcher_ = std::jthread([&r, path = Path("cidrs.txt")] { r.WatchOptSorvel(path); });
    ASSERT_TRUE(log_.Wait("watching folder"));
  }
  ~WatchTest() override {
    if (sets_) sets_->Stop();
  }
  int Rebuilds() { return log_.Count("both CIDR maps are locked"); }
  int Swaps() { return log_.Count("swapped in the next global CIDR map"); }
  // A rebuild runs some sixty tool starts: up to a minute on a loaded machine.
  bool Rebuilt() { return WaitLong("swapped in the next global CIDR map"); }
  // Waits up to a minute for a line: the watcher logs nothing else until a rebuild has ended.
  bool WaitLong(const std::string& part) {
    for (int i = 0; i < 6; i++) {
      if (log_.Wait(part)) return true;
    }
    return false;
  }
  // Waits for the debounce timer, then lets it fire. The watcher arms it only once the rebuild
  // before has ended, and that goes on after the swap for some more tool starts. Meanwhile the
  // zombie breaker after each swap waits out its pause on the same clock (far longer than any
  // test here advances it).
  void Fire() {
    ASSERT_TRUE(clock_.AwaitTimers(1 + Swaps(), 60s));
    clock_.Advance(2s);
  }

  nk::testing::LogCapture log_;
  std::jthread watcher_;
};

TEST_F(WatchTest, WritesWithinTheDebounceGiveOneRebuildAndUnchangedContentNone) {
  OnHost([&] {
    Write("cidrs.txt", "10.1.0.1\n");
    Start();
    for (const char* text : {"10.1.0.2\n", "10.1.0.3\n", "10.1.0.4\n"}) Write("cidrs.txt", text);
    ASSERT_TRUE(log_.Wait("created/modified CIDR file", 3));
    Fire();
    ASSERT_TRUE(log_.Wait("CIDR file=" + Path("cidrs.txt") + ", contents changed: 10.1.0.4"));
    ASSERT_TRUE(Rebuilt());
    EXPECT_EQ(Rebuilds(), 1);
    EXPECT_EQ(sets_->Live().CurrentCIDRs(), Lines{"10.1.0.4"});

    Write("cidrs.txt", "10.1.0.4\n");  // saved again, the same bytes
    Fire();
    ASSERT_TRUE(log_.Wait("CIDR file contents have not changed: 10.1.0.4"));
    EXPECT_EQ(Rebuilds(), 1);
  });
}

TEST_F(WatchTest, MissingFileIsEmptyAndItsCreationRebuildsItsRemovalNothing) {
  OnHost([&] {
    Start();
    Write("other.txt", "10.1.0.9\n");
    ASSERT_TRUE(log_.Wait("other.txt"));
    EXPECT_EQ(log_.Count("created/modified CIDR file"), 0);
    Write("cidrs.txt", "10.1.0.1\n");
    // The write's last event (a later one would arm the debounce timer again after the rebuild).
    ASSERT_TRUE(log_.Wait("cidrs.txt Op:CLOSE_WRITE"));
    Fire();
    ASSERT_TRUE(Rebuilt());
    EXPECT_EQ(sets_->Live().CurrentCIDRs(), Lines{"10.1.0.1"});
    // The one timer left is the swap's zombie breaker's pause.
    ASSERT_TRUE(clock_.AwaitTimers(1, 60s));
    fs::remove(Path("cidrs.txt"));
    ASSERT_TRUE(WaitLong("REMOVE"));
    EXPECT_EQ(clock_.ArmedTimers(), 1u);
    EXPECT_EQ(Rebuilds(), 1);
  });
}

TEST_F(WatchTest, QueuedRebuildRequestsGiveOneRebuildFromTheUnchangedFile) {
  OnHost([&] {
    Write("cidrs.txt", "10.1.0.1\n");
    services_->lines = {{"svc1", true, {"10.3.0.1"}, "", {}}};
    RuleSets& r = Sets();
    for (int i = 0; i < 5; i++) r.ScheduleUpdate();
    watcher_ = std::jthread([&r, path = Path("cidrs.txt")] { r.WatchOptSorvel(path); });
    ASSERT_TRUE(Rebuilt());
    ASSERT_TRUE(log_.Wait("replacing CIDRs due to registered service change"));
    EXPECT_EQ(log_.Count("replacing CIDRs due to registered service change"), 1);
    EXPECT_EQ(Sorted(r.Live().CurrentCIDRs()), (Lines{"10.1.0.1", "10.3.0.1"}));
    EXPECT_EQ(r.Live().GetServiceUpdateCh()->size(), 0u);
  });
}

}  // namespace
}  // namespace nk::nodekeep::intercept
