#pragma once
// Self-signed test certificates with chosen names and validity.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace nk::nodekeep::links::testing {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

struct CertSpec {
  std::string cn;
  std::string ou;  // none when empty
  std::string issuerCN = "Sorvel CA";
  std::vector<std::string> dns;
  int64_t notBefore = 1700000000, notAfter = 1800000000;  // Unix seconds
};

inline X509Ptr MakeCert(const CertSpec& s) {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  X509Ptr c(X509_new(), X509_free);
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 1);
  auto add = [](X509_NAME* n, const char* field, const std::string& v) {
    X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
  };
  X509_NAME* subject = X509_get_subject_name(c.get());
  if (!s.ou.empty()) add(subject, "OU", s.ou);
  add(subject, "CN", s.cn);
  add(X509_get_issuer_name(c.get()), "CN", s.issuerCN);
  ASN1_TIME_set(X509_getm_notBefore(c.get()), static_cast<time_t>(s.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(c.get()), static_cast<time_t>(s.notAfter));
  X509_set_pubkey(c.get(), key);
  if (!s.dns.empty()) {
    std::string san;
    for (const auto& d : s.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c.get(), key, EVP_sha256());
  return c;
}

}  // namespace nk::nodekeep::links::testing
