#include "bootstrap/nodekeepcsr.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "parapet/conn.h"

namespace nk::bootstrap {
namespace {

// The subject of the client template: country, organisation, one empty unit, locality,
// province, common name, in this order.
constexpr const char* kCountry = "US";
constexpr const char* kOrganization = "SorvelOps";
constexpr const char* kLocality = "Sunnyvale";
constexpr const char* kProvince = "California";
constexpr const char* kCommonName = "Sorvel Nodekeep";

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;
void FreeBio(BIO* b) { BIO_free(b); }
using BioPtr = std::unique_ptr<BIO, Free<BIO, FreeBio>>;

util::Error Failed(const char* what) {
  return util::Error(std::string(what) + ": " + parapet::SSLErrorText("unknown error"));
}

std::string Drain(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

util::Result<NodekeepCSR> ClientNodekeep() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return {{}, Failed("generating the key")};
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return {{}, Failed("making the request")};
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  const std::pair<const char*, const char*> subject[] = {
      {"C", kCountry},  {"O", kOrganization}, {"OU", ""},
      {"L", kLocality}, {"ST", kProvince},    {"CN", kCommonName},
  };
  for (const auto& [field, value] : subject) {
    // The empty unit is set as it is: the string-type choice would refuse an empty value.
    int type = *value ? MBSTRING_UTF8 : V_ASN1_PRINTABLESTRING;
    if (X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(value),
                                   -1, -1, 0) != 1)
      return {{}, Failed("setting the subject")};
  }
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
    return {{}, Failed("signing the request")};
  BioPtr reqOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  if (!reqOut || !keyOut || PEM_write_bio_X509_REQ(reqOut.get(), req.get()) != 1)
    return {{}, Failed("encoding the request")};
  if (PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1)
    return {{}, Failed("encoding the key")};
  return {{Drain(reqOut.get()), Drain(keyOut.get())}, {}};
}

}  // namespace nk::bootstrap
