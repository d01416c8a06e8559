// The readers and the search over real processes spawned here and read through the kernel's own
// /proc: odd command names, environments, exits, zombies, and (as root) processes in namespaces
// of their own, including a whole tree under an init of the test's choosing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "proc/procs.h"
#include "testing/netns/mountns.h"

namespace nk::proc {
namespace {

using namespace std::chrono_literals;

// A process started by the test, in a process group of its own; the group is killed and the
// process reaped when this goes away.
class Spawned {
 public:
  Spawned(const std::string& path, std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execve(path.c_str(), a.data(), e.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Spawned() { Kill(); }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  int32_t pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Polls until cond holds (processes take a moment to exec and fork).
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// The children of ppid in /proc, read with the readers under test.
std::vector<int32_t> Children(const Facts& facts, int32_t ppid) {
  std::vector<int32_t> out;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto [stat, err] = facts.getStat(name);
    if (!err && stat.size() > 1 && stat[1] == std::to_string(ppid)) out.push_back(std::stoi(name));
  }
  return out;
}

// Waits until pid runs the new program with its arguments in place: for a moment during exec the
// kernel already shows the new command name while the argument list still reads empty.
bool Execd(const Facts& facts, int32_t pid, const std::string& first_arg) {
  return Eventually([&] {
    auto args = facts.Cmdline(std::to_string(pid));
    return !args.err && args.value[0] == first_arg;
  });
}

int32_t OnlyChild(const Facts& facts, int32_t ppid) {
  std::vector<int32_t> kids;
  Eventually([&] { return (kids = Children(facts, ppid)).size() == 1; });
  return kids.size() == 1 ? kids[0] : 0;
}

struct Real {
  Procs procs{ProcsOptions{}};
  Real() { EXPECT_FALSE(procs.Start()); }
  const Facts& facts() { return procs.facts(); }
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "proctree.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RealTreeTest, OddCommandName) {
  // The command name comes from the file executed: this one holds ")" and blanks.
  TempDir dir;
  std::string odd = dir.path() + "/a) S 1 (b";
  std::filesystem::create_symlink("/usr/bin/sleep", odd);
  Spawned p(odd, {"a) S 1 (b", "1000"}, {"PATH=/usr/bin"});
  Real r;
  ASSERT_TRUE(Execd(r.facts(), p.pid(), "a) S 1 (b"));

  auto [info, err] = r.facts().getProcessInfo(p.pid());
  ASSERT_FALSE(err) << err.What();
  EXPECT_EQ(info.ppid, ::getpid());
  EXPECT_EQ(info.cmdline, (std::vector<std::string>{"a) S 1 (b", "1000"}));
  EXPECT_EQ(info.labels, LabelMap{});
  // Just started: the start time is now, to the tick rate's and the boot time's whole seconds.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_GE(info.start, now - 30s);
  EXPECT_LE(info.start, now + 2s);

  auto [cmd, cerr] = r.facts().Command(p.pid());
  ASSERT_FALSE(cerr);
  EXPECT_EQ(cmd.exe, "/usr/bin/sleep");
  EXPECT_EQ(cmd.cmdline, "a) S 1 (b 1000");
  auto stat = r.facts().getStat(std::to_string(p.pid()));
  EXPECT_EQ(cmd.id, ProcessID(p.pid(), std::stoll(stat.value.at(19))));
  EXPECT_EQ(r.facts().Namespaces(p.pid()).value, r.facts().Namespaces(::getpid()).value);
}

TEST(RealTreeTest, LabelledChain) {
  // A -> B -> C, all carrying the label in their environment: A is the root, named by its first
  // argument.
  Spawned a("/bin/busybox",
            {"/bin/busybox", "sh", "-c", "/bin/busybox sh -c '/usr/bin/sleep 1000; true'; true"},
            {"com_sorvelops_app=shop", "MESOS_TASK_ID=t1", "PATH=/usr/bin:/bin"});
  Real r;
  int32_t b = OnlyChild(r.facts(), a.pid());
  ASSERT_NE(b, 0);
  int32_t c = OnlyChild(r.facts(), b);
  ASSERT_NE(c, 0);
  ASSERT_TRUE(Execd(r.facts(), c, "/usr/bin/sleep"));

  auto res = r.procs.Super(c, 0);
  ASSERT_FALSE(res.err) << res.err.What();
  EXPECT_EQ(res.super, a.pid());
  EXPECT_EQ(res.name, "/bin/busybox");
  ASSERT_TRUE(res.labels);
  EXPECT_EQ(*res.labels, (LabelMap{{"com.sorvelops.app", "shop"}, {"ENV:MESOS_TASK_ID", "t1"}}));
  for (int32_t t : {c, b, a.pid()}) EXPECT_EQ(r.procs.tgids().Val(t).super, a.pid()) << t;
  // The root exits: its cached processes go with it.
  a.Kill();
  EXPECT_TRUE(Eventually([&] { return !r.procs.tgids().Val(c).found; }));
}

TEST(RealTreeTest, DockerProxyByFirstArgument) {
  Spawned p("/usr/bin/sleep", {"/usr/bin/docker-proxy", "1000"}, {});
  Real r;
  ASSERT_TRUE(Execd(r.facts(), p.pid(), "/usr/bin/docker-proxy"));
  auto res = r.procs.Super(p.pid(), 0);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.super, p.pid()) << r.facts().Comm(std::to_string(p.pid())).value << " "
                                << r.facts().Cmdline(std::to_string(p.pid())).value.at(0);
  EXPECT_EQ(res.name, "docker-proxy");
}

TEST(RealTreeTest, ExitedAndZombieProcesses) {
  Real r;
  // A zombie keeps its stat file but has no arguments left, and its environment cannot be read
  // at all: the record keeps what came before the failing read.
  Spawned z("/usr/bin/true", {"true"}, {"com_sorvelops_app=x"});
  std::string zp = std::to_string(z.pid());
  ASSERT_TRUE(Eventually([&] {
    auto s = r.facts().getStat(zp);
    return !s.err && s.value[0] == "Z";
  }));
  EXPECT_TRUE(r.facts().Exists(z.pid()));
  EXPECT_EQ(r.facts().Cmdline(zp).value, std::vector<std::string>{""});
  EXPECT_TRUE(r.facts().Labels(zp).err);
  auto [info, err] = r.facts().getProcessInfo(z.pid());
  ASSERT_TRUE(err);
  EXPECT_EQ(info.comm, "true");
  EXPECT_EQ(info.cmdline, std::vector<std::string>{""});
  EXPECT_FALSE(info.labels.has_value());
  EXPECT_FALSE(r.facts().Command(z.pid()).err);
  // The search answers from the zombie's parent: this test process's own root.
  // Without a parent ID the search has nothing to walk; with it, it answers from the parent.
  auto unknown = r.procs.Super(z.pid(), 0);
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(unknown.err.What(),
            "Unknown process tgid=" + zp + " err=open /proc/" + zp + "/environ: no such process");
  auto mine = r.procs.Super(::getpid(), 0);
  auto zombie = r.procs.Super(z.pid(), ::getpid());
  ASSERT_FALSE(zombie.err) << zombie.err.What();
  EXPECT_EQ(zombie.super, mine.super);

  // Once reaped, every reader fails and the search knows neither it nor a dead parent.
  z.Kill();
  EXPECT_FALSE(r.facts().Exists(z.pid()));
  EXPECT_TRUE(r.facts().getProcessInfo(z.pid()).err);
  EXPECT_TRUE(r.facts().Namespaces(z.pid()).err);
  auto res = r.procs.Super(z.pid(), 0);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.What(), "Unknown processes tgid=" + zp + " ppid=0");
}

bool Root() { return ::geteuid() == 0; }

TEST(RealTreeTest, OwnNamespaces) {
  if (!Root()) GTEST_SKIP() << "needs root for unshare";
  Spawned p("/usr/bin/unshare", {"unshare", "--net", "--ipc", "--uts", "/usr/bin/sleep", "1000"},
            {});
  Real r;
  ASSERT_TRUE(Execd(r.facts(), p.pid(), "/usr/bin/sleep"));
  auto [theirs, err] = r.facts().Namespaces(p.pid());
  ASSERT_FALSE(err) << err.What();
  auto mine = r.facts().Namespaces(::getpid()).value;
  EXPECT_EQ(theirs.Pid_ns, mine.Pid_ns);
  EXPECT_NE(theirs.Net_ns, mine.Net_ns);
  EXPECT_NE(theirs.Ipc_ns, mine.Ipc_ns);
  EXPECT_NE(theirs.Uts_ns, mine.Uts_ns);
  struct stat st;
  ASSERT_EQ(::stat(("/proc/" + std::to_string(p.pid()) + "/ns/net").c_str(), &st), 0);
  EXPECT_EQ(theirs.Net_ns, static_cast<uint32_t>(st.st_ino));
}

TEST(RealTreeTest, TreeUnderItsOwnInit) {
  if (!Root()) GTEST_SKIP() << "needs root for a pid namespace";
  // In a pid namespace of its own, with its own /proc, the test chooses init and every ancestor:
  // init -> bash (a shell) -> busybox sh -c ... (the application) -> sleep (the leaf).
  TempDir dir;
  std::ofstream(dir.path() + "/init.sh")
      << "bash -c \"/bin/busybox sh -c '/usr/bin/sleep 1000; true'; true\" &\nwait\n";
  Spawned ns("/usr/bin/unshare",
             {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "/bin/busybox", "sh",
              dir.path() + "/init.sh"},
             {"PATH=/usr/bin:/bin"});
  // The namespace's /proc, seen through the mount namespace of the unshare process.
  const std::string root = "/proc/" + std::to_string(ns.pid()) + "/root/proc";
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(root + "/1/cmdline");
    std::string args((std::istreambuf_iterator<char>(in)), {});
    return args.find("init.sh") != std::string::npos;  // the namespace's own /proc is mounted
  }));
  // Read where /proc is the namespace's: in the mount namespace of the unshare process.
  const auto err = testnet::InMountsOf(ns.pid(), [&] {
    Procs procs(ProcsOptions{});
    ASSERT_FALSE(procs.Start());
    const Facts& facts = procs.facts();
    int32_t bash = OnlyChild(facts, 1);
    ASSERT_NE(bash, 0);
    int32_t app = OnlyChild(facts, bash);
    ASSERT_NE(app, 0);
    int32_t leaf = OnlyChild(facts, app);
    ASSERT_NE(leaf, 0);
    ASSERT_TRUE(Execd(facts, leaf, "/usr/bin/sleep"));
    ASSERT_EQ(facts.Comm(std::to_string(app)).value, "busybox");

    auto res = procs.Super(leaf, 0);
    ASSERT_FALSE(res.err) << res.err.What();
    EXPECT_EQ(res.super, app);
    EXPECT_EQ(res.name, "busybox");
    EXPECT_EQ(procs.tgids().Val(leaf).super, app);
    EXPECT_FALSE(procs.tgids().Val(bash).found);
    // The shell below init is a child of init and its own root.
    auto top = procs.Super(bash, 1);
    ASSERT_FALSE(top.err);
    EXPECT_EQ(top.super, bash);
    EXPECT_EQ(top.name, "bash");
  });
  ASSERT_FALSE(err) << err.What();
  ns.Kill();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(ns.pid())));
}

}  // namespace
}  // namespace nk::proc
