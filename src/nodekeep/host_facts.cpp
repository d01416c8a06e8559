#include "nodekeep/host_facts.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <regex>

#include "log/log.h"

namespace nk::nodekeep {

std::string CharsToString(const char (&chars)[65]) {
  return std::string(chars, strnlen(chars, sizeof chars));
}

util::Result<KernelVersion> ParseKernelVersion(std::string_view release) {
  static const std::regex kVersion(R"(([0-9]+)\.([0-9]+)\.([0-9]+))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(release.begin(), release.end(), m, kVersion) || m.size() != 4) {
    return {{}, util::Error("failed to parse kernel version")};
  }
  int v[3] = {};
  for (int i = 0; i < 3; i++) {
    const char* b = &*m[i + 1].first;
    const char* e = b + m[i + 1].length();
    auto [end, ec] = std::from_chars(b, e, v[i]);
    if (ec != std::errc() || end != e) return {{}, util::Error("failed to parse kernel version")};
  }
  return {{v[0], v[1], v[2]}, {}};
}

namespace {

// The namespaces of process 1, each the low 32 bits of the inode its ns link points to. The
// error number is that of the first file that could not be read, whose path goes to `failed`.
int InitNamespaces(proc::NamespaceTuple& t, std::string& failed) {
  const std::pair<const char*, uint32_t*> files[] = {
      {"pid", &t.Pid_ns}, {"net", &t.Net_ns}, {"ipc", &t.Ipc_ns}, {"uts", &t.Uts_ns}};
  for (auto [name, field] : files) {
    std::string path = std::string(common::kProcRoot) + "/1/ns/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      failed = path;
      return errno;
    }
    *field = static_cast<uint32_t>(st.st_ino);
  }
  return 0;
}

}  // namespace

util::Error TopoInit(HostFacts& out) {
  struct utsname u {};
  if (::uname(&u) != 0) return log::Error("failed to determine UTS info");
  out.uts = "Sysname " + CharsToString(u.sysname) + ", Nodename " + CharsToString(u.nodename) +
            ", Release " + CharsToString(u.release) + ", Version " + CharsToString(u.version) +
            ", Machine " + CharsToString(u.machine) + ", Domainname " +
            CharsToString(u.domainname) + "\n";
  log::Info("UTS info: %s", out.uts);
  auto v = ParseKernelVersion(CharsToString(u.release));
  if (v.err) return log::Error("%s", v.err.What());
  out.kernel = v.value;
  log::Info("kernel version %d.%d.%d", v.value.major, v.value.minor, v.value.patch);
  proc::NamespaceTuple t;
  std::string failed;
  int err = InitNamespaces(t, failed);
  if (err == ENOENT) {
    log::Info("ignoring namespaces for this kernel version");
    t = {};
  } else if (err != 0) {
    return log::Error("failed to determine init namespaces from /proc/1/ns/*: %s",
                      "stat " + failed + ": " + std::strerror(err));
  }
  out.initTuple = t;
  return {};
}

}  // namespace nk::nodekeep
