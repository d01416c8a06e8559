#include "nodekeep/intercept/intercept.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "ipt/words.h"
#include "log/log.h"
#include "util/gofmt.h"
#include "util/tasks.h"

namespace nk::nodekeep::intercept {
namespace {

using Args = std::vector<std::string>;

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t b = i;
    while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) i++;
    if (i > b) words.push_back(line.substr(b, i - b));
  }
  return words;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

std::string Join(const Args& a) {
  std::string s;
  for (const auto& w : a) s += (s.empty() ? "" : " ") + w;
  return s;
}

Args Concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool IsDport(const std::string& w) { return w == "--dport" || w == "--destination-port"; }

util::Error CheckAddr(const std::string& w) {
  if (ipt::IsIPv4OrCIDR(w)) return {};
  return util::Error(util::gofmt("invalid address or network %q", w));
}

util::Error CheckPorts(const std::string& w) {
  if (ipt::IsPortOrRange(w)) return {};
  return util::Error(util::gofmt("invalid port or port range %q", w));
}

util::Error CheckFlow(const std::string& src, uint16_t sport, const std::string& dst,
                      uint16_t dport) {
  if (!ipt::IsIPv4(src)) return util::Error(util::gofmt("invalid address %q", src));
  if (!ipt::IsIPv4(dst)) return util::Error(util::gofmt("invalid address %q", dst));
  if (sport == 0 || dport == 0) return util::Error("invalid port 0");
  return {};
}

// "[a b c]", cut to its first 140 bytes and "..." when longer.
std::string LabelValue(const std::vector<std::string>& list) {
  if (list.empty()) return "";
  std::string v = "[" + Join(list) + "]";
  if (v.size() > kMaxLabelValue) v = v.substr(0, kMaxLabelValue) + "...";
  return v;
}

const std::vector<std::string>& BuiltIns(const std::string& table, bool accessTier) {
  static const std::vector<std::string> filter = {"INPUT", "FORWARD", "OUTPUT"};
  static const std::vector<std::string> nat = {"PREROUTING", "OUTPUT"};
  static const std::vector<std::string> natAccessTier = {"PREROUTING"};
  static const std::vector<std::string> none;
  if (table == "filter") return filter;
  if (table == "nat") return accessTier ? natAccessTier : nat;
  return none;
}

Args Jump(const std::string& table, const char* op, const std::string& builtin,
          const std::string& chain) {
  return {"-t",       table, op,       builtin,    "-p", "tcp", "-m",
          "connmark", "!",   "--mark", kProxyMark, "-j", chain};
}

}  // namespace

CIDRMapInfo::CIDRMapInfo(Settings settings, int rawMangle, std::string chain, std::string postChain,
                         std::string serviceSet, std::string cidrSet, std::string returnSet,
                         int zone)
    : s_([&] {
        settings.addressTransparency = settings.addressTransparency && !settings.accessTier;
        return std::move(settings);
      }()),
      enableInitRawMangle_(rawMangle == 1) {
  names_ = {std::move(chain),   std::move(postChain), std::move(serviceSet),
            std::move(cidrSet), std::move(returnSet), std::to_string(zone)};
}

std::unique_ptr<CIDRMapInfo> NewLiveSet(const Settings& s) {
  return std::make_unique<CIDRMapInfo>(s, 1, "SORVEL", "SORVELPOST", "sorvelservice", "sorvelcidr",
                                       ipset::kReturnSet, 1);
}

std::unique_ptr<CIDRMapInfo> NewStagingSet(const Settings& s) {
  return std::make_unique<CIDRMapInfo>(s, 0, "SORVELnext", "", "sorvelservicenext",
                                       "sorvelcidrnext", ipset::kReturnSet, 1);
}

CIDRMapInfo::Names CIDRMapInfo::CopyNames() {
  std::shared_lock lk(mu_);
  return names_;
}

std::string CIDRMapInfo::ChainName() {
  std::shared_lock lk(mu_);
  return names_.chain;
}

std::string CIDRMapInfo::Listener() const { return "127.0.0.1:" + std::to_string(s_.listenPort); }

// ---- the line record ----

std::vector<std::string> CIDRMapInfo::CurrentCIDRs() {
  std::shared_lock lk(mu_);
  return {cidr_.begin(), cidr_.end()};
}

void CIDRMapInfo::RecordAddCIDR(const std::string& line) {
  std::unique_lock lk(mu_);
  cidr_.insert(line);
}

void CIDRMapInfo::RecordDelCIDR(const std::string& line) {
  std::unique_lock lk(mu_);
  cidr_.erase(line);
}

void CIDRMapInfo::Init() {
  std::unique_lock lk(mu_);
  cidr_.clear();
}

void CIDRMapInfo::ReInit(std::string chain, std::string serviceSet, std::string cidrSet) {
  if (s_.visibilityOnly) return;
  std::unique_lock lk(mu_);
  names_.chain = std::move(chain);
  names_.serviceSet = std::move(serviceSet);
  names_.cidrSet = std::move(cidrSet);
  cidr_.clear();
}

void CIDRMapInfo::CopyChainCIDRs(CIDRMapInfo& other) {
  if (s_.visibilityOnly || &other == this) return;
  std::unique_lock lk(mu_);
  std::shared_lock olk(other.mu_);
  names_.chain = other.names_.chain;
  cidr_ = other.cidr_;
}

void CIDRMapInfo::SetDidReadFiles(bool flag) {
  std::unique_lock lk(mu_);
  didReadFiles_ = flag;
}

bool CIDRMapInfo::GetDidReadFiles() {
  std::shared_lock lk(mu_);
  return didReadFiles_;
}

// ---- lines ----

util::Error CIDRMapInfo::AddCIDR(const std::string& line) {
  if (s_.visibilityOnly) return {};
  return changeCIDR(line, true);
}

util::Error CIDRMapInfo::DelCIDR(const std::string& line) {
  if (s_.visibilityOnly) return {};
  return changeCIDR(line, false);
}

util::Error CIDRMapInfo::AddCIDRs(const std::vector<std::string>& lines) {
  if (s_.visibilityOnly) return {};
  for (const auto& raw : lines) {
    std::string line = Trim(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    log::Info("CIDR %s", line);
    if (auto err = AddCIDR(line)) {
      log::Error("failed to add cidr %s: %s", line, err.What());
      return err;
    }
  }
  return {};
}

util::Error CIDRMapInfo::changeCIDR(const std::string& line, bool add) {
  const auto words = Split(line);
  const char* unknown = add ? "don't know how to install: %s" : "don't know how to remove: %s";
  if (words.empty()) return util::Error("empty cidr");
  if (words.size() == 2 && !add) return util::Error(util::gofmt(unknown, line));
  if (words.size() > 3) return util::Error(util::gofmt(unknown, line));
  if (words.size() >= 2 && !IsDport(words[words.size() - 2])) {
    return util::Error(util::gofmt("expected --dport but got %s instead", words[words.size() - 2]));
  }
  // Every word is checked before any command runs.
  if (words.size() != 2) {
    if (auto err = CheckAddr(words[0])) return err;
  }
  if (words.size() > 1) {
    if (auto err = CheckPorts(words.back())) return err;
  }

  if (words.size() == 2) {  // --dport P: the line once per host address
    auto [hosts, err] = s_.hostAddrs ? s_.hostAddrs()
                                     : util::Result<std::vector<std::string>>{
                                           {}, util::Error("host addresses unknown")};
    if (err) return err;
    for (const auto& h : hosts) {
      if (h.empty()) continue;
      if (auto e = AddCIDR(h + " " + line)) return e;
    }
    return {};
  }

  const Names n = CopyNames();
  const std::string& x = words[0];
  util::Error err;
  if (words.size() == 3 && words[2].find(':') == std::string::npos) {
    const std::string entry = x + "," + words[2];
    const std::string& set = x.find('/') == std::string::npos ? n.serviceSet : n.cidrSet;
    err = add ? ipset_.Add(set, entry) : ipset_.DelTimeout(ipset::kDeadline, set, entry);
  } else {
    Args args = {"-t", "nat", add ? "-A" : "-D", n.chain, "-p", "tcp", "-d", x};
    if (words.size() == 3) args = Concat(args, {"--dport", words[2]});
    args = Concat(args, {"-j", "DNAT", "--to-destination", Listener()});
    auto r = Ipt(args);
    if (r.err && !r.value.empty()) {
      log::Error(add ? "failed to install CIDR: %s, output=%s, err=%s"
                     : "failed to remove CIDR: %s, output=%s, err=%s",
                 line, r.value, r.err.What());
    }
    err = r.err;
  }
  if (err) return err;
  if (add) {
    RecordAddCIDR(line);
  } else {
    RecordDelCIDR(line);
  }
  return {};
}

// ---- preparation, commit and clean-up ----

std::vector<IpsetDescriptor> CIDRMapInfo::StandardSets() {
  Names n = CopyNames();
  return {{n.serviceSet, "hash:ip,port", true}, {n.cidrSet, "hash:net,port", true}};
}

util::Error CIDRMapInfo::initCustomChain(const std::string& table, const std::string& chain) {
  if (s_.visibilityOnly) return {};
  if (table.empty() || chain.empty()) return util::Error("empty string arg");
  if (!ipt_.CheckChain(table, chain)) return {};
  if (auto err = ipt_.CreateChain(table, chain)) {
    log::Error("failed to create custom chain=%s in table=%s: %s", chain, table, err.What());
    return err;
  }
  return {};
}

util::Error CIDRMapInfo::InitIntercept() {
  if (s_.visibilityOnly) return {};
  if (s_.addressTransparency) {
    if (auto err = InitRawMangleTableChains()) return err;
  }
  const std::string chain = ChainName();
  for (const char* table : {"filter", "nat"}) {
    if (auto err = initCustomChain(table, chain)) {
      log::Error("initCustomChain: %s", err.What());
      return err;
    }
  }
  if (auto err = initLocalnetGuard()) {
    log::Error("failed to guard the loopback network: %s", err.What());
    return err;
  }
  if (auto err = AddSets(StandardSets())) {
    log::Error("failed to add ipsets: %s", err.What());
    return err;
  }
  Init();
  return {};
}

util::Error CIDRMapInfo::AddSets(const std::vector<IpsetDescriptor>& sets) {
  if (s_.visibilityOnly) return {};
  for (const auto& d : sets) {
    if (d.Name.empty() || d.Type.empty()) return util::Error("empty set name or type");
  }
  const std::string chain = ChainName();
  for (const auto& d : sets) {
    if (auto err = ipset_.Create(d.Name, d.Type)) {
      log::Error("ipset create %s %s: %s", d.Name, d.Type, err.What());
      return err;
    }
    (void)ipset_.Flush(d.Name);
    Args args = {"-t", "nat", "-A",          chain,  "-p",     "tcp",
                 "-m", "set", "--match-set", d.Name, "dst,dst"};
    args = Concat(
        args, d.DNAT ? Args{"-j", "DNAT", "--to-destination", Listener()} : Args{"-j", "RETURN"});
    if (auto r = Ipt(args); r.err) {
      log::Error("failed to add set-based iptables rule %+v: %s %s", args, r.err.What(), r.value);
      return r.err;
    }
  }
  return {};
}

util::Error CIDRMapInfo::DelSets(const std::vector<IpsetDescriptor>& sets) {
  if (s_.visibilityOnly) return {};
  for (const auto& d : sets) {
    if (d.Name.empty()) return util::Error("empty set name");
  }
  const std::string chain = ChainName();
  for (const auto& d : sets) {
    Args args = {"-t", "nat", "-D",          chain,  "-p",     "tcp",
                 "-m", "set", "--match-set", d.Name, "dst,dst"};
    args = Concat(
        args, d.DNAT ? Args{"-j", "DNAT", "--to-destination", Listener()} : Args{"-j", "RETURN"});
    if (auto r = Ipt(args); r.err) {
      log::Error("failed to delete set-based iptables rule %+v: %s %s", args, r.err.What(),
                 r.value);
      return r.err;
    }
    if (auto err = ipset_.Destroy(d.Name)) {
      return log::Error("ipset destroy %s: %s", d.Name, err.What());
    }
  }
  return {};
}

util::Result<std::string> CIDRMapInfo::replaceJump(const std::vector<std::string>& rule) {
  Args del = rule;
  std::replace(del.begin(), del.end(), std::string("-I"), std::string("-D"));
  for (int i = 0; i < kMaxRuleCopies && !Ipt(del).err; i++) {
  }
  return Ipt(rule);
}

util::Error CIDRMapInfo::addChainInterceptRules(const std::string& table,
                                                const std::string& chain) {
  if (table != "filter" && table != "nat") return log::Error("unsupported table");
  for (const auto& b : BuiltIns(table, s_.accessTier)) {
    // Every earlier copy goes first, so a commit never adds a second jump.
    if (auto r = replaceJump(Jump(table, "-I", b, chain)); r.err) {
      log::Error("failed to add rule to chain=%s, table=%s: err=%s: output=%s", b, table,
                 r.err.What(), r.value);
      return r.err;
    }
  }
  return {};
}

util::Error CIDRMapInfo::CommitIntercept() {
  if (s_.visibilityOnly) return {};
  const std::string chain = ChainName();
  for (const char* table : {"filter", "nat"}) {
    if (auto err = addChainInterceptRules(table, chain)) return err;
  }
  recheckLocalnetGuard();
  return {};
}

util::Error CIDRMapInfo::cleanupInterceptTableChain(const std::string& table,
                                                    const std::string& chain) {
  if (table.empty() || chain.empty()) return util::Error("empty string arg");
  if (table != "nat" && table != "filter") return log::Error("unsupported table %s", table);
  for (const auto& b : BuiltIns(table, false)) {
    const Args marked = Jump(table, "-D", b, chain);
    const Args plain = {"-t", table, "-D", b, "-p", "tcp", "-j", chain};
    for (const Args* a : {&marked, &plain}) {
      for (int i = 0; i < kMaxRuleCopies && !Ipt(*a).err; i++) {
      }
    }
  }
  (void)ipt_.DeleteChain(table, chain);
  return {};
}

void CIDRMapInfo::CleanupIntercept(bool reset) {
  if (s_.visibilityOnly) return;
  const Names n = CopyNames();
  (void)cleanupInterceptTableChain("nat", n.chain);
  (void)cleanupInterceptTableChain("filter", n.chain);
  for (const auto& set : {n.serviceSet, n.cidrSet}) {
    if (auto err = ipset_.Destroy(set)) {
      log::Warn("failed to destroy ipset %s: %s", set, err.What());
    } else {
      log::Info("destroyed ipset %s", set);
    }
  }
  if (reset) Init();
}

// ---- loopback routing for forwarded connections ----

namespace {

// route_localnet as the agent found it before it first turned it on, for a clean stop.
struct LocalnetRecord {
  std::mutex mu;
  std::string path;                     // guarded by mu
  std::optional<std::string> previous;  // guarded by mu
};

LocalnetRecord& Localnet() {
  static auto* r = new LocalnetRecord;
  return *r;
}

util::Error WriteSetting(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return util::Error("open " + path + ": " + strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  int e = errno;
  ::close(fd);
  if (!ok) return util::Error("write " + path + ": " + strerror(e));
  return {};
}

util::Error EnableLocalnet(const std::string& path) {
  LocalnetRecord& r = Localnet();
  std::lock_guard lk(r.mu);
  if (!r.previous) {
    std::ifstream in(path);
    std::string v;
    if (in >> v) {
      r.previous = v;
      r.path = path;
    }
  }
  return WriteSetting(path, "1\n");
}

}  // namespace

void RestoreLocalnet() {
  LocalnetRecord& r = Localnet();
  std::lock_guard lk(r.mu);
  if (!r.previous || *r.previous == "1") return;
  if (auto err = WriteSetting(r.path, *r.previous + "\n")) {
    log::Warn("failed to restore %s: %s", r.path, err.What());
  } else {
    log::Info("restored %s to %s", r.path, *r.previous);
  }
  r.previous.reset();
}

// Connections that arrive from the network are sent to the listener on 127.0.0.1 by the nat
// PREROUTING rules, which the kernel routes only with route_localnet on. That setting would also
// let the network reach every service bound to a loopback address, and lifts the kernel's drop of
// packets from outside that claim a 127.0.0.0/8 source. So before it goes on, a guard in INPUT
// sends whatever arrives from outside to or from 127.0.0.0/8 to a chain that drops it, unless
// conntrack knows it: a translated connection (our DNAT to the listener, or the host's own), the
// replies of a connection made from here, or an error about one (path-MTU discovery). The guard is
// checked rather than rebuilt, so a restart neither opens a gap nor adds a second copy; it is
// checked again on every commit and, for the live set, every kLocalnetGuardCheck, since a
// firewall reload removes it while route_localnet stays on.
util::Result<bool> CIDRMapInfo::ensureLocalnetGuard() {
  const std::string g = kLocalnetChain;
  bool repaired = false;
  // Only the tool's status 1 says a chain or rule is not there; a check that failed otherwise (the
  // xtables lock, the deadline) proves nothing, and repairing then would add second copies.
  auto absent = [](const util::Error& err) -> util::Result<bool> {
    if (!err) return {false, {}};
    const std::string what = err.What();
    if (what == "exit status 1" || what.starts_with("exit status 1: ")) return {true, {}};
    return {false, err};
  };
  if (auto missing = absent(ipt_.CheckChain("filter", g)); missing.err) {
    return {false, missing.err};
  } else if (missing.value) {
    repaired = true;
    if (auto err = initCustomChain("filter", g)) return {false, err};
  }
  const Args known = {"-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED,DNAT", "-j", "RETURN"};
  const Args drop = {"-j", "DROP"};
  const Args check = {"-t", "filter", "-C", g};
  auto knownMissing = absent(Ipt(Concat(check, known)).err);
  if (knownMissing.err) return {false, knownMissing.err};
  auto dropMissing = absent(Ipt(Concat(check, drop)).err);
  if (dropMissing.err) return {false, dropMissing.err};
  if (knownMissing.value || dropMissing.value) {
    repaired = true;
    if (auto err = ipt_.FlushChain("filter", g)) return {false, err};
    for (const Args* r : {&known, &drop}) {
      if (auto res = Ipt(Concat({"-t", "filter", "-A", g}, *r)); res.err) return {false, res.err};
    }
  }
  for (const char* dir : {"-d", "-s"}) {
    const Args jump = {"!", "-i", "lo", dir, "127.0.0.0/8", "-j", g};
    auto missing = absent(Ipt(Concat({"-t", "filter", "-C", "INPUT"}, jump)).err);
    if (missing.err) return {false, missing.err};
    if (missing.value) {
      repaired = true;
      if (auto r = Ipt(Concat({"-t", "filter", "-I", "INPUT"}, jump)); r.err) return {false, r.err};
    }
  }
  return {repaired, {}};
}

util::Error CIDRMapInfo::initLocalnetGuard() {
  if (auto r = ensureLocalnetGuard(); r.err) return r.err;
  if (auto err = EnableLocalnet(kRouteLocalnet)) return err;
  guarded_ = true;
  if (enableInitRawMangle_ && !guardWatched_.exchange(true)) watchLocalnetGuard();
  return {};
}

void CIDRMapInfo::recheckLocalnetGuard() {
  if (!guarded_) return;
  auto r = ensureLocalnetGuard();
  if (r.err) {
    log::Error("failed to restore the loopback guard: %s", r.err.What());
  } else if (r.value) {
    log::Warn("the loopback guard was missing and is restored");
  }
}

void CIDRMapInfo::watchLocalnetGuard() {
  delayed_.After("loopback guard check", kLocalnetGuardCheck, [this] {
    recheckLocalnetGuard();
    watchLocalnetGuard();
  });
}

// ---- address transparency ----

bool CIDRMapInfo::GetDidInitRawMangle() {
  std::shared_lock lk(mu_);
  return didInitRawMangle_;
}

void CIDRMapInfo::SetDidInitRawMangle() {
  std::unique_lock lk(mu_);
  didInitRawMangle_ = true;
}

util::Error CIDRMapInfo::InitRawMangleTableChains() {
  if (s_.visibilityOnly || !enableInitRawMangle_ || GetDidInitRawMangle()) return {};
  const Names n = CopyNames();
  util::Error err = initRawTableChain(n);
  if (!err) err = initMangleTableChain(n);
  SetDidInitRawMangle();
  return err;
}

util::Error CIDRMapInfo::initRawTableChain(const Names& n) {
  log::Info("installing iptables rules in the raw table");
  // The return set first: the raw rule below and the mangle rule that fills it name it.
  if (auto err = ipset_.Create(n.returnSet, "hash:ip,port")) {
    log::Error("ipset create %s %s: %s", n.returnSet, "hash:ip,port", err.What());
    return err;
  }
  const std::string& c = n.chain;
  if (auto err = initCustomChain("raw", c)) return err;
  // A chain left by an earlier run is emptied, so its rules are not appended a second time.
  if (auto err = ipt_.FlushChain("raw", c)) return err;
  const std::vector<Args> rules = {
      {"-t", "raw", "-A", c, "-m", "mark", "--mark", kProxyMark, "-m", "comment", "--comment",
       "packets sent by the proxy use conntrack zone 1", "-j", "CT", "--zone", n.zone},
      {"-t", "raw", "-A", c, "-m", "mark", "--mark", kProxyMark, "-j", "RETURN"},
      {"-t", "raw", "-A", c, "-p", "tcp", "-m", "set", "--match-set", n.returnSet, "src,src", "-m",
       "comment", "--comment", "packets received from server use conntrack zone 1", "-j", "CT",
       "--zone", n.zone}};
  for (const auto& r : rules) {
    if (auto res = Ipt(r); res.err) {
      log::Error("failed to add rule to custom chain %s in raw table: %s %s", c, res.err.What(),
                 res.value);
      return res.err;
    }
  }
  if (auto r = replaceJump({"-t", "raw", "-I", "OUTPUT", "-p", "tcp", "-j", c}); r.err) {
    log::Error("failed to add jump rule to OUTPUT chain in raw table: %s %s", r.err.What(),
               r.value);
    return r.err;
  }
  if (auto r = replaceJump({"-t", "raw", "-I", "PREROUTING", "-p", "tcp", "-j", c}); r.err) {
    log::Error("failed to add jump rule to PREROUTING chain in raw table: %s %s", r.err.What(),
               r.value);
    return r.err;
  }
  return {};
}

util::Error CIDRMapInfo::initMangleTableChain(const Names& n) {
  log::Info("installing iptables rules in the mangle table");
  const std::string &c = n.chain, &p = n.postChain;
  for (const auto& chain : {c, p}) {
    if (auto err = initCustomChain("mangle", chain)) return err;
    if (auto err = ipt_.FlushChain("mangle", chain)) return err;
  }
  const std::vector<Args> rules = {
      {"-t", "mangle", "-A", c, "-m", "mark", "--mark", kProxyMark, "-j", "CONNMARK", "--save-mark",
       "--mask", "0x40000000", "-m", "comment", "--comment",
       "First save proxy connection packet mark to connmark"},
      {"-t", "mangle", "-A", c, "-m", "mark", "--mark", kProxyMark, "-j", "MARK", "--set-mark",
       "0x20000000/0x60000000", "-m", "comment", "--comment",
       "Second delete packet mark for proxy connection"},
      {"-t",
       "mangle",
       "-A",
       c,
       "-m",
       "conntrack",
       "--ctdir",
       "REPLY",
       "-m",
       "connmark",
       "--mark",
       kProxyMark,
       "-j",
       "CONNMARK",
       "--restore-mark",
       "--mask",
       "0x40000000",
       "-m",
       "comment",
       "--comment",
       "Finally restore packet mark only for reply traffic of proxy connections"}};
  for (const auto& r : rules) {
    if (auto res = Ipt(r); res.err) {
      log::Error("failed to add rule to %s chain in mangle table: %s %s", c, res.err.What(),
                 res.value);
      return res.err;
    }
  }
  const Args post = {"-t",
                     "mangle",
                     "-A",
                     p,
                     "-p",
                     "tcp",
                     "--tcp-flags",
                     "SYN,ACK",
                     "SYN",
                     "-m",
                     "connmark",
                     "--mark",
                     kProxyMark,
                     "-m",
                     "comment",
                     "--comment",
                     "add entry to identify traffic returning to the proxy",
                     "-j",
                     "SET",
                     "--add-set",
                     n.returnSet,
                     "dst,dst"};
  if (auto res = Ipt(post); res.err) {
    log::Error("failed to add rule to %s chain in mangle table: %s %s", p, res.err.What(),
               res.value);
    return res.err;
  }
  struct J {
    Args rule;
    const char* failure;
    const std::string& chain;
  };
  const J jumps[] = {
      {{"-t", "mangle", "-I", "PREROUTING", "-p", "tcp", "-j", c, "-m", "comment", "--comment",
        "Intercept outgoing traffic from containers and incoming traffic from the network"},
       "failed to add jump to custom chain %s from mangle table PREROUTING chain: %s %s",
       c},
      {{"-t", "mangle", "-I", "OUTPUT", "-p", "tcp", "-j", c, "-m", "comment", "--comment",
        "Intercept outgoing traffic from local processes"},
       "failed to add jump to custom chain %s from mangle table OUTPUT chain: %s %s",
       c},
      {{"-t", "mangle", "-I", "POSTROUTING", "-p", "tcp", "-j", p},
       "failed to add jump to custom chain %s from mangle table POSTROUTING chain: %s %s",
       p}};
  for (const auto& j : jumps) {
    if (auto r = replaceJump(j.rule); r.err) {
      log::Error(j.failure, j.chain, r.err.What(), r.value);
      return r.err;
    }
  }
  return {};
}

// ---- exceptions ----

util::Error CIDRMapInfo::AddException(const std::string& spec) {
  if (s_.visibilityOnly) return {};
  return changeException(spec, true);
}

util::Error CIDRMapInfo::DelException(const std::string& spec) {
  if (s_.visibilityOnly) return {};
  return changeException(spec, false);
}

namespace {

// An exception specification read: its record and the tail of its rules.
struct ExceptionSpec {
  Exception e;
  Args tail;
};

util::Result<ExceptionSpec> ParseException(const std::string& spec) {
  if (spec.empty()) return {{}, util::Error("empty cidr")};
  const auto words = Split(spec);
  ExceptionSpec out;
  if (words.size() == 1) {
    out.tail = {"--dst", words[0]};
    out.e = {words[0], ""};
  } else if (words.size() == 3) {
    if (!IsDport(words[1])) {
      return {{}, log::Error("expected --dport, but got %s instead: %x", words[1], spec)};
    }
    out.tail = {"--dst", words[0], words[1], words[2]};
    out.e = {words[0], words[2]};
  } else {
    return {{}, log::Error("unknown CIDR specification: %s", spec)};
  }
  if (auto err = CheckAddr(out.e.cidr)) return {{}, err};
  if (!out.e.ports.empty()) {
    if (auto err = CheckPorts(out.e.ports)) return {{}, err};
  }
  return {std::move(out), {}};
}

}  // namespace

util::Error CIDRMapInfo::RecordException(const std::string& spec) {
  if (s_.visibilityOnly) return {};
  auto parsed = ParseException(spec);
  if (parsed.err) return parsed.err;
  const std::string chain = ChainName();
  std::lock_guard ops(exceptionOps_);
  std::unique_lock lk(exceptionMutex_);
  exceptionList_.push_back(parsed.value.e);
  log::Info("listed exception CIDR=%s Ports=%s: its rules go in with chain %s", parsed.value.e.cidr,
            parsed.value.e.ports, chain);
  return {};
}

bool CIDRMapInfo::ChainMissing() {
  if (s_.visibilityOnly) return false;
  const std::string chain = ChainName();
  for (const char* table : {"filter", "nat"}) {
    // Only the tool's status 1 says a chain is not there; any other failure proves nothing.
    const util::Error err = ipt_.CheckChain(table, chain);
    const std::string what = err ? err.What() : std::string();
    if (what == "exit status 1" || what.starts_with("exit status 1: ")) return true;
  }
  return false;
}

util::Error CIDRMapInfo::changeException(const std::string& spec, bool add) {
  auto parsed = ParseException(spec);
  if (parsed.err) return parsed.err;
  const Exception& e = parsed.value.e;
  const Args& tail = parsed.value.tail;
  std::lock_guard ops(exceptionOps_);
  const std::string chain = ChainName();
  for (const char* table : {"filter", "nat"}) {
    Args args = {"-t",       table, add ? "-I" : "-D", chain,     "-p", "tcp", "-m",
                 "connmark", "!",   "--mark",          kProxyMark};
    args = Concat(Concat(args, tail), {"-j", "RETURN"});
    log::Info(add ? "adding exception: iptables %s" : "deleting exception: iptables %s",
              Join(args));
    if (auto r = Ipt(args); r.err) {
      log::Error(add ? "failed to add exception: output=%s\nerr=%s\n"
                     : "failed to delete exception: output=%s\nerr=%s\n",
                 r.value, r.err.What());
      return r.err;
    }
  }
  std::unique_lock lk(exceptionMutex_);
  if (add) {
    exceptionList_.push_back(e);
    log::Info("added exception CIDR=%s Ports=%s", e.cidr, e.ports);
  } else {
    auto it = std::find(exceptionList_.begin(), exceptionList_.end(), e);
    if (it != exceptionList_.end()) exceptionList_.erase(it);
    log::Info("Deleted exception %s", spec);
  }
  return {};
}

std::vector<std::string> CIDRMapInfo::TakeExceptions() {
  std::lock_guard ops(exceptionOps_);
  auto list = CurrentExceptions();
  std::unique_lock lk(exceptionMutex_);
  exceptionList_.clear();
  return list;
}

std::vector<std::string> CIDRMapInfo::CurrentExceptions() {
  std::shared_lock lk(exceptionMutex_);
  std::vector<std::string> out;
  for (const auto& e : exceptionList_) {
    out.push_back(e.ports.empty() ? e.cidr : e.cidr + " --dport " + e.ports);
  }
  return out;
}

util::Error CIDRMapInfo::DeleteAllExceptions(const std::vector<std::string>& keep) {
  if (s_.visibilityOnly) return {};
  // The listed exceptions less one entry for each kept text.
  auto removable = [&] {
    auto list = CurrentExceptions();
    for (const auto& k : keep) {
      if (auto it = std::find(list.begin(), list.end(), k); it != list.end()) list.erase(it);
    }
    return list;
  };
  for (auto list = removable(); !list.empty(); list = removable()) {
    for (const auto& spec : list) {
      log::Info("deleting exception %s", spec);
      if (auto err = DelException(spec)) {
        log::Error("failed to remove exception: %s\n", err.What());
        return err;
      }
    }
  }
  return {};
}

// ---- reject rules ----

util::Error CIDRMapInfo::AddReject(const std::string& src, uint16_t sport, const std::string& dst,
                                   uint16_t dport) {
  if (s_.visibilityOnly) return {};
  if (auto err = CheckFlow(src, sport, dst, dport)) return err;
  std::unique_lock ops(rejectOps_);
  auto r = Ipt({"-t", "filter", "-A", ChainName(), "-p", "tcp", "-s", src, "--sport",
                std::to_string(sport), "-d", dst, "--dport", std::to_string(dport), "-j", "REJECT",
                "--reject-with", "tcp-reset"});
  ops.unlock();
  if (r.err) log::Error("failed to add REJECT rule: %s", r.value);
  return r.err;
}

util::Error CIDRMapInfo::DelReject(const std::string& src, uint16_t sport, const std::string& dst,
                                   uint16_t dport) {
  if (s_.visibilityOnly) return {};
  if (auto err = CheckFlow(src, sport, dst, dport)) return err;
  std::unique_lock ops(rejectOps_);
  auto r = Ipt({"-t", "filter", "-D", ChainName(), "-p", "tcp", "-s", src, "--sport",
                std::to_string(sport), "-d", dst, "--dport", std::to_string(dport), "-j", "REJECT",
                "--reject-with", "tcp-reset"});
  ops.unlock();
  if (r.err) log::Error("failed to delete REJECT rule: %s", r.value);
  if (deleteConntrack_.load() && s_.conntrack) {
    delayed_.After("delete conntrack entry", kConntrackDeleteDelay,
                   [ct = s_.conntrack, src, sport, dst, dport] {
                     if (auto err = ct->Delete(src, sport, dst, dport)) {
                       log::Info("failed to delete conntrack entry %s:%d->%s:%d: %s", src, sport,
                                 dst, dport, err.What());
                     } else {
                       log::Info("deleted conntrack entry %s:%d->%s:%d", src, sport, dst, dport);
                     }
                   });
  }
  return r.err;
}

void CIDRMapInfo::SetDeleteConntrack(bool flag) { deleteConntrack_.store(flag); }

// ---- labels of the agent's own container ----

void CIDRMapInfo::EnhanceNodekeepCIDRsExceptions() {
  if (!s_.container) return;
  const std::string id = s_.container->NodekeepContainerID();
  if (id.empty()) return;
  std::map<std::string, std::string> labels;
  if (s_.visibilityOnly) {
    labels[kCIDRsLabel] = "visibility-mode";
  } else {
    auto cidrs = CurrentCIDRs();
    auto exceptions = CurrentExceptions();
    if (!cidrs.empty()) log::Info("CIDRs: %v", cidrs);
    if (!exceptions.empty()) log::Info("exceptions: %v", exceptions);
    labels[kCIDRsLabel] = LabelValue(cidrs);
    labels[kExceptionsLabel] = LabelValue(exceptions);
  }
  auto [changed, err] = s_.container->AddLabels(id, labels);
  if (err) log::Error("failed to add labels to nodekeep container: %s", err.What());
  if (changed) {
    util::StartTask("report nodekeep container", [c = s_.container, id] { c->Report(id); });
  }
}

// ---- live replacement ----

namespace {

// The exception's nat rule; `table` false leaves out "-t nat" (for a restore transaction).
Args ExceptionRule(const char* op, const std::string& chain, const Exception& e,
                   bool table = true) {
  Args a = {op, chain, "-p", "tcp", "-m", "connmark", "!", "--mark", kProxyMark, "--dst", e.cidr};
  if (table) a.insert(a.begin(), {"-t", "nat"});
  if (!e.ports.empty()) a = Concat(a, {"--dport", e.ports});
  return Concat(a, {"-j", "RETURN"});
}

}  // namespace

util::Result<std::vector<Exception>> CIDRMapInfo::CopyExceptionsTo(CIDRMapInfo& next) {
  if (s_.visibilityOnly) return {};
  std::vector<Exception> list;
  {
    std::shared_lock lk(exceptionMutex_);
    list = exceptionList_;
  }
  const std::string chain = next.ChainName();
  for (const auto& e : list) {
    if (auto r = Ipt(ExceptionRule("-I", chain, e)); r.err) return {{}, r.err};
  }
  return {std::move(list), {}};
}

CIDRMapInfo::Leftovers CIDRMapInfo::SwapLeftovers(CIDRMapInfo& next) {
  const Names staging = next.CopyNames();
  return {staging.chain, staging.chain, {staging.serviceSet, staging.cidrSet}};
}

util::Result<std::string> CIDRMapInfo::NatRules() {
  if (s_.visibilityOnly) return {};
  return Ipt({"-t", "nat", "-S", ChainName()});
}

util::Error CIDRMapInfo::RemoveLeftovers(const Leftovers& l) {
  if (s_.visibilityOnly) return {};
  util::Error first;
  auto keep = [&](util::Error err) {
    if (err && !first) first = std::move(err);
  };
  if (!ipt_.CheckChain("nat", l.natChain)) {
    (void)cleanupInterceptTableChain("nat", l.natChain);
    keep(ipt_.CheckChain("nat", l.natChain) ? util::Error()
                                            : util::Error("nat chain " + l.natChain + " stays"));
  }
  if (!ipt_.CheckChain("filter", l.filterChain)) {
    (void)cleanupInterceptTableChain("filter", l.filterChain);
    keep(ipt_.CheckChain("filter", l.filterChain)
             ? util::Error()
             : util::Error("filter chain " + l.filterChain + " stays"));
  }
  for (const auto& set : l.sets) {
    // The kernel may take a moment to let go of a set whose last rule has just gone.
    util::Error err;
    for (int i = 0; i < 20; i++) {
      err = ipset_.Destroy(set);
      if (!err || std::string(err.What()).find("in use") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (err && std::string(err.What()).find("does not exist") == std::string::npos) keep(err);
  }
  return first;
}

util::Error CIDRMapInfo::ActivateNext(CIDRMapInfo& next, const std::vector<Exception>& copied,
                                      const std::string& staged) {
  if (s_.visibilityOnly || &next == this) return {};
  // The tools start before the locks are taken, so their starts do not hold the locks: each set
  // swap on its own, so that a failure tells which swaps were made.
  const std::unique_ptr<util::StartedCommand> swapTools[2] = {ipset_.StartRestore(),
                                                              ipset_.StartRestore()};
  const auto transaction = ipt_.StartRestore();
  std::lock_guard ops(exceptionOps_);
  std::unique_lock lk(mu_);
  std::unique_lock nlk(next.mu_);
  log::Info("both CIDR maps are locked");
  const std::string &OLD = names_.chain, &NEW = next.names_.chain;
  const std::string &LS = names_.serviceSet, &LC = names_.cidrSet;
  const std::string &NS = next.names_.serviceSet, &NC = next.names_.cidrSet;
  auto step = [&](int k) {
    if (!log::Main().Enabled(log::Level::Debug)) return;
    log::Debug("after step %d", k);
    for (const auto& c : {OLD, NEW}) {
      if (auto r = ipt_.ListChain("nat", c); !r.err) log::Debug("%s", r.value);
    }
  };

  // One nat table transaction: the live chain takes the staging chain's rules, its set rules
  // naming the live sets (which hold the new entries once swapped), then the exceptions changed
  // since the copy; the staging chain, still jumped to, is emptied.
  std::string rules = "*nat\n-F " + OLD + "\n";
  const std::string from = "-A " + NEW + " ";
  for (size_t b = 0; b < staged.size();) {
    size_t e = staged.find('\n', b);
    if (e == std::string::npos) e = staged.size();
    std::string_view line(staged.data() + b, e - b);
    b = e + 1;
    if (!line.starts_with(from)) continue;
    std::string rule = "-A " + OLD + " " + std::string(line.substr(from.size())) + " ";
    for (const auto& [staging, live] : {std::pair{&NS, &LS}, std::pair{&NC, &LC}}) {
      const std::string match = " --match-set " + *staging + " ";
      if (size_t at = rule.find(match); at != std::string::npos) {
        rule.replace(at, match.size(), " --match-set " + *live + " ");
      }
    }
    rule.back() = '\n';
    rules += rule;
  }
  {
    std::vector<Exception> now;
    {
      std::shared_lock el(exceptionMutex_);
      now = exceptionList_;
    }
    std::vector<Exception> gone = copied;
    for (const auto& e : now) {
      auto it = std::find(gone.begin(), gone.end(), e);
      if (it != gone.end()) {
        gone.erase(it);
      } else {
        rules += Join(ExceptionRule("-I", OLD, e, false)) + "\n";
      }
    }
    for (const auto& e : gone) rules += Join(ExceptionRule("-D", OLD, e, false)) + "\n";
  }
  rules += "-F " + NEW + "\nCOMMIT\n";

  std::vector<std::pair<std::string, std::string>> swapped;
  auto failed = [&](const char* format, auto&&... a) {
    util::Error err = log::Error(format, a...);
    for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
      if (auto e = ipset_.Swap(it->first, it->second)) {
        log::Error("failed to undo swap %s: %s", it->first, e.What());
      }
    }
    log::Error("the live rule set is kept as it was");
    return err;
  };
  log::Info(
      "step one: swap ipsets (%s/%s) and (%s/%s), so that the standard ipsets get the new "
      "elements",
      LS, NS, LC, NC);
  const std::pair<std::string, std::string> pairs[2] = {{LS, NS}, {LC, NC}};
  for (int i = 0; i < 2; i++) {
    const auto& [a, b] = pairs[i];
    if (auto r = swapTools[i]->Finish("swap " + a + " " + b + "\n"); r.err) {
      return failed("failed to swap ipsets %s and %s: %s", a, b, r.err.What());
    }
    swapped.push_back(pairs[i]);
  }
  step(1);
  log::Info("step two: the rules of nat table's chain %s replace those of chain %s", NEW, OLD);
  if (auto r = transaction->Finish(rules); r.err) {
    return failed("failed to replace the rules of chain %s: %s", OLD, r.err.What());
  }
  step(2);
  cidr_ = next.cidr_;
  log::Info("swapped in the next global CIDR map");
  return {};
}

}  // namespace nk::nodekeep::intercept
