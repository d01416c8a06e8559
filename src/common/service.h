#pragma once
// A registered service as the topology reads it: the service specification's name, its frontend
// addresses and its certificate settings. The security state decodes and owns these records;
// everything else only reads them through shared references.

#include <memory>
#include <string>
#include <vector>

namespace nk::common::service {

// One address a service is reached at: a network in CIDR notation, a single address, or empty for
// every host address; Port is decimal text, empty when the entry gives no address.
struct FrontendAddress {
  std::string CIDR;
  std::string Port;
};

struct Attributes {
  std::vector<FrontendAddress> FrontendAddresses;
};

struct Spec {
  service::Attributes Attributes;
};

struct Metadata {
  std::string Name;
};

struct CustomTLSCert {
  bool Enabled = false;
  std::string CertFile;
  std::string KeyFile;
};

struct CertSettings {
  std::vector<std::string> DNSNames;
  service::CustomTLSCert CustomTLSCert;
};

// A service specification.
struct Info {
  service::Metadata Metadata;
  service::Spec Spec;
  service::CertSettings CertSettings;
};

// A registered service as the agent holds it; SvcInfo may be absent.
struct ExpandedServiceInfo {
  std::shared_ptr<const Info> SvcInfo;
};

}  // namespace nk::common::service
