#include "nodekeep/host_facts.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/netns/mountns.h"

namespace nk::nodekeep {
namespace {

namespace fs = std::filesystem;

TEST(ParseKernelVersion, FirstThreeNumbersOfTheRelease) {
  const struct {
    const char* release;
    bool ok;
    KernelVersion want;
  } cases[] = {
      {"4.15.0-91-generic", true, {4, 15, 0}},
      {"6.18.44-fc-v1607", true, {6, 18, 44}},
      {"v5.10.1.2", true, {5, 10, 1}},
      {"5.10", false, {}},
      {"", false, {}},
      {"99999999999.1.1", false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.release);
    auto r = ParseKernelVersion(tc.release);
    EXPECT_EQ(!r.err, tc.ok) << r.err.What();
    if (tc.ok) {
      EXPECT_EQ(r.value, tc.want);
    } else {
      EXPECT_EQ(r.err.What(), "failed to parse kernel version");
    }
  }
}

TEST(CharsToString, StopsAtTheFirstNulOrTakesAll65) {
  char full[65];
  std::memset(full, 'a', sizeof full);
  EXPECT_EQ(CharsToString(full), std::string(65, 'a'));
  char part[65] = "abc\0def";
  EXPECT_EQ(CharsToString(part), "abc");
}

// The host facts read where /proc is a tree of the test's own.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto err = testnet::WithBinds({}, [] {})) GTEST_SKIP() << err.What();
    char dir[] = "/tmp/nk-proc-XXXXXX";
    root_ = ::mkdtemp(dir);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  // TopoInit on a thread whose mount namespace has the tree over /proc.
  util::Error Init(HostFacts& f) {
    util::Error got;
    const auto err = testnet::WithBinds({{root_, "/proc"}}, [&] { got = TopoInit(f); });
    EXPECT_FALSE(err) << err.What();
    return got;
  }
  uint32_t Inode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<uint32_t>(st.st_ino);
  }

  std::string root_;
};

TEST_F(FakeProc, ReadsUnameVersionAndInitTuple) {
  fs::create_directories(root_ + "/1/ns");
  for (const char* n : {"pid", "net", "ipc", "uts"}) std::ofstream(root_ + "/1/ns/" + n) << n;
  HostFacts f;
  struct utsname u {};
  util::Error got;
  // A host and domain name of the test's own, in a UTS namespace of the binding thread alone.
  const auto err = testnet::WithBinds({{root_, "/proc"}}, [&] {
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("node1", 5) != 0 ||
        ::setdomainname("example.test", 12) != 0) {
      got = util::Error(std::string("UTS namespace: ") + std::strerror(errno));
      return;
    }
    ::uname(&u);
    got = TopoInit(f);
  });
  ASSERT_FALSE(err) << err.What();
  ASSERT_FALSE(got) << got.What();
  EXPECT_EQ(f.uts, "Sysname Linux, Nodename node1, Release " + std::string(u.release) +
                       ", Version " + u.version + ", Machine " + u.machine +
                       ", Domainname example.test\n");
  KernelVersion running{};
  ASSERT_EQ(std::sscanf(u.release, "%d.%d.%d", &running.major, &running.minor, &running.patch), 3);
  EXPECT_EQ(f.kernel, running);
  proc::NamespaceTuple want{Inode(root_ + "/1/ns/pid"), Inode(root_ + "/1/ns/net"),
                            Inode(root_ + "/1/ns/ipc"), Inode(root_ + "/1/ns/uts")};
  EXPECT_EQ(f.initTuple, want);
}

TEST_F(FakeProc, MissingNamespaceFilesGiveTheZeroTuple) {
  fs::create_directories(root_ + "/1/ns");
  std::ofstream(root_ + "/1/ns/pid") << "pid";  // net and the rest are missing
  HostFacts f;
  f.initTuple.Net_ns = 5;
  ASSERT_FALSE(Init(f));
  EXPECT_EQ(f.initTuple, proc::NamespaceTuple{});
}

TEST_F(FakeProc, AnUnreadableNamespaceFolderIsFatal) {
  std::ofstream(root_ + "/1") << "not a directory";
  HostFacts f;
  EXPECT_EQ(Init(f).What(),
            "failed to determine init namespaces from /proc/1/ns/*: stat /proc/1/ns/pid: Not a "
            "directory");
}

}  // namespace
}  // namespace nk::nodekeep
