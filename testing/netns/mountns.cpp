#include "testing/netns/mountns.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "testing/netns/netns.h"

namespace nk::testnet {
namespace {

namespace fs = std::filesystem;

util::Error Failed(const std::string& what) {
  return util::Error(what + ": " + std::strerror(errno));
}

// Makes `over` exist inside the namespace, as a folder or an empty file like `from`.
util::Error MakeMountPoint(const Bind& b, std::set<fs::path>& tmpfs) {
  std::error_code ec;
  if (fs::exists(b.over, ec)) return {};
  // A dangling link would have its folder blanked below.
  if (fs::is_symlink(fs::symlink_status(b.over, ec)))
    return util::Error(b.over + " is a link to nothing");
  fs::path top = fs::path(b.over).parent_path();
  while (!top.empty() && !fs::exists(top, ec)) top = top.parent_path();
  // An empty file system hides what its folder held: only folders that hold no part of the
  // system the tests run on are blanked, and /run, where the container runtime's socket is (the
  // namespace's threads then see none of the machine's run-time files).
  if (top != "/opt" && top != "/run" && !top.string().starts_with("/opt/") &&
      !top.string().starts_with("/tmp/"))
    return util::Error("no folder to make " + b.over + " in");
  // A folder made inside an empty file system of this namespace needs none of its own (that would
  // hide what was bound there before).
  const bool inside = std::any_of(tmpfs.begin(), tmpfs.end(), [&](const fs::path& t) {
    auto [end, rest] = std::mismatch(t.begin(), t.end(), top.begin(), top.end());
    return end == t.end();
  });
  if (!inside) {
    if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "mode=0755") != 0)
      return Failed("tmpfs over " + top.string());
    tmpfs.insert(top);
  }
  fs::create_directories(fs::path(b.over).parent_path(), ec);
  if (ec) return util::Error("making " + b.over + ": " + ec.message());
  if (fs::is_directory(b.from, ec)) {
    fs::create_directory(b.over, ec);
  } else {
    std::ofstream(b.over).close();
  }
  if (!fs::exists(b.over, ec)) return util::Error("cannot make " + b.over);
  return {};
}

// Binds `from` over `over`. A link at `over` is covered itself, never followed: what it leads to
// stays as it is for every other path that reaches it (/sbin/ebtables and /sbin/iptables may both
// lead to one multi-call program).
util::Error BindOver(const Bind& b) {
  const int tree = static_cast<int>(
      ::syscall(SYS_open_tree, AT_FDCWD, b.from.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  if (tree < 0) return Failed("copying " + b.from);
  const long moved =
      ::syscall(SYS_move_mount, tree, "", AT_FDCWD, b.over.c_str(), MOVE_MOUNT_F_EMPTY_PATH);
  util::Error err = moved != 0 ? Failed("binding " + b.from + " over " + b.over) : util::Error{};
  ::close(tree);
  return err;
}

// In a mount namespace the calling thread has just made its own: keeps its mounts private and
// binds `binds`.
util::Error PrivateWithBinds(const std::vector<Bind>& binds) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failed("private mounts");
  }
  std::set<fs::path> tmpfs;
  for (const Bind& b : binds) {
    if (auto err = MakeMountPoint(b, tmpfs)) return err;
    if (auto err = BindOver(b)) return err;
  }
  return {};
}

}  // namespace

util::Error WithBinds(const std::vector<Bind>& binds, const std::function<void()>& f) {
  // The new namespace is this thread's alone: the process's other threads keep theirs.
  return OnNewThread(
      [&] {
        if (::unshare(CLONE_NEWNS) != 0) return Failed("unshare of the mount namespace");
        return PrivateWithBinds(binds);
      },
      f);
}

BindsHere::BindsHere(const std::vector<Bind>& binds) {
  back_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (back_ < 0) {
    err_ = Failed("open of the thread's mount namespace");
    return;
  }
  cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cwd_ < 0 || ::unshare(CLONE_FS | CLONE_NEWNS) != 0) {
    err_ = Failed(cwd_ < 0 ? "open of the working folder" : "unshare of the mount namespace");
    if (cwd_ >= 0) ::close(cwd_);
    ::close(back_);
    back_ = cwd_ = -1;
    return;
  }
  err_ = PrivateWithBinds(binds);
}

BindsHere::~BindsHere() {
  if (back_ < 0) return;
  // Back where the thread came from: a test thread that stayed in a namespace of a finished test
  // would carry its binds into every later test. Threads it started meanwhile share its file
  // system context, which a thread must hold alone to change its mount namespace.
  if (::unshare(CLONE_FS) != 0 || ::setns(back_, CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "returning to the mount namespace: %s\n", std::strerror(errno));
    std::abort();
  }
  ::close(back_);
  // Entering a namespace moved the thread to its root: later tests would work from "/".
  if (::fchdir(cwd_) != 0) {
    std::fprintf(stderr, "returning to the working folder: %s\n", std::strerror(errno));
    std::abort();
  }
  ::close(cwd_);
}

std::string OnSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string d = dirs.substr(at, end - at);
    const std::string full = d + "/" + name;
    if (!d.empty() && ::access(full.c_str(), X_OK) == 0) return full;
    at = end + 1;
  }
  return {};
}

util::Error InMountsOf(pid_t pid, const std::function<void()>& f) {
  return OnNewThread(
      [pid] {
        const std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Failed("open " + path);
        // A thread enters another mount namespace only with a file system context of its own.
        util::Error err;
        if (::unshare(CLONE_FS) != 0 || ::setns(fd, CLONE_NEWNS) != 0) {
          err = Failed("entering the mount namespace of " + std::to_string(pid));
        }
        ::close(fd);
        return err;
      },
      f);
}

void RemoveAtExit(const std::string& path) {
  struct Paths {
    std::mutex mu;
    std::vector<std::string> list;
    const pid_t owner = ::getpid();
    ~Paths() {
      if (::getpid() != owner) return;
      std::error_code ec;
      for (const auto& p : list) std::filesystem::remove_all(p, ec);
    }
  };
  static Paths paths;
  std::lock_guard lk(paths.mu);
  paths.list.push_back(path);
}

util::Error WithHosts(const std::vector<std::pair<std::string, std::string>>& names,
                      const std::function<void()>& f) {
  return WithHosts(names, {}, f);
}

util::Error WithHosts(const std::vector<std::pair<std::string, std::string>>& names,
                      const std::vector<Bind>& more, const std::function<void()>& f) {
  char hosts[] = "/tmp/nk-hosts-XXXXXX";
  char nss[] = "/tmp/nk-nsswitch-XXXXXX";
  const int hfd = ::mkstemp(hosts);
  if (hfd < 0) return Failed("hosts file");
  ::close(hfd);
  const int nfd = ::mkstemp(nss);
  if (nfd < 0) {
    ::unlink(hosts);
    return Failed("name-service switch file");
  }
  ::close(nfd);
  RemoveAtExit(hosts);
  RemoveAtExit(nss);
  {
    std::ofstream out(hosts);
    out << "127.0.0.1 localhost\n";
    for (const auto& [name, ip] : names) out << ip << " " << name << "\n";
  }
  // Host names are looked up in the hosts file alone: a name it lacks is not found, and no query
  // leaves for the machine's name servers. (The C library reads the switch file again when it
  // finds it changed, for the whole process: threads outside the namespace load theirs back at
  // their next lookup.)
  std::ofstream(nss) << "hosts: files\n";
  ::chmod(hosts, 0644);
  ::chmod(nss, 0644);
  std::vector<Bind> binds{{hosts, "/etc/hosts"}, {nss, "/etc/nsswitch.conf"}};
  binds.insert(binds.end(), more.begin(), more.end());
  util::Error err = WithBinds(binds, f);
  ::unlink(hosts);
  ::unlink(nss);
  return err;
}

}  // namespace nk::testnet
