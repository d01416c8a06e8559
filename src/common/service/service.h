#pragma once
// A registered service's specification and its OpenID Connect client, as the controller and the
// services file write them (JSON, keys read without regard to case, unknown keys ignored), and the
// operations several parts of the agent share: the conversion of the older address form,
// validation, the fully qualified name and the container labels of the HTTP health check and
// redirect. A specification filed in the registered-service table is never modified; callers
// compare specifications by identity to tell versions apart.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "util/error.h"

namespace nk::common::service {

// Maps a field name to its JSON key through a table of (field, key) pairs.
struct FieldKey {
  std::string_view field, key;
};
template <size_t N>
constexpr std::string_view KeyOf(const FieldKey (&t)[N], std::string_view f) {
  for (const auto& e : t) {
    if (e.field == f) return e.key;
  }
  return {};
}

// A label selector (label key -> pattern); absent and empty ones select nothing.
using LabelSelector = Map<std::string, std::string>;

struct Tags {
  std::string Template, UserFacing, Protocol, Domain, Port, Icon, ServiceAppType, EnforcementMode;
  friend bool operator==(const Tags&, const Tags&) = default;
};
NK_RECORD(Tags, Template, UserFacing, Protocol, Domain, Port, Icon, ServiceAppType,
          EnforcementMode)
constexpr std::string_view JsonTag(const Tags*, std::string_view f) {
  constexpr FieldKey t[] = {{"Template", "template"},
                            {"UserFacing", "user_facing"},
                            {"Protocol", "protocol"},
                            {"Domain", "domain"},
                            {"Port", "port"},
                            {"Icon", "icon"},
                            {"ServiceAppType", "service_app_type"},
                            {"EnforcementMode", "enforcement_mode"}};
  return KeyOf(t, f);
}

struct Metadata {
  std::string Name;
  std::string Description;
  std::string ClusterName;
  service::Tags Tags;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};
NK_RECORD(Metadata, Name, Description, ClusterName, Tags)
constexpr std::string_view JsonTag(const Metadata*, std::string_view f) {
  constexpr FieldKey t[] = {{"Name", "name"},
                            {"Description", "description"},
                            {"ClusterName", "cluster"},
                            {"Tags", "tags"}};
  return KeyOf(t, f);
}

// One address a service is reached at: a network in CIDR notation, a single address, or empty for
// every host address; Port is decimal text.
struct FrontendAddress {
  std::string CIDR;
  std::string Port;
  friend bool operator==(const FrontendAddress&, const FrontendAddress&) = default;
};
NK_RECORD(FrontendAddress, CIDR, Port)
constexpr std::string_view JsonTag(const FrontendAddress*, std::string_view f) {
  return f == "CIDR" ? "cidr" : "port";
}

struct Attributes {
  std::vector<std::string> TLSSNI;
  std::vector<FrontendAddress> FrontendAddresses;
  std::vector<LabelSelector> HostTagSelector;
  std::vector<std::string> Addresses;  // the older form: "cidr:port [name:port]"
  friend bool operator==(const Attributes&, const Attributes&) = default;
};
NK_RECORD(Attributes, TLSSNI, FrontendAddresses, HostTagSelector, Addresses)
constexpr std::string_view JsonTag(const Attributes*, std::string_view f) {
  constexpr FieldKey t[] = {{"TLSSNI", "tls_sni"},
                            {"FrontendAddresses", "frontend_addresses"},
                            {"HostTagSelector", "host_tag_selector"},
                            {"Addresses", "addresses"}};
  return KeyOf(t, f);
}

// The real server. Name may hold "{{ .Name }}" or "{{ .Domain }}", which only the proxy fills in.
struct BackendTarget {
  std::string Name;
  std::string Port;
  bool TLS = false;
  bool TLSInsecure = false;
  bool ClientCertificate = false;
  friend bool operator==(const BackendTarget&, const BackendTarget&) = default;
};
NK_RECORD(BackendTarget, Name, Port, TLS, TLSInsecure, ClientCertificate)
constexpr std::string_view JsonTag(const BackendTarget*, std::string_view f) {
  constexpr FieldKey t[] = {{"Name", "name"},
                            {"Port", "port"},
                            {"TLS", "tls"},
                            {"TLSInsecure", "tls_insecure"},
                            {"ClientCertificate", "client_certificate"}};
  return KeyOf(t, f);
}

struct Backend {
  BackendTarget Target;
  Map<std::string, std::string> DNSOverrides;  // host name -> address or host name
  std::vector<std::string> Whitelist;          // exact, "*", or "*" + suffix
  friend bool operator==(const Backend&, const Backend&) = default;
};
NK_RECORD(Backend, Target, DNSOverrides, Whitelist)
constexpr std::string_view JsonTag(const Backend*, std::string_view f) {
  return f == "Target" ? "target" : f == "DNSOverrides" ? "dns_overrides" : "whitelist";
}

struct CustomTLSCert {
  bool Enabled = false;
  std::string CertFile;
  std::string KeyFile;
  friend bool operator==(const CustomTLSCert&, const CustomTLSCert&) = default;
};
NK_RECORD(CustomTLSCert, Enabled, CertFile, KeyFile)
constexpr std::string_view JsonTag(const CustomTLSCert*, std::string_view f) {
  return f == "Enabled" ? "enabled" : f == "CertFile" ? "cert_file" : "key_file";
}

struct CertSettings {
  std::vector<std::string> DNSNames;
  service::CustomTLSCert CustomTLSCert;
  friend bool operator==(const CertSettings&, const CertSettings&) = default;
};
NK_RECORD(CertSettings, DNSNames, CustomTLSCert)
constexpr std::string_view JsonTag(const CertSettings*, std::string_view f) {
  return f == "DNSNames" ? "dns_names" : "custom_tls_cert";
}

struct OIDCSettings {
  bool Enabled = false;
  std::string ServiceDomainName;
  std::string PostAuthRedirectPath;
  std::string APIPath;
  friend bool operator==(const OIDCSettings&, const OIDCSettings&) = default;
};
NK_RECORD(OIDCSettings, Enabled, ServiceDomainName, PostAuthRedirectPath, APIPath)
constexpr std::string_view JsonTag(const OIDCSettings*, std::string_view f) {
  constexpr FieldKey t[] = {{"Enabled", "enabled"},
                            {"ServiceDomainName", "service_domain_name"},
                            {"PostAuthRedirectPath", "post_auth_redirect_path"},
                            {"APIPath", "api_path"}};
  return KeyOf(t, f);
}

struct HTTPHealthCheck {
  bool Enabled = false;
  std::vector<std::string> Addresses;
  std::string Method;
  std::string Path;
  std::string UserAgent;
  std::vector<std::string> FromAddress;
  bool HTTPS = false;
  friend bool operator==(const HTTPHealthCheck&, const HTTPHealthCheck&) = default;
};
NK_RECORD(HTTPHealthCheck, Enabled, Addresses, Method, Path, UserAgent, FromAddress, HTTPS)
constexpr std::string_view JsonTag(const HTTPHealthCheck*, std::string_view f) {
  constexpr FieldKey t[] = {{"Enabled", "enabled"},     {"Addresses", "addresses"},
                            {"Method", "method"},       {"Path", "path"},
                            {"UserAgent", "user_agent"}, {"FromAddress", "from_address"},
                            {"HTTPS", "https"}};
  return KeyOf(t, f);
}

struct HTTPRedirect {
  bool Enabled = false;
  std::vector<std::string> Addresses;
  std::vector<std::string> FromAddress;
  std::string URL;
  int64_t StatusCode = 0;
  friend bool operator==(const HTTPRedirect&, const HTTPRedirect&) = default;
};
NK_RECORD(HTTPRedirect, Enabled, Addresses, FromAddress, URL, StatusCode)
constexpr std::string_view JsonTag(const HTTPRedirect*, std::string_view f) {
  constexpr FieldKey t[] = {{"Enabled", "enabled"},
                            {"Addresses", "addresses"},
                            {"FromAddress", "from_address"},
                            {"URL", "url"},
                            {"StatusCode", "status_code"}};
  return KeyOf(t, f);
}

struct HTTPSettings {
  bool Enabled = false;
  service::OIDCSettings OIDCSettings;
  service::HTTPHealthCheck HTTPHealthCheck;
  service::HTTPRedirect HTTPRedirect;
  friend bool operator==(const HTTPSettings&, const HTTPSettings&) = default;
};
NK_RECORD(HTTPSettings, Enabled, OIDCSettings, HTTPHealthCheck, HTTPRedirect)
constexpr std::string_view JsonTag(const HTTPSettings*, std::string_view f) {
  constexpr FieldKey t[] = {{"Enabled", "enabled"},
                            {"OIDCSettings", "oidc_settings"},
                            {"HTTPHealthCheck", "http_health_check"},
                            {"HTTPRedirect", "http_redirect"}};
  return KeyOf(t, f);
}

// A client address: Ports is one port or a range "LO:HI".
struct CIDRAddress {
  std::string CIDR;
  std::string Ports;
  friend bool operator==(const CIDRAddress&, const CIDRAddress&) = default;
};
NK_RECORD(CIDRAddress, CIDR, Ports)
constexpr std::string_view JsonTag(const CIDRAddress*, std::string_view f) {
  return f == "CIDR" ? "cidr" : "ports";
}

// Clients whose traffic to the service is intercepted, on the hosts and clusters named.
struct ClientCIDRs {
  std::vector<CIDRAddress> Addresses;
  std::vector<LabelSelector> HostTagSelector;
  std::vector<std::string> Clusters;
  friend bool operator==(const ClientCIDRs&, const ClientCIDRs&) = default;
};
NK_RECORD(ClientCIDRs, Addresses, HostTagSelector, Clusters)
constexpr std::string_view JsonTag(const ClientCIDRs*, std::string_view f) {
  return f == "Addresses" ? "addresses" : f == "HostTagSelector" ? "host_tag_selector" : "clusters";
}

struct Spec {
  service::Attributes Attributes;
  service::Backend Backend;
  service::CertSettings CertSettings;
  service::HTTPSettings HTTPSettings;
  std::vector<service::ClientCIDRs> ClientCIDRs;
  friend bool operator==(const Spec&, const Spec&) = default;
};
NK_RECORD(Spec, Attributes, Backend, CertSettings, HTTPSettings, ClientCIDRs)
constexpr std::string_view JsonTag(const Spec*, std::string_view f) {
  constexpr FieldKey t[] = {{"Attributes", "attributes"},
                            {"Backend", "backend"},
                            {"CertSettings", "cert_settings"},
                            {"HTTPSettings", "http_settings"},
                            {"ClientCIDRs", "client_cidrs"}};
  return KeyOf(t, f);
}

// A service specification.
struct Info {
  std::string Kind;
  std::string APIVersion;
  std::string Type;
  service::Metadata Metadata;
  service::Spec Spec;
  friend bool operator==(const Info&, const Info&) = default;
};
NK_RECORD(Info, Kind, APIVersion, Type, Metadata, Spec)
constexpr std::string_view JsonTag(const Info*, std::string_view f) {
  constexpr FieldKey t[] = {{"Kind", "kind"},
                            {"APIVersion", "apiVersion"},
                            {"Type", "type"},
                            {"Metadata", "metadata"},
                            {"Spec", "spec"}};
  return KeyOf(t, f);
}
using InfoPtr = std::shared_ptr<const Info>;

// An OpenID Connect client. ClientSecret is a secret: never logged nor reported.
struct OIDCClientInfo {
  std::string TrustAuth;
  std::string TrustCB;
  std::string ClientID;
  std::string ClientSecret;
  friend bool operator==(const OIDCClientInfo&, const OIDCClientInfo&) = default;
};
NK_RECORD(OIDCClientInfo, TrustAuth, TrustCB, ClientID, ClientSecret)
constexpr std::string_view JsonTag(const OIDCClientInfo*, std::string_view f) {
  constexpr FieldKey t[] = {{"TrustAuth", "trust_auth"},
                            {"TrustCB", "trust_cb"},
                            {"ClientID", "client_id"},
                            {"ClientSecret", "client_secret"}};
  return KeyOf(t, f);
}
using OIDCClientPtr = std::shared_ptr<const OIDCClientInfo>;

// The client record as it may be logged: the secret withheld.
OIDCClientInfo Withheld(const OIDCClientInfo& c);

// The older flat specification, still read from the services file.
struct SpecOLD {
  std::vector<std::string> Addresses;
  std::vector<std::string> DNSNames;
  service::OIDCSettings OIDCSettings;
  service::HTTPHealthCheck HTTPHealthCheck;
  service::HTTPRedirect HTTPRedirect;
  service::CustomTLSCert CustomTLSCert;
  friend bool operator==(const SpecOLD&, const SpecOLD&) = default;
};
NK_RECORD(SpecOLD, Addresses, DNSNames, OIDCSettings, HTTPHealthCheck, HTTPRedirect,
          CustomTLSCert)
constexpr std::string_view JsonTag(const SpecOLD*, std::string_view f) {
  constexpr FieldKey t[] = {{"Addresses", "addresses"},
                            {"DNSNames", "dns_names"},
                            {"OIDCSettings", "oidc_settings"},
                            {"HTTPHealthCheck", "http_health_check"},
                            {"HTTPRedirect", "http_redirect"},
                            {"CustomTLSCert", "custom_tls_cert"}};
  return KeyOf(t, f);
}

struct InfoOLD {
  std::string Kind;
  std::string APIVersion;
  std::string Type;
  service::Metadata Metadata;
  SpecOLD Spec;
  friend bool operator==(const InfoOLD&, const InfoOLD&) = default;
};
NK_RECORD(InfoOLD, Kind, APIVersion, Type, Metadata, Spec)
constexpr std::string_view JsonTag(const InfoOLD*, std::string_view f) {
  return JsonTag(static_cast<const Info*>(nullptr), f);
}

// A registered service as the agent holds it and as the services file lists it.
struct ExpandedServiceInfo {
  std::shared_ptr<const Info> SvcInfo;
  std::shared_ptr<const OIDCClientInfo> OIDCClient;
  friend bool operator==(const ExpandedServiceInfo&, const ExpandedServiceInfo&) = default;
};
NK_RECORD(ExpandedServiceInfo, SvcInfo, OIDCClient)
constexpr std::string_view JsonTag(const ExpandedServiceInfo*, std::string_view f) {
  return f == "SvcInfo" ? "service,omitempty" : "oidc_client,omitempty";
}
using ExpandedPtr = std::shared_ptr<const ExpandedServiceInfo>;

// Decoders: text that is not a JSON object of the right types is an error; JSON null gives the
// empty record.
util::Error DecodeInfo(std::string_view text, Info& out);
util::Error DecodeOIDCClient(std::string_view text, OIDCClientInfo& out);

// "[namespace:]name.<cluster>.qvn"; see the .cpp for the rules.
std::string GetServiceFQDN(const std::string& name, const std::string& ns,
                           const std::string& cluster);

// Rewrites the older "addresses" into frontend addresses and a backend target. Only a spec with
// addresses and no frontend addresses is converted; any other gives "no conversion needed".
util::Result<service::Spec> ConvertServiceSpec(const service::Spec& spec);

// The first problem of the service definition, or none.
util::Error ValidateServiceSpec(const service::Spec& spec);

// Container labels of the HTTP extensions.
inline constexpr const char* kRedirectURLLabel = "com.sorvelops.httpredirect.url";
inline constexpr const char* kRedirectStatusCodeLabel = "com.sorvelops.httpredirect.statuscode";
inline constexpr const char* kRedirectFromAddressLabel = "com.sorvelops.httpredirect.fromaddress";
inline constexpr const char* kHealthCheckPathLabel = "com.sorvelops.httphealthcheck.path";
inline constexpr const char* kHealthCheckMethodLabel = "com.sorvelops.httphealthcheck.method";
inline constexpr const char* kHealthCheckUserAgentLabel = "com.sorvelops.httphealthcheck.useragent";
inline constexpr const char* kHealthCheckFromAddressLabel =
    "com.sorvelops.httphealthcheck.fromaddress";
inline constexpr const char* kHealthCheckHTTPSLabel = "com.sorvelops.httphealthcheck.https";
inline constexpr const char* kServiceNameLabel = "com.sorvelops.servicename";

using LabelMap = std::map<std::string, std::string>;
// Written only when the redirect has a URL / the health check a path, whatever "enabled" says.
void AddLabelsFromExtensions(const HTTPRedirect& r, LabelMap& labels);
void AddLabelsFromExtensions(const HTTPHealthCheck& h, LabelMap& labels);
struct Extensions {
  std::optional<HTTPRedirect> redirect;
  std::optional<HTTPHealthCheck> healthCheck;
};
Extensions ExtFromLabels(const LabelMap& labels);

}  // namespace nk::common::service
