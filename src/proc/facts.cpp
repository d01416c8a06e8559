#include "proc/facts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "proc/envlabels.h"
#include "util/gofmt.h"

namespace nk::proc {

namespace {

// I is one Java identifier; the pattern is a dotted name of at least two of them.
constexpr const char* kIdent = R"([a-zA-Z_$](?:[a-zA-Z\d_$]*))";

// The system's error text as the platform prints it: "open /proc/1/stat: no such file or
// directory".
util::Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return util::Error(util::gofmt("%s %s: %s", op, path, text));
}

// Reads at most max bytes of a file into out. When the file is longer and cut_at_nul is set, the
// content is cut back to its last NUL so that no entry is returned half read.
util::Error ReadFile(const std::string& path, size_t max, bool cut_at_nul, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  out.clear();
  char buf[4096];
  bool full = false;
  for (;;) {
    size_t want = std::min(sizeof buf, max - out.size());
    if (want == 0) {
      full = true;
      break;
    }
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (full && cut_at_nul) {
    size_t nul = out.rfind('\0');
    if (nul != std::string::npos) out.resize(nul + 1);
  }
  return {};
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == s.npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Splits at runs of white space.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t i = s.find_first_not_of(ws);
  while (i != s.npos) {
    size_t e = s.find_first_of(ws, i);
    out.emplace_back(s.substr(i, e == s.npos ? s.npos : e - i));
    i = s.find_first_not_of(ws, e);
  }
  return out;
}

// Signed decimal parsing with the platform's error texts.
template <class Int>
util::Result<Int> ParseInt(std::string_view fn, std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  Int v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return {0, util::Error(fmt::format("{}: parsing \"{}\": value out of range", fn, text))};
  }
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.starts_with('-') && text.starts_with('+'))) {
    return {0, util::Error(fmt::format("{}: parsing \"{}\": invalid syntax", fn, text))};
  }
  return {v, {}};
}

std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find('\0', b);
    out.emplace_back(s.substr(b, e == s.npos ? s.npos : e - b));
    if (e == s.npos) break;
    b = e + 1;
  }
  return out;
}

}  // namespace

util::Result<std::vector<std::string>> LookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return {{}, util::Error(util::gofmt("lookup %s: %s", name, ::gai_strerror(rc)))};
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (::inet_ntop(a->ai_family, src, buf, sizeof buf) == nullptr) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return {std::move(out), {}};
}

util::Error Facts::Init() {
  std::string pattern = std::string("^(") + kIdent + "\\.)+" + kIdent + "$";
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re->ok()) return util::Error("error parsing regexp: " + re->error());
  java_class_ = std::move(re);

  std::string stat;
  if (auto err = ReadFile(std::string(common::kProcRoot) + "/stat", kMaxArgsBytes, false, stat))
    return err;
  auto boot = ParseBootTime(stat);
  if (boot.err) return boot.err;
  boot_time_ = boot.value;

  clock_ticks_ = ::sysconf(_SC_CLK_TCK);
  if (clock_ticks_ <= 0) return util::Error("cannot read the clock-tick rate");
  return {};
}

void Facts::InitOrExit() {
  if (auto err = Init()) {
    std::printf("%s\n", err.What().c_str());
    std::fflush(stdout);
    std::exit(1);
  }
}

std::string Facts::Path(std::string_view pid, std::string_view file) const {
  std::string p;
  const std::string_view root = common::kProcRoot;
  p.reserve(root.size() + pid.size() + file.size() + 2);
  p.append(root).append("/").append(pid);
  if (!file.empty()) p.append("/").append(file);
  return p;
}

bool Facts::Exists(int32_t pid) const {
  if (pid < 1) return false;
  struct stat st;
  return ::stat(Path(std::to_string(pid), {}).c_str(), &st) == 0;
}

util::Result<std::string> Facts::Comm(std::string_view pid) const {
  std::string s;
  if (auto err = ReadFile(Path(pid, "comm"), kMaxStatBytes, false, s)) return {{}, err};
  return {std::string(Trim(s)), {}};
}

util::Result<std::vector<std::string>> Facts::Cmdline(std::string_view pid) const {
  std::string s;
  if (auto err = ReadFile(Path(pid, "cmdline"), kMaxArgsBytes, true, s)) return {{}, err};
  return {ParseCmdline(s), {}};
}

util::Result<std::vector<std::string>> Facts::getStat(std::string_view pid) const {
  std::string s;
  if (auto err = ReadFile(Path(pid, "stat"), kMaxStatBytes, false, s)) return {{}, err};
  return ParseStat(s);
}

util::Result<Time> ParseBootTime(std::string_view stat) {
  Time boot{};
  std::vector<std::string> f = Fields(stat);
  for (size_t i = 0; i + 1 < f.size(); i++) {
    if (f[i] != "btime") continue;
    auto [secs, err] = ParseInt<int64_t>("strconv.ParseInt", f[i + 1]);
    if (err) return {{}, err};
    boot = Time(std::chrono::seconds(secs));
  }
  return {boot, {}};
}

std::vector<std::string> ParseCmdline(std::string_view cmdline) {
  std::vector<std::string> args = SplitNul(cmdline);
  // The text after the final NUL is empty; a file that does not end in NUL keeps its last piece.
  if (args.size() >= 2 && args.back().empty()) args.pop_back();
  return args;
}

util::Result<std::vector<std::string>> ParseStat(std::string_view stat) {
  // The command name is the only field that can hold ")" or blanks, and nothing after it can hold
  // ")": the last ")" closes it, whatever name a process gave itself.
  size_t close = stat.rfind(')');
  std::vector<std::string> f;
  if (close != stat.npos && close + 2 <= stat.size()) f = Fields(stat.substr(close + 2));
  if (f.empty()) {
    return {{}, util::Error("Failed to get process starttime: no fields in /proc/tgid/status")};
  }
  return {std::move(f), {}};
}

util::Result<Facts::StartTime> Facts::getStartTime(const std::vector<std::string>& stat) const {
  if (stat.size() < 20) {
    return {{},
            util::Error("Failed to get process starttime: not enough fields in /proc/tgid/status")};
  }
  auto [ticks, err] = ParseInt<int64_t>("strconv.ParseInt", stat[19]);
  if (err) return {{}, err};
  int64_t secs = ticks / clock_ticks_;
  int64_t at = 0;
  if (__builtin_add_overflow(boot_time_.time_since_epoch().count(), secs, &at)) {
    return {{}, util::Error(util::gofmt("process start tick %d out of range", ticks))};
  }
  return {{Time(std::chrono::seconds(at)), ticks}, {}};
}

util::Result<processInfo> Facts::getProcessInfo(int32_t pid) const {
  util::Result<processInfo> r;
  processInfo& p = r.value;
  p.tgid = pid;
  p.tgidS = std::to_string(pid);
  auto comm = Comm(p.tgidS);
  if (comm.err) return r.err = comm.err, r;
  p.comm = std::move(comm.value);
  auto args = Cmdline(p.tgidS);
  if (args.err) return r.err = args.err, r;
  p.cmdline = std::move(args.value);
  auto labels = Labels(p.tgidS);
  if (labels.err) return r.err = labels.err, r;
  p.labels = std::move(labels.value);
  auto stat = getStat(p.tgidS);
  if (stat.err) return r.err = stat.err, r;
  auto ppid = ParseInt<int32_t>("strconv.Atoi", stat.value.size() < 2 ? "1" : stat.value[1]);
  if (ppid.err) return r.err = ppid.err, r;
  p.ppid = ppid.value;
  auto start = getStartTime(stat.value);
  if (start.err) return r.err = start.err, r;
  p.start = start.value.start;
  return r;
}

std::string ProcessID(int32_t pid, int64_t ticks) {
  auto hex = [](int64_t v) {
    // Magnitude via unsigned arithmetic so that the most negative value prints too.
    uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return fmt::format("{}{:x}", v < 0 ? "-" : "", m);
  };
  return hex(pid) + hex(ticks);
}

util::Result<CommandInfo> Facts::Command(int32_t pid) const {
  std::string p = std::to_string(pid);
  auto stat = getStat(p);
  if (stat.err) return {{}, stat.err};
  auto start = getStartTime(stat.value);
  if (start.err) return {{}, start.err};
  util::Result<CommandInfo> r;
  r.value.id = ProcessID(pid, start.value.ticks);
  r.value.start = start.value.start;
  char buf[4096];
  ssize_t n = ::readlink(Path(p, "exe").c_str(), buf, sizeof buf);
  if (n > 0) r.value.exe = std::string(Trim(std::string_view(buf, static_cast<size_t>(n))));
  auto args = Cmdline(p);
  if (args.err) {
    r.err = args.err;
    return r;
  }
  for (size_t i = 0; i < args.value.size(); i++) {
    if (i > 0) r.value.cmdline += ' ';
    r.value.cmdline += args.value[i];
  }
  return r;
}

util::Result<NamespaceTuple> Facts::Namespaces(int32_t pid) const {
  std::string p = std::to_string(pid);
  uint32_t out[4] = {};
  const char* names[4] = {"ns/pid", "ns/net", "ns/ipc", "ns/uts"};
  for (int i = 0; i < 4; i++) {
    std::string path = Path(p, names[i]);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {{}, SysError("stat", path, errno)};
    out[i] = static_cast<uint32_t>(st.st_ino);
  }
  return {{out[0], out[1], out[2], out[3]}, {}};
}

util::Result<LabelMap> Facts::Labels(std::string_view pid) const {
  log::Debug("labels(%s):", pid);
  std::string env;
  if (auto err = ReadFile(Path(pid, "environ"), kMaxArgsBytes, true, env)) return {{}, err};
  LabelMap labels = EnvironLabels(env, LookupHost);
  for (const auto& [k, v] : labels) {
    log::Debug("label[%s] = %s", k, IsSecretKey(k) ? kRedacted : std::string_view(v));
  }
  return {std::move(labels), {}};
}

LabelMap EnvironLabels(std::string_view environ, const HostLookup& lookup) {
  LabelMap labels;
  std::vector<std::string> scheduler;
  for (std::string_view entry : SplitNul(environ)) {
    size_t eq = entry.find('=');
    if (eq == entry.npos || entry.find('=', eq + 1) != entry.npos) continue;
    std::string_view key = entry.substr(0, eq);
    std::string_view value = entry.substr(eq + 1);
    if (key.starts_with("com.sorvelops.")) {
      labels[std::string(key)] = value;
    } else if (key.starts_with("com_sorvelops_") || key == "sorvel_app") {
      std::string k(key);
      std::replace(k.begin(), k.end(), '_', '.');
      labels[std::move(k)] = value;
    } else if (key.starts_with("MARATHON_") || key.starts_with("MESOS_")) {
      scheduler.emplace_back(entry);
    }
  }
  // An environment value is a label only when its name does not mark it as a secret.
  for (auto& [k, v] : labels) {
    if (IsSecretKey(k)) v = kRedacted;
  }
  if (!scheduler.empty()) {
    std::string service;
    if (auto it = labels.find("com.sorvelops.servicename"); it != labels.end())
      service = it->second;
    ConvertEnvToLabels(labels, scheduler, lookup);
    if (!service.empty()) labels["com.sorvelops.servicename"] = service;
  }
  return labels;
}

std::string Facts::JavaClass(std::string_view cmdline) const {
  std::vector<std::string> f = Fields(cmdline);
  if (f.empty()) return {};
  if (f.size() == 1) return f[0];
  for (auto it = f.rbegin(); it != f.rend(); ++it) {
    if (RE2::FullMatch(*it, *java_class_)) return "java-" + it->substr(it->rfind('.') + 1);
  }
  return f[0].substr(f[0].rfind('/') + 1);
}

bool Merge(LabelMap* target, const LabelMap* source) {
  if (target == nullptr || source == nullptr) return false;
  bool changed = false;
  for (const auto& [k, v] : *source) {
    auto it = target->find(k);
    if (it == target->end()) {
      if (v.empty()) continue;
      target->emplace(k, v);
      changed = true;
    } else if (it->second != v) {
      it->second = v;
      changed = true;
    }
  }
  return changed;
}

const LabelMap& Loggable(const LabelMap* labels, LabelMap& scratch) {
  static const LabelMap empty;
  if (labels == nullptr) return empty;
  bool secret = std::any_of(labels->begin(), labels->end(),
                            [](const auto& kv) { return IsSecretKey(kv.first); });
  if (!secret) return *labels;
  scratch = *labels;
  for (auto& [k, v] : scratch) {
    if (IsSecretKey(k)) v = kRedacted;
  }
  return scratch;
}

}  // namespace nk::proc
