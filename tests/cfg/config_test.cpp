#include "cfg/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace nk::cfg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Members = boost::describe::describe_members<Config, boost::describe::mod_public |
                                                              boost::describe::mod_inherited>;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/nk-cfg-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

util::Result<Config> Parse(const std::string& yaml) {
  TempDir d;
  return ReadConfig(d.Write("config.yaml", yaml));
}

// Every key set to a value other than its default.
constexpr const char* kAllKeys = R"(
parapet_address: "ctl.example:7443"
listen_port: 7001
listen_port_health: 7002
secure_bootstrap: true
one_time_key: "otk-value"
host_tags: {Env: Prod, rack: "12"}
visibility_only: false
access_tier: true
site_name: sn
site_address: sa
site_domain_names: sd
site_autoscale: true
address_transparency: false
disable_layer_7: true
cert_lifetime: 2h
public_ip_source: none
ignore_traffic: [one, two]
services_from_file: true
services_file_name: /tmp/s.json
cpu_limit: 50
console_log_level: DEBUG
file_log_level: WARN
parapet_timeout: 90s
access_event_credits_limiting: false
access_event_credits_max: 5
access_event_credits_interval: 1m30s
access_event_credits_per_interval: 2
access_event_key_limiting: false
access_event_key_expiration: 2m
bad_actor: true
infraction_count: 3
sentence_time: 5m
maximum_session_timeout: 1h
keep_alive: false
keep_idle: 30s
keep_interval: 31s
keep_count: 4
client_timeout: 7s
forward: true
forward_ingress: "10.0.0.0/8 192.168.0.0/16"
cpu_profile: /tmp/cpu.prof
mem_profile: true
file_log: false
log_num: 3
log_size: 9
kafka_log_num: 4
kafka_log_size: 8
kernel: false
host_only: false
disable_docker: true
send_zeros: true
period: 30
request_level_events: false
use_rsa: true
full_server_cert_chain: false
oidc_strict_host: true
inactivity_timeout: 10m
kubelet: true
kubelet_addr: "http://127.0.0.1:1"
istio: true
istio_address: "127.0.0.1:2"
istio_auth_listen: "127.0.0.1:3"
)";

Config AllKeysExpected() {
  Config c;
  c.ParapetAddress = "ctl.example:7443";
  c.ListenPort = 7001;
  c.ListenPortHealth = 7002;
  c.SecureBootstrap = true;
  c.OneTimeKey = "otk-value";
  c.HostTags = {{"env", "Prod"}, {"rack", "12"}};
  c.VisibilityOnly = false;
  c.AccessTier = true;
  c.SiteName = "sn";
  c.SiteAddress = "sa";
  c.SiteDomainNames = "sd";
  c.SiteAutoscale = true;
  c.AddressTransparency = false;
  c.DisableLayer7 = true;
  c.CertLifetime = 2h;
  c.PublicIPSource = "none";
  c.IgnoreTraffic = {"one", "two"};
  c.ServicesFromFile = true;
  c.ServicesFileName = "/tmp/s.json";
  c.CpuLimit = 50;
  c.ConsoleLogLevel = "DEBUG";
  c.FileLogLevel = "WARN";
  c.ParapetTimeout = 90s;
  c.AccessEventCreditsLimiting = false;
  c.AccessEventCreditsMax = 5;
  c.AccessEventCreditsInterval = 90s;
  c.AccessEventCreditsPerInterval = 2;
  c.AccessEventKeyLimiting = false;
  c.AccessEventKeyExpiration = 2min;
  c.BadActor = true;
  c.InfractionCount = 3;
  c.SentenceTime = 5min;
  c.MaxSessionTimeout = 1h;
  c.KeepAlive = false;
  c.KeepIdle = 30s;
  c.KeepInterval = 31s;
  c.KeepCount = 4;
  c.ClientTimeout = 7s;
  c.ForwardMode = true;
  c.IngressCIDRs = {"10.0.0.0/8", "192.168.0.0/16"};
  c.CpuProfile = "/tmp/cpu.prof";
  c.MemProfile = true;
  c.FileLog = false;
  c.LogNum = 3;
  c.LogSize = 9;
  c.KlogNum = 4;
  c.KlogSize = 8;
  c.UseKernel = false;
  c.HostOnlyMode = false;
  c.DisableDocker = true;
  c.SendZeros = true;
  c.EpochSeconds = 30;
  c.RequestLevelEvents = false;
  c.UseRSA = true;
  c.FullServerCertChain = false;
  c.OIDCStrictHost = true;
  c.InactivityTimeout = 10min;
  c.K8sKubelet = true;
  c.KubeletAddr = "http://127.0.0.1:1";
  c.UseIstio = true;
  c.IstioAddr = "127.0.0.1:2";
  c.IstioAuthListen = "127.0.0.1:3";
  return c;
}

TEST(ReadConfig, EveryKeyRoundTripsAndDiffersFromItsDefault) {
  auto r = Parse(kAllKeys);
  ASSERT_FALSE(r.err) << r.err.What();
  const Config want = AllKeysExpected(), def;
  boost::mp11::mp_for_each<Members>([&](auto m) {
    EXPECT_TRUE(r.value.*m.pointer == want.*m.pointer) << m.name;
    EXPECT_FALSE(r.value.*m.pointer == def.*m.pointer) << m.name << " keeps its default";
  });
}

TEST(ReadConfig, DefaultsWhenKeysAreAbsent) {
  auto r = Parse("parapet_address: 127.0.0.1:1\n");
  ASSERT_FALSE(r.err) << r.err.What();
  Config want;
  want.ParapetAddress = "127.0.0.1:1";
  boost::mp11::mp_for_each<Members>(
      [&](auto m) { EXPECT_TRUE(r.value.*m.pointer == want.*m.pointer) << m.name; });
  EXPECT_EQ(r.value.ListenPortHealth, 9998);
  EXPECT_EQ(r.value.CertLifetime, 86400s);
  EXPECT_EQ(r.value.KubeletAddr, "http://localhost:10255");
}

TEST(ReadConfig, ValueConversions) {
  constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* yaml;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      // Durations: a unit, a bare number (nanoseconds), a text without unit, junk.
      {"keep_idle: 30", [](auto& c) { EXPECT_EQ(c.KeepIdle, 30ns); }},
      {"keep_idle: 30s", [](auto& c) { EXPECT_EQ(c.KeepIdle, 30s); }},
      {"keep_idle: '45'", [](auto& c) { EXPECT_EQ(c.KeepIdle, 45ns); }},
      {"keep_idle: 1h30m", [](auto& c) { EXPECT_EQ(c.KeepIdle, 90min); }},
      {"keep_idle: 1.5s", [](auto& c) { EXPECT_EQ(c.KeepIdle, 1500ms); }},
      {"keep_idle: soon", [](auto& c) { EXPECT_EQ(c.KeepIdle, 0s); }},
      {"keep_idle: [1s]", [](auto& c) { EXPECT_EQ(c.KeepIdle, 0s); }},
      // Integers: hexadecimal, octal texts, floats truncated, junk and overflow give 0.
      {"listen_port: 0x10", [](auto& c) { EXPECT_EQ(c.ListenPort, 16); }},
      {"listen_port: '010'", [](auto& c) { EXPECT_EQ(c.ListenPort, 8); }},
      {"listen_port: -7", [](auto& c) { EXPECT_EQ(c.ListenPort, -7); }},
      {"listen_port: 1.9", [](auto& c) { EXPECT_EQ(c.ListenPort, 1); }},
      {"listen_port: '1.9'", [](auto& c) { EXPECT_EQ(c.ListenPort, 0); }},
      {"listen_port: 99999999999999999999", [](auto& c) { EXPECT_EQ(c.ListenPort, 0); }},
      {"listen_port: 1e300", [](auto& c) { EXPECT_EQ(c.ListenPort, 0); }},
      {"listen_port: 9223372036854775807",
       [](auto& c) { EXPECT_EQ(c.ListenPort, std::numeric_limits<int64_t>::max()); }},
      {"listen_port: many", [](auto& c) { EXPECT_EQ(c.ListenPort, 0); }},
      {"listen_port: {a: 1}", [](auto& c) { EXPECT_EQ(c.ListenPort, 0); }},
      {"listen_port:", [](auto& c) { EXPECT_EQ(c.ListenPort, 9999); }},  // null: the default
      // Unsigned settings read as signed numbers: a negative limit wraps.
      {"cpu_limit: -1", [&](auto& c) { EXPECT_EQ(c.CpuLimit, kMaxU); }},
      {"period: 45", [](auto& c) { EXPECT_EQ(c.EpochSeconds, 45u); }},
      // Booleans: YAML booleans and the texts that spell one; anything else is false.
      {"kernel: F", [](auto& c) { EXPECT_FALSE(c.UseKernel); }},
      {"access_tier: TRUE", [](auto& c) { EXPECT_TRUE(c.AccessTier); }},
      {"access_tier: yes", [](auto& c) { EXPECT_TRUE(c.AccessTier); }},
      {"access_tier: 'yes'", [](auto& c) { EXPECT_FALSE(c.AccessTier); }},
      {"access_tier: '1'", [](auto& c) { EXPECT_TRUE(c.AccessTier); }},
      {"kernel: 2", [](auto& c) { EXPECT_FALSE(c.UseKernel); }},
      {"kernel: maybe", [](auto& c) { EXPECT_FALSE(c.UseKernel); }},
      // Lists: a sequence, or one text split at white space.
      {"ignore_traffic: 'a  b\tc'",
       [](auto& c) {
         EXPECT_EQ(c.IgnoreTraffic, (std::vector<std::string>{"a", "b", "c"}));
       }},
      {"ignore_traffic: [x, 'y z']",
       [](auto& c) {
         EXPECT_EQ(c.IgnoreTraffic, (std::vector<std::string>{"x", "y z"}));
       }},
      {"ignore_traffic: [[x]]", [](auto& c) { EXPECT_TRUE(c.IgnoreTraffic.empty()); }},
      {"ignore_traffic: {a: b}", [](auto& c) { EXPECT_TRUE(c.IgnoreTraffic.empty()); }},
      // Texts: a non-scalar is the empty text.
      {"site_name: [a]", [](auto& c) { EXPECT_EQ(c.SiteName, ""); }},
      // Host tags: names lower-cased, values kept; not a mapping gives none.
      {"host_tags: {Env: Prod, N: 5, E: }",
       [](auto& c) {
         EXPECT_EQ(c.HostTags,
                   (std::map<std::string, std::string>{{"env", "Prod"}, {"n", "5"}, {"e", ""}}));
       }},
      {"host_tags: [a]", [](auto& c) { EXPECT_TRUE(c.HostTags.empty()); }},
      // Keys in any case; unknown keys are ignored.
      {"Parapet_Address: x:1\nLISTEN_PORT: 5\nno_such_key: 1",
       [](auto& c) {
         EXPECT_EQ(c.ParapetAddress, "x:1");
         EXPECT_EQ(c.ListenPort, 5);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    auto r = Parse(tc.yaml);
    ASSERT_FALSE(r.err) << r.err.What();
    tc.check(r.value);
  }
}

TEST(ReadConfig, BrokenFilesGiveAnErrorThatQuotesNoValue) {
  static const char kJunk[] =
      "\x7f"
      "ELF\x02\x01\x01\0\0\0{[:\xff\xfe hunter2\x01";
  const std::pair<const char*, std::string> cases[] = {
      {"duplicate key", "one_time_key: hunter2\none_time_key: hunter2\n"},
      {"duplicate key in another case", "one_time_key: hunter2\nOne_Time_Key: hunter2\n"},
      {"duplicate host tag", "host_tags: {env: hunter2, ENV: hunter2}\n"},
      {"not YAML", "one_time_key: [hunter2\n"},
      {"a scalar", "hunter2\n"},
      {"a sequence", "- hunter2\n"},
      {"binary junk", std::string(kJunk, sizeof kJunk - 1)},
      {"deep nesting", std::string(20000, '[')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto r = Parse(text);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.What().find("hunter2"), std::string::npos) << r.err.What();
  }
}

TEST(ReadConfig, EmptyFileReadsAsAllDefaults) {
  auto r = Parse("");
  ASSERT_FALSE(r.err) << r.err.What();
  EXPECT_EQ(r.value.ParapetAddress, "");
  EXPECT_EQ(r.value.ListenPort, 9999);
}

TEST(ReadConfig, OnlyARegularFileIsRead) {
  TempDir d;
  fs::create_directory(d.path() + "/config.yaml");
  std::ofstream(d.path() + "/real.yaml") << "parapet_address: 127.0.0.1:1\n";
  fs::create_symlink(d.path() + "/real.yaml", d.path() + "/link.yaml");
  ASSERT_EQ(::mkfifo((d.path() + "/fifo.yaml").c_str(), 0600), 0);  // must not hang the read
  const struct {
    std::string name, reason;
  } cases[] = {
      {"config.yaml", "is a directory"},
      {"absent.yaml", "No such file or directory"},
      {"link.yaml", "is a symbolic link, which is not followed"},
      {"fifo.yaml", "not a regular file"},
  };
  for (const auto& tc : cases) {
    std::string p = d.path() + "/" + tc.name;
    auto r = ReadConfig(p);
    EXPECT_EQ(r.err.What(), "open " + p + ": " + tc.reason);
  }
  EXPECT_FALSE(ReadConfig(d.path() + "/real.yaml").err);
}

TEST(ConfigFileName, WithAndWithoutFinalSlash) {
  EXPECT_EQ(ConfigFileName("/etc/x/"), "/etc/x/config.yaml");
  EXPECT_EQ(ConfigFileName("/etc/x"), "/etc/x/config.yaml");
}

TEST(SettingsDump, AllFieldsInOrderWithoutTheOneTimeKey) {
  auto r = Parse(kAllKeys);
  ASSERT_FALSE(r.err);
  std::string dump = SettingsDump(r.value);
  EXPECT_EQ(dump.find("otk-value"), std::string::npos);
  EXPECT_EQ(dump.find("OneTimeKey"), std::string::npos);
  auto j = nlohmann::ordered_json::parse(dump);
  std::vector<std::string> keys, want;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  boost::mp11::mp_for_each<Members>([&](auto m) {
    if (std::string(m.name) != "OneTimeKey") want.push_back(m.name);
  });
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["CertLifetime"], int64_t{7200} * 1000 * 1000 * 1000);
  EXPECT_EQ(j["IgnoreTraffic"], nlohmann::ordered_json::parse(R"(["one","two"])"));
  EXPECT_EQ(j["HostTags"]["env"], "Prod");
  EXPECT_NE(dump.find("\n  \"ParapetAddress\": \"ctl.example:7443\",\n"), std::string::npos);
  // Invalid UTF-8 in a text must not stop the dump.
  Config bad;
  bad.SiteName = "\xff\xfe";
  EXPECT_NO_THROW(SettingsDump(bad));
}

TEST(ParapetInfo, ResolvedIPIsACopyAndInIPComparesText) {
  ParapetInfo p;
  p.SetResolvedIP({"10.0.0.1", "10.0.0.2"});
  auto copy = p.ResolvedIP();
  p.SetResolvedIP({""});  // a closed connection
  EXPECT_EQ(copy, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_FALSE(p.InIP("10.0.0.1"));
  p.SetResolvedIP({"10.0.0.1"});
  EXPECT_TRUE(p.InIP("10.0.0.1"));
  EXPECT_FALSE(p.InIP("010.0.0.1"));
}

TEST(ValidateConfig, ControllerAddressAndLogLevels) {
  struct Case {
    const char* addr;
    const char* console;
    const char* file;
    bool ok;
    std::vector<std::string> ips;
    uint64_t port;
  };
  const Case cases[] = {
      {"10.1.2.3:8443", "INFO", "INFO", true, {"10.1.2.3"}, 8443},
      {"ctl.test:443", "ERR", "DEBUG", true, {"127.0.0.7", "::1"}, 443},
      {"10.1.2.3:99999", "WARN", "INFO", true, {"10.1.2.3"}, 99999},
      {"unknown.test:443", "INFO", "INFO", false, {}, 0},
      {"10.1.2.3", "INFO", "INFO", false, {}, 0},
      {"a:b:c", "INFO", "INFO", false, {}, 0},
      {":443", "INFO", "INFO", false, {}, 0},
      {"10.1.2.3:", "INFO", "INFO", false, {}, 0},
      {"[::1]:443", "INFO", "INFO", false, {}, 0},
      {"10.1.2.3:-1", "INFO", "INFO", false, {"10.1.2.3"}, 0},
      {"10.1.2.3:0x10", "INFO", "INFO", false, {"10.1.2.3"}, 0},
      {"10.1.2.3:99999999999999999999", "INFO", "INFO", false, {"10.1.2.3"}, 0},
      {"10.1.2.3:1", "info", "INFO", false, {"10.1.2.3"}, 1},
      {"10.1.2.3:1", "INFO", "ERROR", false, {"10.1.2.3"}, 1},
  };
  std::vector<std::string> asked;
  Resolver fake = [&](const std::string& host) -> util::Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "ctl.test") return {{"127.0.0.7", "::1"}, {}};
    return {{}, util::Error("lookup " + host + ": no such host")};
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    asked.clear();
    Config c;
    c.ConsoleLogLevel = tc.console;
    c.FileLogLevel = tc.file;
    ParapetInfo p;
    p.SetAddr(tc.addr);
    util::Error err = ValidateConfig(c, p, fake);
    EXPECT_EQ(!err, tc.ok) << err.What();
    EXPECT_EQ(p.ResolvedIP(), tc.ips);
    EXPECT_EQ(p.Port(), tc.port);
    if (std::string(tc.addr).rfind("10.", 0) == 0) {
      EXPECT_TRUE(asked.empty());
    }
  }
}

// The statistics reporter's ticker needs a positive period that its nanoseconds can hold.
TEST(ValidateConfig, StatisticsPeriodOfZeroIsRefused) {
  const struct {
    uint64_t period;
    bool refused;
  } cases[] = {{0, true}, {1, false}, {20, false}, {1ULL << 31, false},
               {10'000'000'000, true}, {std::numeric_limits<uint64_t>::max(), true}};
  for (const auto& [period, refused] : cases) {
    Config c;
    c.EpochSeconds = period;
    ParapetInfo p;
    p.SetAddr("10.1.2.3:443");
    util::Error err = ValidateConfig(c, p, SystemResolve);
    EXPECT_EQ(bool(err), refused) << period;
    if (err) {
      EXPECT_NE(err.What().find("period"), std::string::npos) << err.What();
    }
  }
}

TEST(ValidateConfig, MemProfileStartsTheProfilingServerOnceTheChecksPassed) {
  const struct {
    bool memProfile;
    const char* fileLevel;
    int starts;
  } cases[] = {{true, "INFO", 1}, {false, "INFO", 0}, {true, "bad", 0}};
  for (const auto& tc : cases) {
    Config c;
    c.MemProfile = tc.memProfile;
    c.FileLogLevel = tc.fileLevel;
    ParapetInfo p;
    p.SetAddr("127.0.0.1:1");
    int starts = 0;
    (void)ValidateConfig(c, p, SystemResolve, [&] { starts++; });
    EXPECT_EQ(starts, tc.starts) << tc.memProfile << " " << tc.fileLevel;
  }
}

TEST(ValidateConfig, AccessTierTurnsAddressTransparencyOffAndOnlyComplains) {
  Config c;
  c.AccessTier = true;
  ParapetInfo p;
  p.SetAddr("127.0.0.1:1");
  EXPECT_FALSE(ValidateConfig(c, p, SystemResolve));
  EXPECT_FALSE(c.AddressTransparency);
}

TEST(PopulateHostTags, SiteSettingsAndConflicts) {
  const std::string P(kHostTagPrefix);
  struct Case {
    const char* name;
    std::map<std::string, std::string> tags;
    std::string site;
    bool autoscale;
    std::string err;  // empty: success
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"plain",
       {{"env", "Prod"}},
       "",
       false,
       "",
       {{P + "env", "Prod"}, {P + "site_autoscale", "false"}, {P + "hname", "node1"}}},
      {"site from the setting",
       {},
       "x",
       false,
       "",
       {{P + "site_name", "x"}, {P + "site_autoscale", "false"}, {P + "hname", "node1"}}},
      {"same site in both",
       {{"site_name", "x"}},
       "x",
       false,
       "",
       {{P + "site_name", "x"}, {P + "site_autoscale", "false"}, {P + "hname", "node1"}}},
      {"site conflict",
       {{"site_name", "y"}},
       "x",
       false,
       "host tag site_name conflicts with config parameter site_name",
       {}},
      {"empty setting keeps the tag",
       {{"site_name", "y"}},
       "",
       false,
       "",
       {{P + "site_name", "y"}, {P + "site_autoscale", "false"}, {P + "hname", "node1"}}},
      {"autoscale false overwrites",
       {{"site_autoscale", "true"}},
       "",
       false,
       "",
       {{P + "site_autoscale", "false"}, {P + "hname", "node1"}}},
      {"autoscale conflict",
       {{"site_autoscale", "no"}},
       "",
       true,
       "host tag site_autoscale conflicts with config parameter site_autoscale",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    c.HostTags = tc.tags;
    c.SiteName = tc.site;
    c.SiteAutoscale = tc.autoscale;
    auto r = PopulateHostTags(c, [] { return util::Result<std::string>{"node1", {}}; });
    EXPECT_EQ(r.err.What(), tc.err);
    if (tc.err.empty()) {
      EXPECT_EQ(r.value, tc.want);
    }
  }
  auto failed = PopulateHostTags(Config{}, [] {
    return util::Result<std::string>{"", util::Error("boom")};
  });
  EXPECT_EQ(failed.err.What(), "boom");
}

}  // namespace
}  // namespace nk::cfg
