// Captured certificates: the bytes of a TLS Certificate message gathered per socket until the
// first certificate is complete, parsed and kept as the TLS details of the link or its superlink.

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "ciphersuites/ciphersuites.h"
#include "log/log.h"
#include "nodekeep/kernel/intake.h"
#include "nodekeep/links/x509facts.h"
#include "util/gofmt.h"

namespace nk::nodekeep::kernel {

namespace {

constexpr size_t kCertHead = 6;  // list length (3), first certificate's length (3)
constexpr size_t kMaxDNSNames = 10;
constexpr std::string_view kClientPrefix = "Sorvel Client";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

std::string VersionText(uint32_t word) {
  const uint32_t major = word >> 24, minor = (word >> 16) & 0xff;
  if (major != 3) {
    log::Info("traffic visibility warning only: invalid TLS major version %d != 3", major);
    return {};
  }
  if (minor == 0) return "SSL 3.0";
  if (minor <= 3) return "TLS 1." + std::to_string(minor - 1);
  log::Info("traffic visibility warning only: invalid TLS minor version %d", minor);
  return {};
}

void Intake::GoAddCertificate(const CertificateView& rec) {
  FinishGoAddCertificate(
      rec.socket_id, rec.link_id, rec.tls_version_cipher_suite,
      std::string_view(reinterpret_cast<const char*>(rec.payload.data()), rec.payload.size()));
}

void Intake::FinishGoAddCertificate(uint64_t socketID, uint64_t linkID, uint32_t word,
                                    std::string_view payload) {
  links::LinkCertMap& certs = *env_.certs;
  if (auto rec = env_.links->Get(linkID); rec && env_.links->FilteredNodekeepLink(*rec)) return;
  if (payload.size() < kCertHead) return;

  std::string gathered = certs.Lookup(socketID);
  const bool gathering = !gathered.empty();
  if (gathering) gathered = certs.Append(socketID, linkID, payload);
  const std::string_view bytes = gathering ? std::string_view(gathered) : payload;
  const size_t n = size_t(uint8_t(bytes[4])) << 8 | uint8_t(bytes[5]);
  if (bytes.size() < n + kCertHead) {
    if (!gathering) certs.Append(socketID, linkID, payload);
    return;
  }
  certs.Delete(socketID);

  const auto* der = reinterpret_cast<const unsigned char*>(bytes.data() + kCertHead);
  ERR_clear_error();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &der, static_cast<long>(n)));
  if (!cert) {
    const unsigned long e = ERR_get_error();
    const char* why = e ? ERR_reason_error_string(e) : nullptr;
    log::Info("traffic visibility warning only: %s",
              std::string("x509: malformed certificate") + (why ? std::string(": ") + why : ""));
    return;
  }

  const auto super = env_.superlinks->Val(linkID);
  const uint64_t id = super.found ? super.id : linkID;
  const links::CertFacts f = links::FactsOf(cert.get());

  auto info = std::make_shared<common::TLSInfo>();
  info->LinkID = links::IDText(id);
  info->Version = VersionText(word);
  info->CipherSuite = ciphersuites::ToString(uint8_t(word >> 8), uint8_t(word));
  info->Subject = f.subjectCN;
  info->DNSNames.assign(f.dnsNames.begin(),
                        f.dnsNames.begin() + std::min(f.dnsNames.size(), kMaxDNSNames));
  info->Issuer = f.issuerCN;
  info->NotBefore = f.notBefore;
  info->NotAfter = f.notAfter;
  bool changed;
  if (f.subjectCN.starts_with(kClientPrefix)) {
    info->ClientSubject = f.subjectCN;
    info->ClientIssuer = f.issuerCN;
    info->ClientNotBefore = f.notBefore;
    info->ClientNotAfter = f.notAfter;
    info->Issuer.clear();
    changed = certs.UpdateLinkClientCert(id, info);
  } else {
    changed = certs.UpdateLinkCert(id, info);
  }
  if (!changed) return;
  if (auto merged = certs.MergedTLSInfo(id)) {
    env_.client->SendTLSInfo(merged);
  } else {
    log::Info("traffic visibility warning only: empty merged TLS Info for superlink %d", id);
  }
}

}  // namespace nk::nodekeep::kernel
