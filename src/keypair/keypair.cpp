#include "keypair/keypair.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <span>

#include "common/constants.h"
#include "util/gofmt.h"

namespace nk::keypair {
namespace {

std::atomic<bool> useRSA{false};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};

// The text of OpenSSL's most recent error on this thread, after `what`; the queue is emptied.
util::Error SSLError(std::string_view what) {
  std::string msg(what);
  if (unsigned long e = ERR_peek_last_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return util::Error(std::move(msg));
}

BioPtr ReadBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), int(s.size()))); }

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, size_t(n)) : std::string();
}

// Go's rule for choosing PrintableString over UTF8String in a distinguished name.
bool IsPrintable(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Appends one attribute as a relative name of its own. The string type is given directly, so an
// empty value (the client template's unit) is encoded as it is rather than refused for its length.
util::Error AddAttribute(X509_NAME* name, int nid, const std::string& value) {
  int type = IsPrintable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  auto* p = reinterpret_cast<const unsigned char*>(value.data());
  if (X509_NAME_add_entry_by_NID(name, nid, type, p, int(value.size()), -1, 0) != 1) {
    return SSLError("subject attribute");
  }
  return {};
}

util::Error AddSANs(X509_REQ* req, const std::vector<std::string>& dnsNames) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(GENERAL_NAMES_new());
  if (!names) return SSLError("subject alternative names");
  for (const auto& dns : dnsNames) {
    for (unsigned char c : dns) {
      if (c > 0x7f) return util::Error(util::gofmt("%q cannot be encoded as an IA5String", dns));
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!gn || !s || ASN1_STRING_set(s, dns.data(), int(dns.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(s);
      return SSLError("subject alternative name");
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return SSLError("subject alternative name");
    }
  }
  STACK_OF(X509_EXTENSION)* raw = nullptr;
  int added = X509V3_add1_i2d(&raw, NID_subject_alt_name, names.get(), 0, 0);
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(raw);
  if (added != 1 || X509_REQ_add_extensions(req, exts.get()) != 1) {
    return SSLError("subject alternative names");
  }
  return {};
}

Template MakeTemplate(std::string ou) {
  Template t;
  t.Country = {"US"};
  t.Organization = {"SorvelOps"};
  t.OrganizationalUnit = {std::move(ou)};
  t.Locality = {common::kCSRLocality};
  t.Province = {common::kCSRProvince};
  return t;
}

SigAlgorithm ModeSignature() {
  return UseRSA() ? SigAlgorithm::SHA256WithRSA : SigAlgorithm::ECDSAWithSHA256;
}

PKeyPtr GenerateKey() {
  if (UseRSA()) return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Never asks for a pass phrase: an encrypted key simply does not load.
int NoPassword(char*, int, int, void*) { return -1; }

std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

const Template& ServerTemplate() {
  static const Template t = MakeTemplate("Security");
  return t;
}

const Template& ClientTemplate() {
  static const Template t = MakeTemplate("");
  return t;
}

void SetUseRSA(bool on) { useRSA.store(on, std::memory_order_relaxed); }
bool UseRSA() { return useRSA.load(std::memory_order_relaxed); }

Request ClientNodekeep() {
  Template t = ClientTemplate();
  t.CommonName = "Sorvel Nodekeep";
  t.SignatureAlgorithm = ModeSignature();
  return newCSRPEM(&t);
}

Request Client(const std::string& name, const std::vector<std::string>& ous,
               const std::vector<std::string>& dnsNames) {
  if (name.empty()) return {{}, {}, util::Error("empty CN")};
  Template t = ClientTemplate();
  t.CommonName = "Sorvel Client " + name;
  if (!ous.empty()) t.OrganizationalUnit = ous;
  t.DNSNames = dnsNames;
  t.SignatureAlgorithm = ModeSignature();
  return newCSRPEM(&t);
}

Request Server(const std::string& name, const std::vector<std::string>& ous,
               const std::vector<std::string>& dnsNames) {
  if (name.empty()) return {{}, {}, util::Error("empty name")};
  Template t = ServerTemplate();
  t.CommonName = name;
  if (!dnsNames.empty()) t.DNSNames = dnsNames;
  if (!ous.empty()) t.OrganizationalUnit = ous;
  t.SignatureAlgorithm = ModeSignature();
  return newCSRPEM(&t);
}

Request newCSRPEM(const Template* tmpl) {
  if (tmpl == nullptr) return {{}, {}, util::Error("nil template")};
  ERR_clear_error();
  PKeyPtr key = GenerateKey();
  if (!key) return {{}, {}, SSLError("key generation")};
  bool rsaKey = EVP_PKEY_is_a(key.get(), "RSA") == 1;
  if (rsaKey != (tmpl->SignatureAlgorithm == SigAlgorithm::SHA256WithRSA)) {
    return {{}, {}, util::Error("signature algorithm does not fit the key")};
  }

  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  std::unique_ptr<X509_NAME, NameFree> subject(X509_NAME_new());
  if (!req || !subject || X509_REQ_set_version(req.get(), 0) != 1)
    return {{}, {}, SSLError("request")};
  const std::pair<int, const std::vector<std::string>*> attrs[] = {
      {NID_countryName, &tmpl->Country},
      {NID_organizationName, &tmpl->Organization},
      {NID_organizationalUnitName, &tmpl->OrganizationalUnit},
      {NID_localityName, &tmpl->Locality},
      {NID_stateOrProvinceName, &tmpl->Province}};
  for (const auto& [nid, values] : attrs) {
    for (const auto& v : *values) {
      if (auto err = AddAttribute(subject.get(), nid, v)) return {{}, {}, err};
    }
  }
  if (!tmpl->CommonName.empty()) {
    if (auto err = AddAttribute(subject.get(), NID_commonName, tmpl->CommonName)) {
      return {{}, {}, err};
    }
  }
  if (X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return {{}, {}, SSLError("request")};
  }
  if (!tmpl->DNSNames.empty()) {
    if (auto err = AddSANs(req.get(), tmpl->DNSNames)) return {{}, {}, err};
  }
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return {{}, {}, SSLError("signing the request")};
  }

  Request out;
  BioPtr csrBio(BIO_new(BIO_s_mem()));
  if (!csrBio || PEM_write_bio_X509_REQ(csrBio.get(), req.get()) != 1) {
    return {{}, {}, SSLError("encoding the request")};
  }
  out.csr = BioText(csrBio.get());
  // The traditional form: SEC 1 "EC PRIVATE KEY" or PKCS #1 "RSA PRIVATE KEY".
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!keyBio || PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0,
                                                      nullptr, nullptr) != 1) {
    out.err = SSLError("encoding the private key");
    return out;
  }
  out.key = BioText(keyBio.get());
  return out;
}

std::optional<PEMBlock> DecodePEM(std::string_view text) {
  BioPtr bio = ReadBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PEMBlock b{name, std::string(reinterpret_cast<char*>(data), size_t(len)),
             text.size() - size_t(BIO_pending(bio.get()))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, size_t(len));
  return b;
}

util::Result<CertPtr> PEMtoCertificate(std::string_view pem) {
  auto block = DecodePEM(pem);
  if (!block) {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(pem.data()), pem.size());
    return {nullptr, util::Error(util::gofmt("Unable to decode certPEM %v", bytes))};
  }
  return ParseCertificate(block->der);
}

util::Result<CertPtr> ParseCertificate(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert) return {nullptr, SSLError("x509: malformed certificate")};
  return {std::move(cert), {}};
}

util::Result<PKeyPtr> PEMtoPrivateKey(std::string_view pem) {
  BioPtr bio = ReadBio(pem);
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) return {nullptr, util::Error("no private key found in PEM")};
  return {std::move(key), {}};
}

bool CertMatchesKey(X509& cert, EVP_PKEY& key) {
  EVP_PKEY* pub = X509_get0_pubkey(&cert);
  bool ok = pub != nullptr && EVP_PKEY_eq(pub, &key) == 1;
  ERR_clear_error();
  return ok;
}

bool CertPEMMatchesKeyPEM(std::string_view certPEM, std::string_view keyPEM) {
  auto cert = PEMtoCertificate(certPEM);
  auto key = PEMtoPrivateKey(keyPEM);
  return !cert.err && !key.err && CertMatchesKey(*cert.value, *key.value);
}

std::chrono::system_clock::time_point NotBefore(const X509& cert) {
  return ToTimePoint(X509_get0_notBefore(&cert));
}

std::chrono::system_clock::time_point NotAfter(const X509& cert) {
  return ToTimePoint(X509_get0_notAfter(&cert));
}

std::string SubjectCommonName(const X509& cert) {
  const X509_NAME* name = X509_get_subject_name(&cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     size_t(ASN1_STRING_length(s)));
}

AltNames SubjectAltNames(const X509& cert) {
  AltNames out;
  int crit = -1;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, &crit, nullptr));
  if (names == nullptr) {
    out.readable = crit == -1;
    return out;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* s = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    if (s == nullptr || (type != GEN_DNS && type != GEN_URI)) continue;
    (type == GEN_DNS ? out.dns : out.uris)
        .emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      size_t(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<std::string> DNSNames(const X509& cert) { return SubjectAltNames(cert).dns; }

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    ERR_clear_error();
    return "";
  }
  return BioText(bio.get());
}

std::string CertPretty(std::string_view pem) {
  auto cert = PEMtoCertificate(pem);
  if (cert.err) return "";
  std::time_t nb = std::chrono::system_clock::to_time_t(NotBefore(*cert.value));
  struct tm tm {};
  gmtime_r(&nb, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return util::gofmt("Subject CN: %s\nDNS names: %v\nNotBefore: %s\n",
                     SubjectCommonName(*cert.value), DNSNames(*cert.value), when);
}

}  // namespace nk::keypair
