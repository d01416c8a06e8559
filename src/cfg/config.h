#pragma once
// The agent's settings: one record filled once at start-up from the command line and config.yaml.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace nk::cfg {

using util::Duration;
using namespace std::chrono_literals;

// Every setting with its default, in two parts only because one description takes at most 52
// fields; Config is the whole record. The declaration order is the order of the settings dump.
struct ConfigFirstPart {
  std::string ParapetAddress;
  int64_t ListenPort = 9999;
  int64_t ListenPortHealth = 9998;
  bool SecureBootstrap = false;
  std::string OneTimeKey;  // secret: never logged or dumped
  std::map<std::string, std::string> HostTags;
  bool VisibilityOnly = true;
  bool AccessTier = false;
  std::string SiteName;
  std::string SiteAddress;
  std::string SiteDomainNames;
  bool SiteAutoscale = false;
  bool AddressTransparency = true;
  bool DisableLayer7 = false;
  Duration CertLifetime = 86400s;
  std::string PublicIPSource = "default";
  std::vector<std::string> IgnoreTraffic;
  bool ServicesFromFile = false;
  std::string ServicesFileName = "/opt/sorvel/services.json";
  uint64_t CpuLimit = 100;
  std::string ConsoleLogLevel = "INFO";
  std::string FileLogLevel = "INFO";
  Duration ParapetTimeout = 0s;
};

BOOST_DESCRIBE_STRUCT(ConfigFirstPart, (),
                      (ParapetAddress, ListenPort, ListenPortHealth, SecureBootstrap, OneTimeKey,
                       HostTags, VisibilityOnly, AccessTier, SiteName, SiteAddress, SiteDomainNames,
                       SiteAutoscale, AddressTransparency, DisableLayer7, CertLifetime,
                       PublicIPSource, IgnoreTraffic, ServicesFromFile, ServicesFileName, CpuLimit,
                       ConsoleLogLevel, FileLogLevel, ParapetTimeout))

struct Config : ConfigFirstPart {
  bool AccessEventCreditsLimiting = true;
  int64_t AccessEventCreditsMax = 1000;
  Duration AccessEventCreditsInterval = 60s;
  int64_t AccessEventCreditsPerInterval = 1;
  bool AccessEventKeyLimiting = true;
  Duration AccessEventKeyExpiration = 540s;
  bool BadActor = false;
  int64_t InfractionCount = 10;
  Duration SentenceTime = 600s;
  Duration MaxSessionTimeout = 43200s;
  bool KeepAlive = true;
  Duration KeepIdle = 59s;
  Duration KeepInterval = 59s;
  int64_t KeepCount = 3;
  Duration ClientTimeout = 20s;
  bool ForwardMode = false;
  std::vector<std::string> IngressCIDRs;
  std::string CpuProfile;
  bool MemProfile = false;
  bool FileLog = true;
  int64_t LogNum = 10;
  int64_t LogSize = 50;
  int64_t KlogNum = 2;
  int64_t KlogSize = 50;
  bool UseKernel = true;
  bool HostOnlyMode = true;
  bool DisableDocker = false;
  bool SendZeros = false;
  uint64_t EpochSeconds = 20;  // a plain number of seconds
  bool RequestLevelEvents = true;
  bool UseRSA = false;
  bool FullServerCertChain = true;
  bool OIDCStrictHost = false;
  Duration InactivityTimeout = 3600s;
  bool K8sKubelet = false;
  std::string KubeletAddr = "http://localhost:10255";
  bool UseIstio = false;
  std::string IstioAddr;
  std::string IstioAuthListen = "localhost:9990";
};

BOOST_DESCRIBE_STRUCT(Config, (ConfigFirstPart),
                      (AccessEventCreditsLimiting, AccessEventCreditsMax,
                       AccessEventCreditsInterval, AccessEventCreditsPerInterval,
                       AccessEventKeyLimiting, AccessEventKeyExpiration, BadActor, InfractionCount,
                       SentenceTime, MaxSessionTimeout, KeepAlive, KeepIdle, KeepInterval,
                       KeepCount, ClientTimeout, ForwardMode, IngressCIDRs, CpuProfile, MemProfile,
                       FileLog, LogNum, LogSize, KlogNum, KlogSize, UseKernel, HostOnlyMode,
                       DisableDocker, SendZeros, EpochSeconds, RequestLevelEvents, UseRSA,
                       FullServerCertChain, OIDCStrictHost, InactivityTimeout, K8sKubelet,
                       KubeletAddr, UseIstio, IstioAddr, IstioAuthListen))

// The configuration file's key of each field, in declaration order.
inline constexpr std::string_view kConfigKeys[] = {
    "parapet_address",
    "listen_port",
    "listen_port_health",
    "secure_bootstrap",
    "one_time_key",
    "host_tags",
    "visibility_only",
    "access_tier",
    "site_name",
    "site_address",
    "site_domain_names",
    "site_autoscale",
    "address_transparency",
    "disable_layer_7",
    "cert_lifetime",
    "public_ip_source",
    "ignore_traffic",
    "services_from_file",
    "services_file_name",
    "cpu_limit",
    "console_log_level",
    "file_log_level",
    "parapet_timeout",
    "access_event_credits_limiting",
    "access_event_credits_max",
    "access_event_credits_interval",
    "access_event_credits_per_interval",
    "access_event_key_limiting",
    "access_event_key_expiration",
    "bad_actor",
    "infraction_count",
    "sentence_time",
    "maximum_session_timeout",
    "keep_alive",
    "keep_idle",
    "keep_interval",
    "keep_count",
    "client_timeout",
    "forward",
    "forward_ingress",
    "cpu_profile",
    "mem_profile",
    "file_log",
    "log_num",
    "log_size",
    "kafka_log_num",
    "kafka_log_size",
    "kernel",
    "host_only",
    "disable_docker",
    "send_zeros",
    "period",
    "request_level_events",
    "use_rsa",
    "full_server_cert_chain",
    "oidc_strict_host",
    "inactivity_timeout",
    "kubelet",
    "kubelet_addr",
    "istio",
    "istio_address",
    "istio_auth_listen",
};

// The file name of the configuration in installation directory `dir`.
std::string ConfigFileName(std::string_view dir);

// Reads config.yaml at `path` into a record with every default. The error (file missing,
// unreadable, not YAML, not a mapping, a key given twice) is the reader's text; it never quotes
// a value of the file. Values that cannot be converted give their type's zero value.
util::Result<Config> ReadConfig(const std::string& path);

// What `Do` found: the record and the installation directory.
struct Loaded {
  Config config;
  std::string dir;
};

// Parses the command line and reads the configuration. Ends the process on `help` (status 0), a
// bad command line (2), a missing, unreadable or invalid file or an empty parapet_address (1).
Loaded Do(int argc, char** argv, std::string_view version, std::string_view revision);

// Where the controller is. One instance for the process; each operation locks inside itself.
class ParapetInfo {
 public:
  std::string Addr() const;
  void SetAddr(std::string addr);
  // A new list the caller owns.
  std::vector<std::string> ResolvedIP() const;
  void SetResolvedIP(std::vector<std::string> ips);
  // True when `ip` is one of the resolved addresses, compared as text.
  bool InIP(std::string_view ip) const;
  uint64_t Port() const;
  void SetPort(uint64_t port);

 private:
  mutable std::shared_mutex mu_;
  std::string addr_;                     // guarded by mu_
  std::vector<std::string> resolvedIP_;  // guarded by mu_
  uint64_t port_ = 0;                    // guarded by mu_
};

// Resolves a host name to its addresses as texts; the system resolver by default.
using Resolver = std::function<util::Result<std::vector<std::string>>(const std::string& host)>;
util::Result<std::vector<std::string>> SystemResolve(const std::string& host);

// Start-up's checks once logging exists: fills `parapet` from its address (set by the caller),
// checks the log levels, starts the profiling server with `startProfiling` when mem_profile is
// set and, on an access-tier host, turns address transparency off and complains about the first
// empty site setting. The error has already been logged.
util::Error ValidateConfig(Config& config, ParapetInfo& parapet, const Resolver& resolve,
                           const std::function<void()>& startProfiling = {});

// The host's name; the system's by default.
using HostNameLookup = std::function<util::Result<std::string>()>;
util::Result<std::string> SystemHostName();

inline constexpr std::string_view kHostTagPrefix = "com.sorvelops.hosttag.";

// The host tags: `host_tags`, the site settings and "hname", each key under kHostTagPrefix.
util::Result<std::map<std::string, std::string>> PopulateHostTags(const Config& config,
                                                                  const HostNameLookup& hostname);

// The record as indented JSON in declaration order, without the one-time key.
std::string SettingsDump(const Config& config);

}  // namespace nk::cfg
