// The /proc readers over fake trees: stat lines, arguments, environments, namespaces, start
// times, and the failures of outside input.

#include "proc/facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/proc/fake_proc.h"

namespace nk::proc {
namespace {

using testing::FakeProc;
using testing::FakeProcess;
using testing::OnFakeProc;
using namespace std::chrono_literals;

constexpr int64_t kBoot = 1700000000;

// Facts over a fake tree. Start times in the fake trees are in ticks of the system's rate, 100 per
// second.
struct Fixture {
  FakeProc fake{kBoot};
  Facts facts;
  Fixture() {
    EXPECT_FALSE(facts.Init());
    EXPECT_EQ(facts.ClockTicks(), 100);
  }
};

TEST(FactsTest, StatLines) {
  OnFakeProc([&] {
    const std::string tail = " 1 1 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 1 0 12345 1000 10\n";
    struct Case {
      const char* name;
      std::string stat;
      int32_t ppid;     // when the parent ID parses
      std::string err;  // part of getProcessInfo's error, empty for none
    } cases[] = {
        {"plain", "42 (nginx) S 7" + tail, 7, ""},
        {"blank in name", "42 (my prog) S 7" + tail, 7, ""},
        // A process may name itself to look like further stat fields; the last ")" closes its name.
        {"paren in name", "42 (a) S 999 9 (b) S 7" + tail, 7, ""},
        {"tabs and runs of blanks", "42 (x) S \t 7  " + tail, 7, ""},
        {"truncated", "42 (x) S 7 1 1", 7, "not enough fields in /proc/tgid/status"},
        {"only the state", "42 (x) S", 1, "not enough fields in /proc/tgid/status"},
        {"nothing after the name", "42 (x)", 0, "no fields in /proc/tgid/status"},
        {"no closing paren", "42 (x S 7 1 1", 0, "no fields in /proc/tgid/status"},
        {"empty", "", 0, "no fields in /proc/tgid/status"},
        {"non-numeric parent", "42 (x) S seven" + tail, 0, "strconv.Atoi: parsing \"seven\""},
        {"parent out of range", "42 (x) S 99999999999" + tail, 0, "value out of range"},
        {"non-numeric start", "42 (x) S 7 1 1 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 1 0 12x45 1", 7,
         "strconv.ParseInt: parsing \"12x45\": invalid syntax"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Fixture f;
      f.fake.Add(FakeProcess{42, 7, "x", {"x"}, {}, 0});
      f.fake.Write("42/stat", c.stat);
      auto [info, err] = f.facts.getProcessInfo(42);
      if (c.err.empty()) {
        ASSERT_FALSE(err) << err.What();
        EXPECT_EQ(info.start, Time(std::chrono::seconds(kBoot + 123)));
      } else {
        ASSERT_TRUE(err);
        EXPECT_NE(err.What().find(c.err), std::string::npos) << err.What();
      }
      EXPECT_EQ(info.ppid, c.ppid);
      // What was read before the stat file stays in the record.
      EXPECT_EQ(info.comm, "x");
      EXPECT_EQ(info.cmdline, std::vector<std::string>{"x"});
      EXPECT_TRUE(info.labels.has_value());
    }
  });
}

TEST(FactsTest, StartTimeAndIdentity) {
  OnFakeProc([&] {
    Fixture f;
    f.fake.Add(FakeProcess{1234, 1, "srv", {"srv", "-d"}, {}, 5678});
    auto [stat, err] = f.facts.getStat("1234");
    ASSERT_FALSE(err);
    EXPECT_EQ(stat[0], "S");
    EXPECT_EQ(stat[1], "1");
    auto st = f.facts.getStartTime(stat);
    ASSERT_FALSE(st.err);
    EXPECT_EQ(st.value.ticks, 5678);
    EXPECT_EQ(st.value.start, Time(std::chrono::seconds(kBoot + 56)));  // remainder dropped

    EXPECT_EQ(ProcessID(1234, 5678), "4d2162e");
    EXPECT_EQ(ProcessID(1, 0), "10");

    std::filesystem::create_symlink("/usr/sbin/srv", f.fake.root() + "/1234/exe");
    auto [cmd, cerr] = f.facts.Command(1234);
    ASSERT_FALSE(cerr);
    EXPECT_EQ(cmd.exe, "/usr/sbin/srv");
    EXPECT_EQ(cmd.cmdline, "srv -d");
    EXPECT_EQ(cmd.id, "4d2162e");
    EXPECT_EQ(cmd.start, Time(std::chrono::seconds(kBoot + 56)));

    // Unreadable arguments leave the rest filled; a missing exe link is no error.
    f.fake.Remove("1234/cmdline");
    f.fake.Remove("1234/exe");
    auto partial = f.facts.Command(1234);
    ASSERT_TRUE(partial.err);
    EXPECT_EQ(partial.value.id, "4d2162e");
    EXPECT_EQ(partial.value.exe, "");
    EXPECT_EQ(partial.value.cmdline, "");
    // A stat failure gives only that error.
    f.fake.Write("1234/stat", "1234 (srv) S 1");
    auto bad = f.facts.Command(1234);
    ASSERT_TRUE(bad.err);
    EXPECT_EQ(bad.value.id, "");
  });
}

TEST(FactsTest, Cmdline) {
  OnFakeProc([&] {
    std::string huge(3 << 20, 'a');
    huge[100] = '\0';
    huge[(2 << 20) - 10] = '\0';
    struct Case {
      const char* name;
      std::string content;
      std::vector<std::string> want;
    } cases[] = {
        {"two arguments", std::string("ls\0-l\0", 6), {"ls", "-l"}},
        {"no NUL", "abc", {"abc"}},
        {"empty (kernel thread or zombie)", "", {""}},
        {"empty argument kept", std::string("a\0\0", 3), {"a", ""}},
        {"rewritten title without final NUL", std::string("sshd: bob\0x", 11), {"sshd: bob", "x"}},
        // Read up to the cap, then cut back to the last complete argument.
        {"huge", huge, {std::string(100, 'a'), std::string((2 << 20) - 111, 'a')}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Fixture f;
      f.fake.Add(FakeProcess{9, 1, "x", {}, {}, 0});
      f.fake.Write("9/cmdline", c.content);
      auto [args, err] = f.facts.Cmdline("9");
      ASSERT_FALSE(err);
      EXPECT_EQ(args, c.want);
    }
  });
}

TEST(FactsTest, MissingAndUnreadableFiles) {
  OnFakeProc([&] {
    Fixture f;
    f.fake.Add(FakeProcess{5, 1, "x", {"x"}, {"com.sorvelops.app=a"}, 0});
    EXPECT_TRUE(f.facts.Exists(5));
    EXPECT_FALSE(f.facts.Exists(6));
    EXPECT_FALSE(f.facts.Exists(0));
    EXPECT_FALSE(f.facts.Exists(-5));

    auto missing = f.facts.getProcessInfo(6);
    ASSERT_TRUE(missing.err);
    EXPECT_EQ(missing.err.What(), "open " + f.fake.root() + "/6/comm: no such file or directory");
    EXPECT_EQ(missing.value.tgidS, "6");

    // A directory where a file should be cannot be read, even by root.
    f.fake.Remove("5/environ");
    std::filesystem::create_directory(f.fake.root() + "/5/environ");
    auto [info, err] = f.facts.getProcessInfo(5);
    ASSERT_TRUE(err);
    EXPECT_NE(err.What().find("is a directory"), std::string::npos) << err.What();
    EXPECT_EQ(info.comm, "x");
    EXPECT_EQ(info.cmdline, std::vector<std::string>{"x"});
    EXPECT_FALSE(info.labels.has_value());
    EXPECT_EQ(info.ppid, 0);
  });
}

TEST(FactsTest, Namespaces) {
  OnFakeProc([&] {
    Fixture f;
    f.fake.Add(FakeProcess{5, 1, "x", {"x"}, {}, 0});
    auto [ns, err] = f.facts.Namespaces(5);
    ASSERT_FALSE(err);
    struct stat st;
    ASSERT_EQ(::stat((f.fake.root() + "/5/ns/net").c_str(), &st), 0);
    EXPECT_EQ(ns.Net_ns, static_cast<uint32_t>(st.st_ino));
    EXPECT_NE(ns.Pid_ns, ns.Net_ns);

    // The first failing examination ends the call with four zeros.
    auto gone = f.facts.Namespaces(77);
    ASSERT_TRUE(gone.err);
    EXPECT_NE(gone.err.What().find("/77/ns/pid"), std::string::npos);
    EXPECT_EQ(gone.value, NamespaceTuple{});
    f.fake.Remove("5/ns/ipc");
    auto half = f.facts.Namespaces(5);
    ASSERT_TRUE(half.err);
    EXPECT_NE(half.err.What().find("/5/ns/ipc"), std::string::npos);
    EXPECT_EQ(half.value, NamespaceTuple{});
  });
}

TEST(FactsTest, Labels) {
  OnFakeProc([&] {
    struct Case {
      const char* name;
      std::vector<std::string> env;
      LabelMap want;
    } cases[] = {
        {"own keys and renamed keys",
         {"com.sorvelops.servicename=web", "com_sorvelops_app_tier=front", "sorvel_app=shop",
          "HOME=/root", "X=a=b", "com.sorvelops.x=a=b", "NOEQUALS", ""},
         {{"com.sorvelops.servicename", "web"},
          {"com.sorvelops.app.tier", "front"},
          {"sorvel.app", "shop"}}},
        {"nothing of ours", {"PATH=/bin", "TERM=xterm"}, {}},
        // A service name given directly wins over the one Marathon derives.
        {"service name from the environment wins",
         {"com_sorvelops_servicename=web", "MARATHON_APP_ID=/shop", "X=a=b"},
         {{"com.sorvelops.servicename", "web"},
          {"com.sorvelops.app", "/shop"},
          {"ENV:MARATHON_APP_ID", "/shop"}}},
        {"secrets never become label values",
         {"com_sorvelops_db_PASSWORD=hunter2", "MESOS_PASSWORD_FILE=/x", "MESOS_TASK_ID=t1"},
         {{"com.sorvelops.db.PASSWORD", "<REDACTED>"},
          {"ENV:MESOS_PASSWORD_FILE", "<REDACTED>"},
          {"ENV:MESOS_TASK_ID", "t1"}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FakeProc fake;
      Facts facts;
      ASSERT_FALSE(facts.Init());
      fake.Add(FakeProcess{3, 1, "x", {"x"}, c.env, 0});
      auto [labels, err] = facts.Labels("3");
      ASSERT_FALSE(err);
      EXPECT_EQ(labels, c.want);
    }
    Fixture f;
    EXPECT_TRUE(f.facts.Labels("404").err);
  });
}

TEST(FactsTest, HugeEnvironmentIsBounded) {
  OnFakeProc([&] {
    Fixture f;
    f.fake.Add(FakeProcess{3, 1, "x", {"x"}, {}, 0});
    std::string env = "com.sorvelops.a=1";
    env += '\0';
    env += "PAD=" + std::string(3 << 20, 'p');  // cut at the cap: its half entry is dropped
    env += '\0';
    env += "com.sorvelops.b=2";
    env += '\0';
    f.fake.Write("3/environ", env);
    auto [labels, err] = f.facts.Labels("3");
    ASSERT_FALSE(err);
    EXPECT_EQ(labels, (LabelMap{{"com.sorvelops.a", "1"}}));
  });
}

TEST(FactsTest, JavaClass) {
  OnFakeProc([&] {
    Fixture f;
    struct Case {
      const char* cmdline;
      const char* want;
    } cases[] = {
        {"java", "java"},
        {"/usr/bin/java -Xmx1g org.acme.Server --port 8080", "java-Server"},
        {"/usr/bin/java -jar app", "java"},
        {"java -cp app.jar com.example.Main", "java-Main"},
        {"java -cp a.jar com.example.Main config.yml", "java-yml"},  // any dotted name counts
        {"java $x.Y_1$", "java-Y_1$"},
        {"java 1a.b", "java"},  // an identifier does not begin with a digit
        {"java a..b", "java"},
        {"  ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(f.facts.JavaClass(c.cmdline), c.want) << c.cmdline;
  });
}

TEST(FactsTest, Merge) {
  LabelMap target{{"a", "1"}};
  const LabelMap source{{"a", "1"}, {"b", "2"}};
  EXPECT_TRUE(Merge(&target, &source));
  EXPECT_EQ(target, (LabelMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(Merge(&target, &source));

  const LabelMap change{{"a", "9"}, {"empty", ""}};
  EXPECT_TRUE(Merge(&target, &change));
  EXPECT_EQ(target, (LabelMap{{"a", "9"}, {"b", "2"}}));  // an empty value adds no key
  LabelMap with_empty{{"e", "x"}};
  const LabelMap clear{{"e", ""}};
  EXPECT_TRUE(Merge(&with_empty, &clear));
  EXPECT_EQ(with_empty.at("e"), "");

  EXPECT_FALSE(Merge(nullptr, &source));
  EXPECT_FALSE(Merge(&target, nullptr));
}

TEST(FactsTest, BootTime) {
  OnFakeProc([&] {
    struct Case {
      const char* name;
      std::string stat;  // absent file when empty
      int64_t boot;
      bool fails;
    } cases[] = {
        {"btime", "cpu 1 2\nbtime 1600000000\n", 1600000000, false},
        {"last btime wins", "btime 1\nbtime 2\n", 2, false},
        {"btime without a value", "cpu 1\nbtime", 0, false},
        {"no btime", "cpu 1 2 3\n", 0, false},
        {"non-numeric btime", "btime soon\n", 0, true},
        {"no stat file", "", 0, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FakeProc fake;
      if (c.stat.empty()) {
        fake.Remove("stat");
      } else {
        fake.Write("stat", c.stat);
      }
      Facts facts;
      auto err = facts.Init();
      EXPECT_EQ(bool(err), c.fails) << err.What();
      if (!c.fails) {
        EXPECT_EQ(facts.BootTime(), Time(std::chrono::seconds(c.boot)));
      }
    }
    FakeProc fake;
    Facts facts;
    ASSERT_FALSE(facts.Init());
    EXPECT_EQ(facts.ClockTicks(), ::sysconf(_SC_CLK_TCK));
  });
}

TEST(FactsTest, BadBootTimeEndsTheProcess) {
  OnFakeProc([&] {
    FakeProc fake;
    fake.Write("stat", "btime x\n");
    Facts facts;
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the logger runs threads of its own
    EXPECT_EXIT(facts.InitOrExit(), ::testing::ExitedWithCode(1), "");
  });
}

}  // namespace
}  // namespace nk::proc
