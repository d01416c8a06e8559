#pragma once
// Mutual TLS between agents: the CA bundle made from the controller's CA certificate, the base
// configuration that the client side's template and the server side's configurations start from,
// and the check applied to every peer certificate after the chain check (a workload or agent
// certificate older than cert_lifetime is refused even while it is formally valid).
//
// Agent-to-agent TLS is version 1.2 only: the proxy retries a connection in the clear after a
// handshake refused for its client certificate, which needs the refusal to end the handshake
// itself; under TLS 1.3 the client would learn of it only at its first read.
//
// Configurations are immutable once made and shared between connection tasks; each carries the
// OpenSSL context built from it, from which the connection paths make their sessions.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::proxy {

// Trusted roots: every certificate of the pool is a trust anchor, intermediates included.
using CertPool = std::shared_ptr<X509_STORE>;
using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;
using SSLCtxPtr = std::shared_ptr<SSL_CTX>;

inline constexpr uint16_t kVersionTLS12 = 0x0303;

// Cipher suites by their 16-bit codes.
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 = 0xc02b;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 = 0xc02c;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 = 0xc02f;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 = 0xc030;

// The suites between agents, in order of preference: RSA keys only with use_rsa, else P-256 and
// RSA keys.
const std::vector<uint16_t>& CipherSuites(bool useRSA);

// What the peer check needs, fixed when the proxy starts: the maximum age of a workload or agent
// certificate (cert_lifetime) and the clock it is measured on.
struct PeerCheck {
  util::Duration maxAge = std::chrono::seconds(86400);
  util::Clock* clock = &util::Clock::Real();
};

// An own certificate: the chain as sent (leaf first), its private key and the parsed leaf.
struct Certificate {
  std::vector<X509Ptr> chain;
  PKeyPtr key;
  X509Ptr leaf;
};

// Builds an own certificate from a PEM chain and a PEM private key that must match the leaf.
// Errors: "empty certificate" for a chain without a certificate, the parse errors, and "private
// key does not match public key". The key never reaches an error text.
util::Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// One TLS configuration.
struct TLSConfig {
  CertPool RootCAs;    // verifies the server
  CertPool ClientCAs;  // verifies clients
  // Server role: a client certificate is required and verified against ClientCAs. Without it a
  // certificate is verified when the client sends one.
  bool RequireClientCert = true;
  // Server role: false asks the client for no certificate at all (RequireClientCert is then moot).
  bool RequestClientCert = true;
  // Without it the peer's chain is not verified (and the peer check then ages the first
  // certificate whatever its name).
  bool VerifyPeer = true;
  uint16_t MinVersion = kVersionTLS12;
  uint16_t MaxVersion = kVersionTLS12;
  bool PreferServerCipherSuites = true;
  std::vector<uint16_t> CipherSuites;
  std::string
      ServerName;  // client role: the name asked for and checked in the server's certificate
  std::vector<Certificate> Certificates;
  std::shared_ptr<const PeerCheck> check;
  // Server role: run once per handshake once the ClientHello is read (its server name is then on
  // the session). It may change the session's client-certificate mode (ApplyClientAuth) and puts
  // the certificate to present on the session; false fails the handshake.
  std::function<bool(SSL* ssl)> OnClientHello;
  // The OpenSSL context built from the settings above for the role the configuration was made
  // for; sessions are made from it.
  SSLCtxPtr Context;

  // The configuration in a literal notation for log lines (no key material).
  std::string String() const;
};
using ConfigPtr = std::shared_ptr<const TLSConfig>;

// qvnCABundle: a new pool (not the system's roots) holding every certificate of the PEM text.
// Errors "empty cacert string" and "AppendCertsFromPEM failed to parse the cert PEM".
util::Result<CertPool> qvnCABundle(std::string_view caPEM);

// The system's trusted roots plus the certificates of the PEM text; `err` is kAddCACertFailure
// when the text holds none, another error when the system's roots cannot be read.
inline constexpr std::string_view kAddCACertFailure = "failed to add CACert to system cert pool";
util::Result<CertPool> SystemPoolWith(std::string_view caPEM);

// qvnBuildConfig: the base configuration over the pool: both trust settings, client certificates
// required, TLS 1.2, the server's suite order, the suites of use_rsa, the peer check; no own
// certificate and no server name. A missing pool logs "PROXY nil ca arg" and gives none.
std::shared_ptr<TLSConfig> qvnBuildConfig(const CertPool& pool, bool useRSA,
                                          std::shared_ptr<const PeerCheck> check);

// The age check of one peer certificate chain, as the TLS layer's hook runs it after its own chain
// verification. `verified` tells whether the chain was verified (then only workload and agent
// certificates are aged); otherwise the first certificate is aged whatever its name. Errors: "no
// leaf cert" and "certificate for %s is too old, age=%v".
util::Error qvnVerifyPeerCertificate(const std::vector<X509*>& certs, bool verified,
                                     const PeerCheck& check);

// The OpenSSL contexts of a configuration, for the client and the server role. The peer check and
// the server-name check are part of the context; a failed check ends the handshake, and its text
// is kept on the session (PeerCheckError).
util::Result<SSLCtxPtr> NewClientContext(const TLSConfig& c);
util::Result<SSLCtxPtr> NewServerContext(const TLSConfig& c);

// Sets the session's client-certificate mode to that of the configuration (server role).
void ApplyClientAuth(SSL* ssl, const TLSConfig& c);
// Puts an own certificate (and its chain) on the session; false when OpenSSL refuses it.
bool UseCertificate(SSL* ssl, const Certificate& cert);
// A server session over the configuration's context with its client-certificate mode; null when
// the configuration has no context.
std::shared_ptr<SSL> NewServerSession(const TLSConfig& c);

// A copy of the template carrying exactly this own certificate, with its client context.
util::Result<ConfigPtr> ClientConfigFrom(const TLSConfig& tmpl, Certificate cert);

// The text of the peer check that failed the session's handshake; "" when none did.
std::string PeerCheckError(const SSL* ssl);

// The common-name prefixes of workload client certificates and of the agent's own certificate.
inline constexpr std::string_view kClientCNPrefix = "Sorvel Client";
inline constexpr std::string_view kNodekeepCNPrefix = "Sorvel Nodekeep";

}  // namespace nk::proxy
