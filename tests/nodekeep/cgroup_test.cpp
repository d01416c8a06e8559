#include "nodekeep/cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "testing/netns/mountns.h"
#include "tests/proc/fake_proc.h"

namespace nk::nodekeep {
namespace {

namespace fs = std::filesystem;

TEST(CfsQuota, PercentOfEveryCPU) {
  EXPECT_EQ(CfsQuota(50, 4), 2'000'000);  // two CPUs' worth
  EXPECT_EQ(CfsQuota(1, 1), 10'000);
  EXPECT_EQ(CfsQuota(99, 8), 7'920'000);
}

TEST(CpuV1, FindsTheHierarchyHoldingTheCpuController) {
  const struct {
    const char* name;
    std::string table;
    std::string want;  // empty: "no CPU subsystem"
  } cases[] = {
      {"cpu alone",
       "30 25 0:26 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
       "31 25 0:27 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n",
       "/sys/fs/cgroup/cpu"},
      {"joined with cpuacct, optional fields, escaped blank",
       "32 25 0:28 / /sys/fs/cgroup/cpu\\040x rw shared:9 master:2 - cgroup cg rw,cpu,cpuacct\n",
       "/sys/fs/cgroup/cpu x"},
      {"cgroup v2 only", "33 25 0:29 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n", ""},
      {"cpuset and cpuacct are not cpu",
       "34 25 0:30 / /a rw - cgroup cgroup rw,cpuset\n35 25 0:31 / /b rw - cgroup c rw,cpuacct\n",
       ""},
      {"short and junk lines", "x\n1 2 3 4 5 6 - cgroup\n - - -\n", ""},
  };
  // The agent's own mount table, in a fake /proc of the test's thread.
  proc::testing::OnFakeProc([&] {
    proc::testing::FakeProc fake;
    fs::create_directories("/proc/self");
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      fake.Write("self/mountinfo", tc.table);
      auto r = CpuV1();
      EXPECT_EQ(r.value, tc.want);
      EXPECT_EQ(r.err.What(), tc.want.empty() ? "no CPU subsystem" : "");
    }
    fake.Remove("self/mountinfo");
    EXPECT_EQ(CpuV1().err.What(), "no CPU subsystem");
  });
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The agent as it runs, in a real cgroup v1 "cpu" hierarchy (mounted here when the host has none):
// a group of this test's own is bound over the hierarchy's mount point for a child process, so
// the agent's fixed group lands inside the test's group, and the rest of the machine sees none
// of it. The child is the agent: it sets its group up, reports the group's folder as it sees it
// and waits to be killed.
class RealCgroup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create cgroups";
    auto h = CpuV1();
    if (h.err) {
      char dir[] = "/tmp/nk-cpu-cgroup-XXXXXX";
      mounted_ = ::mkdtemp(dir);
      if (::mount("cgroup", mounted_.c_str(), "cgroup", 0, "cpu") != 0) {
        int err = errno;
        ::rmdir(mounted_.c_str());
        mounted_.clear();
        GTEST_SKIP() << "no cgroup v1 cpu hierarchy and cannot mount one: " << std::strerror(err);
      }
      h.value = mounted_;
    }
    hierarchy_ = h.value;
    own_ = hierarchy_ + "/nk-test-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(own_.c_str(), 0755), 0) << std::strerror(errno);
    dir_ = own_ + common::kQvnCgroupName;
  }
  void TearDown() override {
    StopAgent();
    if (!own_.empty()) {
      ::rmdir(dir_.c_str());
      ::rmdir(own_.c_str());
    }
    if (!mounted_.empty()) {
      ::umount(mounted_.c_str());
      ::rmdir(mounted_.c_str());
    }
  }

  // Starts the agent's cgroup set-up in a child; the folder of the group it made ("" for none).
  std::string RunAgent(uint64_t limit) {
    StopAgent();
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    std::string got;
    auto err = testnet::WithBinds({{own_, hierarchy_}}, [&] {
      child_ = ::fork();
      if (child_ == 0) {
        ::close(fds[0]);
        auto g = setupCgroup(limit);
        std::string dir = (g ? g->Dir() : "") + "\n";
        if (::write(fds[1], dir.data(), dir.size()) < 0) ::_exit(1);
        ::pause();
        ::_exit(0);
      }
    });
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') got += c;
    ::close(fds[0]);
    if (err) return err.What();
    return got;
  }
  void StopAgent() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    child_ = -1;
  }

  std::string hierarchy_, own_, dir_, mounted_;
  pid_t child_ = -1;
};

TEST_F(RealCgroup, HalfOfEveryCPUReadBackFromTheGroupFiles) {
  EXPECT_EQ(RunAgent(50), hierarchy_ + common::kQvnCgroupName);
  EXPECT_EQ(Slurp(dir_ + "/cpu.cfs_period_us"), "1000000\n");
  EXPECT_EQ(Slurp(dir_ + "/cpu.cfs_quota_us"),
            std::to_string(int64_t{500'000} * rusage::NumCPU()) + "\n");
  EXPECT_EQ(Slurp(dir_ + "/cgroup.procs"), std::to_string(child_) + "\n");
}

TEST_F(RealCgroup, AGroupLeftByAnEarlierRunIsReplaced) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  EXPECT_EQ(RunAgent(25), hierarchy_ + common::kQvnCgroupName);
  EXPECT_EQ(Slurp(dir_ + "/cpu.cfs_quota_us"),
            std::to_string(int64_t{250'000} * rusage::NumCPU()) + "\n");
}

TEST_F(RealCgroup, NoGroupWithoutALimitOrWithAnInvalidOne) {
  for (uint64_t limit :
       {uint64_t{100}, uint64_t{0}, uint64_t{101}, std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(limit);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);  // left by an earlier run: removed all the same
    EXPECT_EQ(RunAgent(limit), "");
    EXPECT_FALSE(fs::exists(dir_));
  }
}

}  // namespace
}  // namespace nk::nodekeep
