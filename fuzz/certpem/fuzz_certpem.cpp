// Reads arbitrary bytes as the PEM texts the controller sends: a CA bundle walked block by block
// (as the non-root chain is gathered), a signed certificate read back and rendered, and a
// certificate and key checked against each other. Every block consumed must lie within the
// input; nothing may crash or throw.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keypair/keypair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  for (std::string_view rest = in; !rest.empty();) {
    auto block = nk::keypair::DecodePEM(rest);
    if (!block) break;
    if (block->consumed == 0 || block->consumed > rest.size()) std::abort();
    if (auto cert = nk::keypair::ParseCertificate(block->der); !cert.err) {
      nk::keypair::NameText(X509_get_subject_name(cert.value.get()));
      nk::keypair::NameText(X509_get_issuer_name(cert.value.get()));
      nk::keypair::DNSNames(*cert.value);
      nk::keypair::SubjectCommonName(*cert.value);
    }
    rest.remove_prefix(block->consumed);
  }

  nk::keypair::CertPretty(in);
  // The first half as certificate, the second as key.
  nk::keypair::CertPEMMatchesKeyPEM(in.substr(0, size / 2), in.substr(size / 2));
  return 0;
}
