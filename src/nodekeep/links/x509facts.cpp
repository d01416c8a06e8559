#include "nodekeep/links/x509facts.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>

#include "util/gofmt.h"

namespace nk::nodekeep::links {
namespace {

std::string Text(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The value of the last (or first) attribute `nid` of the name.
std::string Attribute(const X509_NAME* name, int nid, bool last) {
  std::string out;
  for (int i = -1; name != nullptr;) {
    i = X509_NAME_get_index_by_NID(name, nid, i);
    if (i < 0) break;
    out = Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (!last) break;
  }
  return out;
}

common::Time UTC(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return common::Time::UnixUTC(timegm(&tm));
}

}  // namespace

CertFacts FactsOf(const X509* cert) {
  CertFacts f;
  if (cert == nullptr) return f;
  const X509_NAME* subject = X509_get_subject_name(cert);
  f.subjectCN = Attribute(subject, NID_commonName, true);
  f.firstOU = Attribute(subject, NID_organizationalUnitName, false);
  f.issuerCN = Attribute(X509_get_issuer_name(cert), NID_commonName, true);
  f.notBefore = UTC(X509_get0_notBefore(cert));
  f.notAfter = UTC(X509_get0_notAfter(cert));
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) f.dnsNames.push_back(Text(g->d.dNSName));
    }
    GENERAL_NAMES_free(names);
  }
  return f;
}

std::string TLSVersionText(uint16_t version) {
  switch (version) {
    case 0x0300:
      return "SSL 3.0";
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    default:
      return util::gofmt("INVALID %04x", version);
  }
}

}  // namespace nk::nodekeep::links
