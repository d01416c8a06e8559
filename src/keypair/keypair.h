#pragma once
// Key material: a fresh key pair and a signed certificate request (PKCS #10) per call, made from
// one of two subject templates, and the readers of certificates in PEM text. OpenSSL does every
// cryptographic step.
//
// Keys are ECDSA on P-256 with ECDSA-with-SHA-256 requests, or, once SetUseRSA(true) was called at
// start-up, 2048-bit RSA with SHA-256-with-RSA requests. Private keys come out as "EC PRIVATE KEY"
// (SEC 1) or "RSA PRIVATE KEY" (PKCS #1) blocks and never reach a log or an error text.

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nk::keypair {

enum class SigAlgorithm { ECDSAWithSHA256, SHA256WithRSA };

// The subject and names of a request. Attributes are encoded in the order country, organisation,
// organisational unit, locality, province, common name; each value is an attribute of its own.
struct Template {
  std::vector<std::string> Country;
  std::vector<std::string> Organization;
  std::vector<std::string> OrganizationalUnit;
  std::vector<std::string> Locality;
  std::vector<std::string> Province;
  std::string CommonName;
  std::vector<std::string> DNSNames;  // subject alternative names; none: no extension
  SigAlgorithm SignatureAlgorithm = SigAlgorithm::ECDSAWithSHA256;
};

// The server template (OU "Security") and the client template (one empty OU), made once.
const Template& ServerTemplate();
const Template& ClientTemplate();

// The RSA-mode switch: set once at start-up, before any key is made.
void SetUseRSA(bool on);
bool UseRSA();

// A request and its private key, both PEM; on failure err is set and neither is to be used.
struct Request {
  std::string csr;
  std::string key;
  util::Error err;
};

// The agent's own enrolment identity: CN "Sorvel Nodekeep".
Request ClientNodekeep();
// A client identity: CN "Sorvel Client <name>"; `ous` replaces the template's one empty unit when
// it has an element. Fails with "empty CN" for an empty name.
Request Client(const std::string& name, const std::vector<std::string>& ous,
               const std::vector<std::string>& dnsNames);
// A server identity: CN `name`; `ous` replaces "Security" when non-empty. Fails with "empty name".
Request Server(const std::string& name, const std::vector<std::string>& ous,
               const std::vector<std::string>& dnsNames);
// A fresh key pair of the current mode and a request for `tmpl` signed with it.
Request newCSRPEM(const Template* tmpl);

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// One PEM block found in a text: its type, its decoded content, and how many bytes of the text
// were consumed up to and including its end line (text in front of the block counts too).
struct PEMBlock {
  std::string type;
  std::string der;
  size_t consumed = 0;
};
// The first PEM block of `text`, or nullopt when there is none.
std::optional<PEMBlock> DecodePEM(std::string_view text);

// The certificate in the first PEM block of `pem`, whatever the block's type.
util::Result<CertPtr> PEMtoCertificate(std::string_view pem);
// A certificate from its DER encoding.
util::Result<CertPtr> ParseCertificate(std::string_view der);
// The private key in a PEM text (any of the usual forms; an encrypted key is refused, never
// prompted for). The error never quotes the text.
util::Result<PKeyPtr> PEMtoPrivateKey(std::string_view pem);

// True when the certificate's public key is the public half of `key`.
bool CertMatchesKey(X509& cert, EVP_PKEY& key);
// The same for PEM texts; false when either does not parse.
bool CertPEMMatchesKeyPEM(std::string_view certPEM, std::string_view keyPEM);

std::chrono::system_clock::time_point NotBefore(const X509& cert);
std::chrono::system_clock::time_point NotAfter(const X509& cert);
std::string SubjectCommonName(const X509& cert);
// The certificate's DNS and URI alternative names, in their order; `readable` is false when the
// extension is there but does not decode (no names then).
struct AltNames {
  std::vector<std::string> dns, uris;
  bool readable = true;
};
AltNames SubjectAltNames(const X509& cert);
std::vector<std::string> DNSNames(const X509& cert);
// A distinguished name as RFC 2253 text.
std::string NameText(const X509_NAME* name);

// A short human-readable rendering of the certificate in the first PEM block: its common name,
// its DNS names and its NotBefore time, one per line; "" when there is none or it does not parse.
std::string CertPretty(std::string_view pem);

}  // namespace nk::keypair
