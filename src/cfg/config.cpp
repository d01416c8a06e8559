#include "cfg/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <type_traits>

#include "log/log.h"
#include "util/duration.h"
#include "util/file.h"

namespace nk::cfg {
namespace {

using Members = boost::describe::describe_members<Config, boost::describe::mod_public |
                                                              boost::describe::mod_inherited>;
static_assert(boost::mp11::mp_size<Members>::value == std::size(kConfigKeys),
              "every field of Config needs its key");

// A configuration file larger than this is refused rather than read into memory.
constexpr off_t kMaxConfigBytes = 4 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

util::Result<std::string> ReadFile(const std::string& path) {
  auto fail = [&](int err) {
    return util::Result<std::string>{{}, util::Error("open " + path + ": " + std::strerror(err))};
  };
  auto [fd, openErr] = util::OpenRegularFile(path, O_RDONLY);
  if (openErr) return {{}, openErr};
  struct stat st {};
  std::string data;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_size > kMaxConfigBytes) {
    err = EFBIG;
  } else {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > static_cast<size_t>(kMaxConfigBytes)) {
        err = EFBIG;
        break;
      }
    }
  }
  ::close(fd);
  if (err != 0) return fail(err);
  return {std::move(data), {}};
}

// A plain scalar is written without quotes or tag, so YAML gives it its own type (number, bool).
bool IsPlain(const YAML::Node& n) { return n.IsScalar() && n.Tag() == "?"; }

// Go's strconv.ParseInt with base 0: optional sign, "0x" hexadecimal, "0o" or a leading "0"
// octal, "0b" binary, otherwise decimal.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (!neg && mag > kMax) return std::nullopt;
  if (neg && mag > kMax + 1) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// A YAML number in floating-point notation, truncated towards zero when it fits.
std::optional<int64_t> ParseFloatAsInt(const std::string& s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<int64_t> ToInt(const YAML::Node& n) {
  if (!n.IsScalar()) return std::nullopt;
  const std::string& s = n.Scalar();
  if (auto v = ParseInt(s)) return v;
  if (IsPlain(n)) return ParseFloatAsInt(s);
  return std::nullopt;
}

bool ToBool(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  const std::string& s = n.Scalar();
  static const std::set<std::string, std::less<>> kTrue = {"1", "t", "T", "true", "True", "TRUE"};
  static const std::set<std::string, std::less<>> kYamlTrue = {"y",   "Y",  "yes", "Yes",
                                                               "YES", "on", "On",  "ON"};
  if (kTrue.count(s)) return true;
  return IsPlain(n) && kYamlTrue.count(s);
}

Duration ToDuration(const YAML::Node& n) {
  if (!n.IsScalar()) return Duration(0);
  const std::string& s = n.Scalar();
  if (IsPlain(n)) {
    if (auto v = ToInt(n)) return Duration(*v);
  }
  // A text without a unit letter counts nanoseconds.
  bool hasUnit = s.find_first_of("nsumh") != std::string::npos || s.find("µ") != std::string::npos;
  auto r = util::ParseDuration(hasUnit ? s : s + "ns");
  return r.err ? Duration(0) : r.value;
}

std::string ToText(const YAML::Node& n) { return n.IsScalar() ? n.Scalar() : std::string(); }

std::vector<std::string> ToList(const YAML::Node& n) {
  std::vector<std::string> out;
  if (n.IsSequence()) {
    for (const auto& e : n) {
      if (!e.IsScalar()) return {};
      out.push_back(e.Scalar());
    }
  } else if (n.IsScalar()) {
    const std::string& s = n.Scalar();
    const char* ws = " \t\n\v\f\r";
    for (size_t i = s.find_first_not_of(ws); i != std::string::npos;) {
      size_t j = s.find_first_of(ws, i);
      out.push_back(s.substr(i, j - i));
      i = j == std::string::npos ? j : s.find_first_not_of(ws, j);
    }
  }
  return out;
}

// The entries of a mapping by lower-cased key; a key given twice (in any case) is an error.
util::Result<std::map<std::string, YAML::Node>> FoldKeys(const YAML::Node& map,
                                                         std::string_view where) {
  std::map<std::string, YAML::Node> out;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    std::string key = Lower(kv.first.Scalar());
    if (!out.emplace(key, kv.second).second) {
      return {{}, util::Error(std::string(where) + ": key " + key + " is given more than once")};
    }
  }
  return {std::move(out), {}};
}

template <class T>
util::Error Convert(const YAML::Node& n, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = ToText(n);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = ToBool(n);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out = ToInt(n).value_or(0);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    out = static_cast<uint64_t>(ToInt(n).value_or(0));  // negative values wrap, as documented
  } else if constexpr (std::is_same_v<T, Duration>) {
    out = ToDuration(n);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out = ToList(n);
  } else {
    static_assert(std::is_same_v<T, std::map<std::string, std::string>>);
    out.clear();
    if (!n.IsMap()) return {};
    auto tags = FoldKeys(n, "host_tags");
    if (tags.err) return tags.err;
    for (auto& [k, v] : tags.value) out[k] = ToText(v);
  }
  return {};
}

}  // namespace

std::string ConfigFileName(std::string_view dir) {
  std::string name(dir);
  if (name.empty() || name.back() != '/') name += '/';
  return name + "config.yaml";
}

util::Result<Config> ReadConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (text.err) return {{}, text.err};
  YAML::Node root;
  try {
    root = YAML::Load(text.value);
  } catch (const YAML::Exception& e) {
    // The exception's text names the line and column, not the value found there.
    return {{}, util::Error("While parsing config: " + std::string(e.what()))};
  }
  Config cfg;
  if (root.IsNull()) return {std::move(cfg), {}};
  if (!root.IsMap()) return {{}, util::Error("While parsing config: not a mapping of keys")};
  auto keys = FoldKeys(root, "config");
  if (keys.err) return {{}, keys.err};
  util::Error err;
  size_t i = 0;
  boost::mp11::mp_for_each<Members>([&](auto m) {
    auto it = keys.value.find(std::string(kConfigKeys[i++]));
    if (err || it == keys.value.end() || it->second.IsNull()) return;
    err = Convert(it->second, cfg.*m.pointer);
  });
  if (err) return {{}, err};
  return {std::move(cfg), {}};
}

// ParapetInfo.

std::string ParapetInfo::Addr() const {
  std::shared_lock l(mu_);
  return addr_;
}
void ParapetInfo::SetAddr(std::string addr) {
  std::unique_lock l(mu_);
  addr_ = std::move(addr);
}
std::vector<std::string> ParapetInfo::ResolvedIP() const {
  std::shared_lock l(mu_);
  return resolvedIP_;
}
void ParapetInfo::SetResolvedIP(std::vector<std::string> ips) {
  std::unique_lock l(mu_);
  resolvedIP_ = std::move(ips);
}
bool ParapetInfo::InIP(std::string_view ip) const {
  for (const auto& r : ResolvedIP()) {
    if (r == ip) return true;
  }
  return false;
}
uint64_t ParapetInfo::Port() const {
  std::shared_lock l(mu_);
  return port_;
}
void ParapetInfo::SetPort(uint64_t port) {
  std::unique_lock l(mu_);
  port_ = port;
}

// Checks.

util::Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return {{}, util::Error("lookup " + host + ": " + ::gai_strerror(rc))};
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        ::inet_ntop(a->ai_family, src, buf, sizeof buf)) {
      std::string ip(buf);
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
  }
  ::freeaddrinfo(res);
  return {std::move(out), {}};
}

namespace {

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsLevel(const std::string& level) {
  return level == "ERR" || level == "INFO" || level == "WARN" || level == "DEBUG";
}

}  // namespace

util::Error ValidateConfig(Config& config, ParapetInfo& parapet, const Resolver& resolve,
                           const std::function<void()>& startProfiling) {
  std::string addr = parapet.Addr();
  std::vector<std::string> parts;
  for (size_t i = 0;;) {
    size_t j = addr.find(':', i);
    parts.push_back(addr.substr(i, j == std::string::npos ? j : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return log::Error("invalid format for Parapet address=%s, correct format is 'ip_addr:port'",
                      addr);
  }
  const std::string& host = parts[0];
  if (IsIPLiteral(host)) {
    parapet.SetResolvedIP({host});
  } else {
    auto ips = resolve(host);
    if (ips.err || ips.value.empty()) return log::Error("Failed to resolve address %s", host);
    log::Info("resolved parapet host %s to IP address %+v", host, ips.value);
    parapet.SetResolvedIP(std::move(ips.value));
  }
  const std::string& port = parts[1];
  uint64_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p, 10);
  if (ec != std::errc() || end != port.data() + port.size()) {
    return log::Error("invalid Parapet port number %s", port);
  }
  parapet.SetPort(p);
  if (!IsLevel(config.ConsoleLogLevel)) {
    return log::Error("invalid console log level %s", config.ConsoleLogLevel);
  }
  if (!IsLevel(config.FileLogLevel)) {
    return log::Error("invalid file log level %s", config.FileLogLevel);
  }
  if (config.EpochSeconds == 0) {
    return log::Error("invalid period 0: the statistics period must be at least 1 second");
  }
  // The reporter's ticker counts in nanoseconds: a longer period would overflow it.
  if (constexpr uint64_t kMaxPeriod = 1ULL << 31; config.EpochSeconds > kMaxPeriod) {
    return log::Error("invalid period %d: the statistics period must be at most %d seconds",
                      config.EpochSeconds, kMaxPeriod);
  }
  if (config.MemProfile && startProfiling) startProfiling();
  if (config.AccessTier) {
    config.AddressTransparency = false;
    if (config.SiteName.empty()) {
      log::Error("empty site_name");
    } else if (config.SiteAddress.empty()) {
      log::Error("empty site_address");
    } else if (config.SiteDomainNames.empty()) {
      log::Error("empty site_domain_names");
    }
  }
  return {};
}

// Host tags.

util::Result<std::string> SystemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return {{}, util::Error(std::string("gethostname: ") + std::strerror(errno))};
  }
  return {buf, {}};
}

util::Result<std::map<std::string, std::string>> PopulateHostTags(const Config& config,
                                                                  const HostNameLookup& hostname) {
  std::map<std::string, std::string> tags;
  auto key = [](std::string_view name) { return std::string(kHostTagPrefix) + std::string(name); };
  for (const auto& [name, value] : config.HostTags) tags[key(name)] = value;
  for (const auto& [k, v] : tags) log::Info("host tags: %s=%s", k, v);
  const std::pair<const char*, const std::string*> sites[] = {
      {"site_name", &config.SiteName},
      {"site_address", &config.SiteAddress},
      {"site_domain_names", &config.SiteDomainNames},
  };
  for (const auto& [name, value] : sites) {
    if (value->empty()) continue;
    auto it = tags.find(key(name));
    if (it != tags.end() && it->second != *value) {
      return {{},
              util::Error(std::string("host tag ") + name + " conflicts with config parameter " +
                          name)};
    }
    tags[key(name)] = *value;
  }
  auto autoscale = tags.find(key("site_autoscale"));
  if (config.SiteAutoscale && autoscale != tags.end() && autoscale->second != "true") {
    return {{},
            util::Error("host tag site_autoscale conflicts with config parameter site_autoscale")};
  }
  tags[key("site_autoscale")] = config.SiteAutoscale ? "true" : "false";
  auto host = hostname();
  if (host.err) return {{}, host.err};
  tags[key("hname")] = host.value;
  return {std::move(tags), {}};
}

// Settings dump.

std::string SettingsDump(const Config& config) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  boost::mp11::mp_for_each<Members>([&](auto m) {
    if (std::string_view(m.name) == "OneTimeKey") return;  // a secret
    const auto& v = config.*m.pointer;
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Duration>) {
      j[m.name] = v.count();
    } else {
      j[m.name] = v;
    }
  });
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nk::cfg
