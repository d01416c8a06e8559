#pragma once
// What the link tables take from an X.509 certificate: the subject's and issuer's common names,
// the subject's first organisational unit, the DNS names and the validity.

#include <openssl/types.h>

#include <string>
#include <vector>

#include "common/gotime.h"

namespace nk::nodekeep::links {

struct CertFacts {
  std::string subjectCN;  // the last common name of the subject, as Go's x509 keeps it
  std::string issuerCN;
  std::string firstOU;  // empty when the subject has no organisational unit
  std::vector<std::string> dnsNames;
  common::Time notBefore, notAfter;  // in UTC
};

CertFacts FactsOf(const X509* cert);

// The version text of a TLS version number: "SSL 3.0", "TLS 1.0" to "TLS 1.2", else
// "INVALID %04x".
std::string TLSVersionText(uint16_t version);

}  // namespace nk::nodekeep::links
