// The interception rule set against recording stand-ins of iptables and ipset: what each line,
// exception and flow becomes on the command line, and that nothing else ever reaches one.
#include "nodekeep/intercept/intercept.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/fwfake/fake_tool.h"
#include "tests/nodekeep/intercept/fixed_paths.h"

namespace nk::nodekeep::intercept {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kL = "127.0.0.1:9999";

struct RecordedDeletes : FlowDeleter {
  util::Error Delete(const std::string& s, uint16_t sp, const std::string& d,
                     uint16_t dp) override {
    std::lock_guard lk(mu);
    flows.push_back(s + ":" + std::to_string(sp) + "->" + d + ":" + std::to_string(dp));
    return {};
  }
  Lines Flows() {
    std::lock_guard lk(mu);
    return flows;
  }
  std::mutex mu;
  Lines flows;
};

struct Container : AgentContainer {
  std::string NodekeepContainerID() override { return id; }
  util::Result<bool> AddLabels(const std::string&,
                               const std::map<std::string, std::string>& l) override {
    bool changed = false;
    for (const auto& [k, v] : l) {
      if (labels[k] != v) changed = true;
      labels[k] = v;
    }
    return {changed, {}};
  }
  void Report(const std::string&) override { reports++; }
  std::string id;
  std::map<std::string, std::string> labels;
  std::atomic<int> reports{0};
};

class InterceptTest : public ::testing::Test {
 protected:
  InterceptTest() {
    conf_ = std::filesystem::temp_directory_path() /
            ("nk-ipv4conf-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(conf_ / "all");
    std::ofstream(conf_ / "all/route_localnet") << "0\n";
    // Deletions fail as on a host where the rule is absent; tests that need them lift this.
    ipt_.Refuse({" -D ", " -C "});
  }
  ~InterceptTest() override { std::filesystem::remove_all(conf_); }

  Settings S(bool visibilityOnly = false) {
    Settings s;
    s.visibilityOnly = visibilityOnly;
    s.hostAddrs = [] { return util::Result<Lines>{{"10.0.0.5", "", "192.168.1.7"}, {}}; };
    s.conntrack = deletes_;
    s.container = container_;
    s.clock = &clock_;
    return s;
  }
  // Runs the test's body where the fakes and the fixture's route_localnet file stand at the
  // interception's paths.
  void OnHost(const std::function<void()>& f) {
    AtFixedPaths({ipt_.Path(), ipset_.Path(), (conf_ / "all/route_localnet").string()}, f);
  }
  void Clear() {
    ipt_.Clear();
    ipset_.Clear();
  }
  Lines Both() {
    Lines all = ipt_.Lines();
    for (auto& l : ipset_.Lines()) all.push_back("ipset " + l);
    return all;
  }
  static Lines Sorted(Lines v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  testfw::FakeTool ipt_{"iptables"};
  testfw::FakeTool ipset_{"ipset", &ipt_};
  util::VirtualClock clock_;
  std::shared_ptr<RecordedDeletes> deletes_ = std::make_shared<RecordedDeletes>();
  std::shared_ptr<Container> container_ = std::make_shared<Container>();
  std::filesystem::path conf_;
};

TEST_F(InterceptTest, EveryLineFormAndItsRemoval) {
  OnHost([&] {
    struct Case {
      std::string line;
      Lines add, del;  // "ipset ..." for the set tool
    };
    const std::string dnat = " -j DNAT --to-destination " + kL;
    const Case cases[] = {
        {"10.1.2.3",
         {"-w -t nat -A SORVEL -p tcp -d 10.1.2.3" + dnat},
         {"-w -t nat -D SORVEL -p tcp -d 10.1.2.3" + dnat}},
        {"10.1.0.0/16",
         {"-w -t nat -A SORVEL -p tcp -d 10.1.0.0/16" + dnat},
         {"-w -t nat -D SORVEL -p tcp -d 10.1.0.0/16" + dnat}},
        {"10.1.2.3 --dport 80",
         {"ipset add sorvelservice 10.1.2.3,80 -exist"},
         {"ipset del sorvelservice 10.1.2.3,80 -exist"}},
        {"10.1.0.0/16  --dport 80",
         {"ipset add sorvelcidr 10.1.0.0/16,80 -exist"},
         {"ipset del sorvelcidr 10.1.0.0/16,80 -exist"}},
        {"10.1.2.3 --destination-port 80",
         {"ipset add sorvelservice 10.1.2.3,80 -exist"},
         {"ipset del sorvelservice 10.1.2.3,80 -exist"}},
        {"10.1.2.3 --dport 8000:8010",
         {"-w -t nat -A SORVEL -p tcp -d 10.1.2.3 --dport 8000:8010" + dnat},
         {"-w -t nat -D SORVEL -p tcp -d 10.1.2.3 --dport 8000:8010" + dnat}},
    };
    ipt_.Refuse({});
    for (const auto& c : cases) {
      auto own = NewLiveSet(S());
      CIDRMapInfo& m = *own;
      Clear();
      ASSERT_FALSE(m.AddCIDR(c.line)) << c.line;
      EXPECT_EQ(Both(), c.add) << c.line;
      EXPECT_EQ(m.CurrentCIDRs(), Lines{c.line});  // recorded as passed
      Clear();
      ASSERT_FALSE(m.DelCIDR(c.line)) << c.line;
      EXPECT_EQ(Both(), c.del) << c.line;
      EXPECT_TRUE(m.CurrentCIDRs().empty());
    }
  });
}

TEST_F(InterceptTest, PortOnlyLineBecomesOneLinePerHostAddress) {
  OnHost([&] {
    auto m = NewLiveSet(S());
    ASSERT_FALSE(m->AddCIDR("--dport 443"));
    EXPECT_EQ(Both(), (Lines{"ipset add sorvelservice 10.0.0.5,443 -exist",
                             "ipset add sorvelservice 192.168.1.7,443 -exist"}));
    EXPECT_EQ(Sorted(m->CurrentCIDRs()),
              (Lines{"10.0.0.5 --dport 443", "192.168.1.7 --dport 443"}));
    EXPECT_EQ(m->DelCIDR("--dport 443").What(), "don't know how to remove: --dport 443");
  });
}

TEST_F(InterceptTest, BadLinesRunNoCommand) {
  OnHost([&] {
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty cidr"},
        {"   ", "empty cidr"},
        {"1.2.3.4 -j ACCEPT", "expected --dport but got -j instead"},
        {"--dport 0", "invalid port or port range \"0\""},
        {"1.2.3.4/33", "invalid address or network \"1.2.3.4/33\""},
        {"foo 80", "expected --dport but got foo instead"},
        {"10.1.2.3 --port 80", "expected --dport but got --port instead"},
        {"a b c d", "don't know how to install: a b c d"},
        {"-A INPUT -j ACCEPT", "don't know how to install: -A INPUT -j ACCEPT"},
        {"10.1.2.3 --dport 8010:8000", "invalid port or port range \"8010:8000\""},
        {"10.1.2.3 --dport 65536", "invalid port or port range \"65536\""},
        {"10.1.2.3 --dport 80,443", "invalid port or port range \"80,443\""},
        {"-j --dport 80", "invalid address or network \"-j\""},
        {"--dport -j", "invalid port or port range \"-j\""},
        {"10.1.2.300", "invalid address or network \"10.1.2.300\""},
        {"$(reboot)", "invalid address or network \"$(reboot)\""},
    };
    auto m = NewLiveSet(S());
    for (const auto& [line, want] : cases) {
      EXPECT_EQ(m->AddCIDR(line).What(), want) << line;
      EXPECT_TRUE(m->DelCIDR(line)) << line;
      EXPECT_TRUE(m->AddException(line)) << line;
    }
    EXPECT_TRUE(Both().empty()) << testfw::Joined(Both());
    EXPECT_TRUE(m->CurrentCIDRs().empty());
    EXPECT_TRUE(m->CurrentExceptions().empty());
  });
}

TEST_F(InterceptTest, FirstBadLineStopsTheFile) {
  OnHost([&] {
    auto m = NewLiveSet(S());
    auto err =
        m->AddCIDRs({"  10.1.2.3  # first", "# a comment", "", "1.2.3.4 -j ACCEPT", "10.1.2.4"});
    EXPECT_EQ(err.What(), "expected --dport but got -j instead");
    EXPECT_EQ(m->CurrentCIDRs(), Lines{"10.1.2.3"});
    EXPECT_EQ(Both().size(), 1u);
  });
}

TEST_F(InterceptTest, VisibilityOnlyRunsNothing) {
  OnHost([&] {
    auto m = NewLiveSet(S(true));
    EXPECT_FALSE(m->InitIntercept());
    EXPECT_FALSE(m->AddCIDR("10.1.2.3"));
    EXPECT_FALSE(m->AddCIDRs({"10.1.2.3 --dport 80", "--dport 443"}));
    EXPECT_FALSE(m->CommitIntercept());
    EXPECT_FALSE(m->AddException("10.1.2.3"));
    EXPECT_FALSE(m->AddReject("10.0.0.1", 1000, "10.0.0.2", 80));
    EXPECT_FALSE(m->DelReject("10.0.0.1", 1000, "10.0.0.2", 80));
    EXPECT_FALSE(m->AddSets(m->StandardSets()));
    EXPECT_FALSE(m->DelSets(m->StandardSets()));
    EXPECT_FALSE(m->DelCIDR("10.1.2.3"));
    EXPECT_FALSE(m->DeleteAllExceptions());
    m->CleanupIntercept(true);
    EXPECT_TRUE(Both().empty());
    EXPECT_TRUE(m->CurrentCIDRs().empty());
    m->RecordAddCIDR("10.9.9.9");  // the record still works
    EXPECT_EQ(m->CurrentCIDRs(), Lines{"10.9.9.9"});
  });
}

TEST_F(InterceptTest, PreparationInstallsTransparencyRulesOnceAndGuardsLoopback) {
  OnHost([&] {
    auto live = NewLiveSet(S());
    ASSERT_FALSE(live->InitIntercept());
    const Lines cmds = ipt_.AllLines();
    auto at = [&](const std::string& l) {
      return std::find(cmds.begin(), cmds.end(), l) - cmds.begin();
    };
    // The return set before any rule that names it; the chains emptied before rules are appended.
    EXPECT_EQ(at("ipset create sorvel hash:ip,port -exist"), 0);
    const std::string ipt = "iptables -w ";
    EXPECT_LT(at(ipt + "-t raw -F SORVEL"),
              at(ipt + "-t raw -A SORVEL -m mark --mark 0x40000000/0x40000000 -j RETURN"));
    EXPECT_LT(at(ipt + "-t raw -D OUTPUT -p tcp -j SORVEL"),
              at(ipt + "-t raw -I OUTPUT -p tcp -j SORVEL"));
    EXPECT_LT(at(ipt + "-t mangle -F SORVELPOST"),
              at(ipt + "-t mangle -I POSTROUTING -p tcp -j SORVELPOST"));
    // The guard is in place before loopback routing goes on.
    EXPECT_LT(at(ipt + "-t filter -A SORVELLOCAL -m conntrack --ctstate RELATED,ESTABLISHED,DNAT "
                       "-j RETURN"),
              at(ipt + "-t filter -A SORVELLOCAL -j DROP"));
    for (const char* dir : {"-d", "-s"}) {
      const std::string jump =
          ipt + "-t filter -I INPUT ! -i lo " + dir + " 127.0.0.0/8 -j SORVELLOCAL";
      EXPECT_LT(at(ipt + "-t filter -A SORVELLOCAL -j DROP"), at(jump));
      EXPECT_LT(at(jump), at("ipset create sorvelservice hash:ip,port -exist"));
    }
    EXPECT_LT(at("ipset create sorvelcidr hash:net,port -exist"),
              at(ipt +
                 "-t nat -A SORVEL -p tcp -m set --match-set sorvelcidr dst,dst -j DNAT "
                 "--to-destination " +
                 kL));
    EXPECT_LT(at(ipt +
                 "-t nat -A SORVEL -p tcp -m set --match-set sorvelcidr dst,dst -j DNAT "
                 "--to-destination " +
                 kL),
              ssize_t(cmds.size()));
    std::ifstream in(conf_ / "all/route_localnet");
    std::string v;
    in >> v;
    EXPECT_EQ(v, "1");

    Clear();
    ASSERT_FALSE(live->InitIntercept());
    for (const auto& l : Both()) {
      EXPECT_EQ(l.find("-t raw"), std::string::npos) << l;
      EXPECT_EQ(l.find("-t mangle"), std::string::npos) << l;
    }
    auto next = NewStagingSet(S());
    Clear();
    ASSERT_FALSE(next->InitIntercept());
    for (const auto& l : Both()) EXPECT_EQ(l.find("-t raw"), std::string::npos) << l;
  });
}

// A chain or set that cannot be made: the tool's own error comes back (the log line says which).
TEST_F(InterceptTest, CreationErrorsAreTheToolsOwn) {
  OnHost([&] {
    const std::vector<Lines> cases = {
        {"-t filter -L", "-t filter -N"}, {"create sorvelservice"}, {"create sorvel "}};
    for (const Lines& refused : cases) {
      SCOPED_TRACE(refused[0]);
      Lines all = {" -D ", " -C "};
      all.insert(all.end(), refused.begin(), refused.end());
      ipt_.Refuse(all);
      ipset_.Refuse(refused);
      auto live = NewLiveSet(S());
      EXPECT_EQ(live->InitIntercept().What(), "exit status 1: fake: refused");
    }
  });
}

// A check of the loopback guard that could not run (the xtables lock: status 4) says nothing about
// the guard: it is left as it is, not flushed and built again or given a second jump.
TEST_F(InterceptTest, GuardCheckThatCannotRunChangesNothing) {
  OnHost([&] {
    auto live = NewLiveSet(S());
    ASSERT_FALSE(live->InitIntercept());
    ipt_.Refuse({" -D ", " -C "}, 4);
    Clear();
    ASSERT_FALSE(live->CommitIntercept());
    bool checked = false;
    for (const auto& l : Both()) {
      if (l.find("SORVELLOCAL") == std::string::npos) continue;
      checked = true;
      EXPECT_TRUE(l.find(" -C ") != std::string::npos || l.find(" -L ") != std::string::npos) << l;
    }
    EXPECT_TRUE(checked);
  });
}

TEST_F(InterceptTest, RawFailureStopsMangleAndIsNotRetried) {
  OnHost([&] {
    ipt_.Refuse({" -D ", "-t raw -A"});
    auto live = NewLiveSet(S());
    EXPECT_TRUE(live->InitIntercept());
    for (const auto& l : Both()) EXPECT_EQ(l.find("-t mangle"), std::string::npos) << l;
    EXPECT_TRUE(live->GetDidInitRawMangle());
    Clear();
    EXPECT_FALSE(live->InitRawMangleTableChains());
    EXPECT_TRUE(Both().empty());
  });
}

TEST_F(InterceptTest, CommitDeletesEachJumpBeforeInsertingIt) {
  OnHost([&] {
    for (bool accessTier : {false, true}) {
      Settings s = S();
      s.accessTier = accessTier;
      auto m = NewLiveSet(s);
      Clear();
      ASSERT_FALSE(m->CommitIntercept());
      Lines want;
      auto jump = [&](std::string t, std::string b) {
        std::string rest = " -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j SORVEL";
        want.push_back("-w -t " + t + " -D " + b + rest);
        want.push_back("-w -t " + t + " -I " + b + rest);
      };
      for (auto b : {"INPUT", "FORWARD", "OUTPUT"}) jump("filter", b);
      jump("nat", "PREROUTING");
      if (!accessTier) jump("nat", "OUTPUT");
      EXPECT_EQ(Both(), want) << accessTier;
    }
  });
}

TEST_F(InterceptTest, CleanupRemovesMarkedAndUnmarkedJumpsChainsAndSets) {
  OnHost([&] {
    auto m = NewLiveSet(S());
    m->RecordAddCIDR("10.1.2.3");
    m->CleanupIntercept(true);
    Lines want;
    for (std::string t : {"nat", "filter"}) {
      const Lines builtins =
          t == "nat" ? Lines{"PREROUTING", "OUTPUT"} : Lines{"INPUT", "FORWARD", "OUTPUT"};
      for (const auto& b : builtins) {
        want.push_back("-w -t " + t + " -D " + b +
                       " -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j SORVEL");
        want.push_back("-w -t " + t + " -D " + b + " -p tcp -j SORVEL");
      }
      want.push_back("-w -t " + t + " -L SORVEL -n");
      want.push_back("-w -t " + t + " -F SORVEL");
      want.push_back("-w -t " + t + " -X SORVEL");
    }
    want.push_back("ipset destroy sorvelservice");
    want.push_back("ipset destroy sorvelcidr");
    EXPECT_EQ(Both(), want);
    EXPECT_TRUE(m->CurrentCIDRs().empty());
  });
}

TEST_F(InterceptTest, SetsAreCheckedCreatedEmptiedAndHooked) {
  OnHost([&] {
    auto m = NewStagingSet(S());
    EXPECT_EQ(m->AddSets({{"a", "", true}}).What(), "empty set name or type");
    EXPECT_EQ(m->DelSets({{"", "hash:ip", true}}).What(), "empty set name");
    EXPECT_TRUE(Both().empty());
    ipt_.Refuse({});
    ASSERT_FALSE(m->AddSets({{"s1", "hash:ip,port", false}}));
    ASSERT_FALSE(m->DelSets({{"s1", "hash:ip,port", false}}));
    EXPECT_EQ(Both(),
              (Lines{"-w -t nat -A SORVELnext -p tcp -m set --match-set s1 dst,dst -j RETURN",
                     "-w -t nat -D SORVELnext -p tcp -m set --match-set s1 dst,dst -j RETURN",
                     "ipset create s1 hash:ip,port -exist", "ipset flush s1", "ipset destroy s1"}));
  });
}

TEST_F(InterceptTest, Exceptions) {
  OnHost([&] {
    ipt_.Refuse({});
    auto m = NewLiveSet(S());
    const std::string cond = " -p tcp -m connmark ! --mark 0x40000000/0x40000000 --dst ";
    ASSERT_FALSE(m->AddException("10.0.0.1"));
    ASSERT_FALSE(m->AddException("10.0.0.0/8 --destination-port 443"));
    ASSERT_FALSE(m->AddException("10.0.0.1"));
    EXPECT_EQ(
        Both(),
        (Lines{"-w -t filter -I SORVEL" + cond + "10.0.0.1 -j RETURN",
               "-w -t nat -I SORVEL" + cond + "10.0.0.1 -j RETURN",
               "-w -t filter -I SORVEL" + cond + "10.0.0.0/8 --destination-port 443 -j RETURN",
               "-w -t nat -I SORVEL" + cond + "10.0.0.0/8 --destination-port 443 -j RETURN",
               "-w -t filter -I SORVEL" + cond + "10.0.0.1 -j RETURN",
               "-w -t nat -I SORVEL" + cond + "10.0.0.1 -j RETURN"}));
    EXPECT_EQ(m->CurrentExceptions(), (Lines{"10.0.0.1", "10.0.0.0/8 --dport 443", "10.0.0.1"}));

    EXPECT_EQ(m->AddException("10.0.0.1 443").What(), "unknown CIDR specification: 10.0.0.1 443");
    EXPECT_EQ(m->AddException("  ").What(), "unknown CIDR specification:   ");
    EXPECT_EQ(m->AddException("").What(), "empty cidr");
    EXPECT_EQ(m->AddException("10.0.0.1 --port 443").What(),
              "expected --dport, but got --port instead: 31302e302e302e31202d2d706f727420343433");

    Clear();
    ASSERT_FALSE(m->DeleteAllExceptions());
    EXPECT_TRUE(m->CurrentExceptions().empty());
    EXPECT_EQ(Both().size(), 6u);
    for (const auto& l : Both()) EXPECT_NE(l.find(" -D SORVEL"), std::string::npos) << l;

    // A failed nat deletion keeps the entry listed.
    ASSERT_FALSE(m->AddException("10.0.0.9"));
    ipt_.Refuse({"-t nat -D"});
    EXPECT_TRUE(m->DelException("10.0.0.9"));
    EXPECT_EQ(m->CurrentExceptions(), Lines{"10.0.0.9"});
    EXPECT_TRUE(m->DeleteAllExceptions());
  });
}

TEST_F(InterceptTest, RejectRulesAndTheDelayedConntrackDeletion) {
  OnHost([&] {
    auto m = NewLiveSet(S());
    ASSERT_FALSE(m->AddReject("10.0.0.1", 40000, "10.0.0.2", 80));
    EXPECT_EQ(Both(), Lines{"-w -t filter -A SORVEL -p tcp -s 10.0.0.1 --sport 40000 -d 10.0.0.2 "
                            "--dport 80 -j REJECT --reject-with tcp-reset"});
    EXPECT_TRUE(m->AddReject("-j", 1, "10.0.0.2", 80));
    EXPECT_TRUE(m->AddReject("10.0.0.1", 0, "10.0.0.2", 80));
    // Without the flag no deletion is scheduled.
    EXPECT_TRUE(m->DelReject("10.0.0.1", 40000, "10.0.0.2", 80));  // -D refused by the stand-in
    EXPECT_EQ(clock_.ArmedTimers(), 0u);
    m->SetDeleteConntrack(true);
    EXPECT_TRUE(m->DelReject("10.0.0.1", 40000, "10.0.0.2", 80));  // scheduled all the same
    ASSERT_TRUE(clock_.AwaitTimers(1, 5s));
    clock_.Advance(496ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(deletes_->Flows().empty());
    clock_.Advance(1ms);
    testfw::Eventually([&] { return !deletes_->Flows().empty(); });
    EXPECT_EQ(deletes_->Flows(), Lines{"10.0.0.1:40000->10.0.0.2:80"});
  });
}

TEST_F(InterceptTest, LabelsOfTheAgentsContainer) {
  OnHost([&] {
    ipt_.Refuse({});
    auto m = NewLiveSet(S());
    m->EnhanceNodekeepCIDRsExceptions();  // not in a container: nothing
    EXPECT_TRUE(container_->labels.empty());
    container_->id = "c1";
    m->RecordAddCIDR(std::string(139, 'x'));  // printed with its brackets: 141 bytes
    ASSERT_FALSE(m->AddException("10.0.0.1"));
    m->EnhanceNodekeepCIDRsExceptions();
    const std::string cidrs = container_->labels[kCIDRsLabel];
    EXPECT_EQ(cidrs.size(), 143u);
    EXPECT_EQ(cidrs.substr(140), "...");
    EXPECT_EQ(container_->labels[kExceptionsLabel], "[10.0.0.1]");
    testfw::Eventually([&] { return container_->reports > 0; });
    EXPECT_EQ(container_->reports.load(), 1);
    m->EnhanceNodekeepCIDRsExceptions();  // nothing changed: no report
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(container_->reports.load(), 1);

    m->Init();
    m->RecordAddCIDR(std::string(138, 'x'));  // 140 bytes: written whole
    m->EnhanceNodekeepCIDRsExceptions();
    EXPECT_EQ(container_->labels[kCIDRsLabel], "[" + std::string(138, 'x') + "]");

    auto vis = NewLiveSet(S(true));
    container_->labels.clear();
    vis->EnhanceNodekeepCIDRsExceptions();
    EXPECT_EQ(container_->labels,
              (std::map<std::string, std::string>{{kCIDRsLabel, "visibility-mode"}}));
  });
}

}  // namespace
}  // namespace nk::nodekeep::intercept
