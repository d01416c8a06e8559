#include "proxy/mtls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "keypair/keypair.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace nk::proxy {
namespace {

X509Ptr OwnedX509(X509* c) { return X509Ptr(c, X509_free); }

// Every certificate of a PEM text, in order; blocks of other types are skipped.
std::vector<X509Ptr> PEMCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  std::string_view rest = pem;
  while (auto block = keypair::DecodePEM(rest)) {
    rest.remove_prefix(block->consumed);
    if (block->type != "CERTIFICATE") continue;
    auto c = keypair::ParseCertificate(block->der);
    if (!c.err) out.push_back(OwnedX509(c.value.release()));
  }
  return out;
}

// OpenSSL's names of the suites we speak.
const char* OpenSSLSuiteName(uint16_t code) {
  switch (code) {
    case TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256:
      return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384:
      return "ECDHE-ECDSA-AES256-GCM-SHA384";
    case TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256:
      return "ECDHE-RSA-AES128-GCM-SHA256";
    case TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384:
      return "ECDHE-RSA-AES256-GCM-SHA384";
  }
  return nullptr;
}

// The peer check travels with each context; the failure text with each session.
int PeerCheckSlot() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<const PeerCheck>*>(ptr);
      });
  return idx;
}
int PeerErrorSlot() {
  static const int idx = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(ptr);
      });
  return idx;
}
// The per-handshake hook of a server context.
using HelloHook = std::function<bool(SSL*)>;
int HelloHookSlot() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<HelloHook*>(ptr);
      });
  return idx;
}
int RunHelloHook(SSL* ssl, void*) {
  auto* hook = static_cast<HelloHook*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), HelloHookSlot()));
  try {
    return hook && (*hook)(ssl) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
int ClientAuthMode(const TLSConfig& c, bool server) {
  if (server && !c.RequestClientCert) return SSL_VERIFY_NONE;
  int mode = SSL_VERIFY_PEER;
  if (server && c.RequireClientCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  return mode;
}

// Marks contexts whose peer chain is to be verified.
int VerifyChainSlot() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

void SetPeerCheckError(SSL* ssl, const std::string& text) {
  auto* old = static_cast<std::string*>(SSL_get_ex_data(ssl, PeerErrorSlot()));
  delete old;
  SSL_set_ex_data(ssl, PeerErrorSlot(), new std::string(text));
}

// The TLS layer's hook: its own chain check (when the configuration asks for one), then ours.
int VerifyPeerChain(X509_STORE_CTX* sctx, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_CTX* ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  if (!ctx) return 0;
  auto* check =
      static_cast<std::shared_ptr<const PeerCheck>*>(SSL_CTX_get_ex_data(ctx, PeerCheckSlot()));
  const bool verify = SSL_CTX_get_ex_data(ctx, VerifyChainSlot()) != nullptr;
  std::vector<X509*> certs;
  if (verify) {
    if (X509_verify_cert(sctx) <= 0) return 0;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx);
    for (int i = 0; chain && i < sk_X509_num(chain); i++) certs.push_back(sk_X509_value(chain, i));
  } else if (X509* first = X509_STORE_CTX_get0_cert(sctx)) {
    certs.push_back(first);
  }
  if (!check || !*check) return 1;
  if (auto err = qvnVerifyPeerCertificate(certs, verify, **check)) {
    SetPeerCheckError(ssl, err.What());
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

std::string SSLFailure(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return e ? util::gofmt("%s: %s", what, buf) : std::string(what);
}

// What both roles share.
util::Result<SSLCtxPtr> BuildContext(const TLSConfig& c, bool server) {
  SSLCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  if (!ctx) return {nullptr, util::Error(SSLFailure("SSL_CTX_new"))};
  SSL_CTX* x = ctx.get();
  if (!SSL_CTX_set_min_proto_version(x, c.MinVersion) ||
      !SSL_CTX_set_max_proto_version(x, c.MaxVersion)) {
    return {nullptr, util::Error(SSLFailure("protocol version"))};
  }
  // Below TLS 1.3 its suites are never offered nor taken; left configured, every session would
  // keep its own copy of their list.
  if (c.MaxVersion != 0 && c.MaxVersion < TLS1_3_VERSION && !SSL_CTX_set_ciphersuites(x, "")) {
    return {nullptr, util::Error(SSLFailure("TLS 1.3 cipher suites"))};
  }
  std::string list;
  for (uint16_t code : c.CipherSuites) {
    const char* name = OpenSSLSuiteName(code);
    if (!name) continue;
    if (!list.empty()) list += ':';
    list += name;
  }
  if (list.empty() || !SSL_CTX_set_cipher_list(x, list.c_str())) {
    return {nullptr, util::Error(SSLFailure("no usable cipher suite"))};
  }
  // No session is ever resumed (a resumed session would skip the peer checks), so none is kept
  // or sent: no ticket made and sent on every full handshake, no server cache holding every
  // session and its peer certificate.
  long opts = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET;
  if (server && c.PreferServerCipherSuites) opts |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(x, opts);
  SSL_CTX_set_session_cache_mode(x, SSL_SESS_CACHE_OFF);
  // The own chain goes out as configured. Left to itself OpenSSL completes a short chain from the
  // trust store on every handshake: a second chain verification per connection, and the CA sent
  // along.
  SSL_CTX_set_mode(x, SSL_MODE_NO_AUTO_CHAIN);
  const CertPool& roots = server ? c.ClientCAs : c.RootCAs;
  if (roots) SSL_CTX_set1_cert_store(x, roots.get());
  SSL_CTX_set_verify(x, ClientAuthMode(c, server), nullptr);
  if (server && c.OnClientHello) {
    SSL_CTX_set_ex_data(x, HelloHookSlot(), new HelloHook(c.OnClientHello));
    SSL_CTX_set_cert_cb(x, RunHelloHook, nullptr);
  }
  SSL_CTX_set_ex_data(x, PeerCheckSlot(), new std::shared_ptr<const PeerCheck>(c.check));
  if (c.VerifyPeer) SSL_CTX_set_ex_data(x, VerifyChainSlot(), x);
  SSL_CTX_set_cert_verify_callback(x, VerifyPeerChain, nullptr);
  if (!server && !c.ServerName.empty() && c.VerifyPeer) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(x);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!X509_VERIFY_PARAM_set1_host(param, c.ServerName.c_str(), c.ServerName.size())) {
      return {nullptr, util::Error(SSLFailure("server name"))};
    }
  }
  for (const Certificate& own : c.Certificates) {
    if (!own.leaf || !own.key) continue;
    if (!SSL_CTX_use_certificate(x, own.leaf.get()) || !SSL_CTX_use_PrivateKey(x, own.key.get())) {
      return {nullptr, util::Error(SSLFailure("own certificate"))};
    }
    for (size_t i = 1; i < own.chain.size(); i++) {
      if (!SSL_CTX_add1_chain_cert(x, own.chain[i].get())) {
        return {nullptr, util::Error(SSLFailure("certificate chain"))};
      }
    }
  }
  return {std::move(ctx), {}};
}

}  // namespace

const std::vector<uint16_t>& CipherSuites(bool useRSA) {
  static const std::vector<uint16_t> rsa = {TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                                            TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384};
  static const std::vector<uint16_t> both = {
      TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
      TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384};
  return useRSA ? rsa : both;
}

util::Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  Certificate out;
  out.chain = PEMCertificates(certPEM);
  if (out.chain.empty()) return {{}, util::Error("empty certificate")};
  auto key = keypair::PEMtoPrivateKey(keyPEM);
  if (key.err) return {{}, key.err};
  if (!keypair::CertMatchesKey(*out.chain[0], *key.value)) {
    return {{}, util::Error("private key does not match public key")};
  }
  out.key = PKeyPtr(key.value.release(), EVP_PKEY_free);
  out.leaf = out.chain[0];
  return {std::move(out), {}};
}

std::string TLSConfig::String() const {
  std::string suites;
  for (uint16_t s : CipherSuites) suites += util::gofmt("%s0x%04x", suites.empty() ? "" : ", ", s);
  std::string certs;
  for (const Certificate& c : Certificates) {
    certs += util::gofmt("%s%q", certs.empty() ? "" : ", ",
                         c.leaf ? keypair::SubjectCommonName(*c.leaf) : std::string());
  }
  return util::gofmt(
      "&proxy.TLSConfig{RootCAs:%p, ClientCAs:%p, RequireClientCert:%t, VerifyPeer:%t, "
      "MinVersion:0x%x, MaxVersion:0x%x, PreferServerCipherSuites:%t, CipherSuites:[]uint16{%s}, "
      "ServerName:%q, Certificates:[%s]}",
      static_cast<const void*>(RootCAs.get()), static_cast<const void*>(ClientCAs.get()),
      RequireClientCert, VerifyPeer, MinVersion, MaxVersion, PreferServerCipherSuites, suites,
      ServerName, certs);
}

util::Result<CertPool> qvnCABundle(std::string_view caPEM) {
  if (caPEM.empty()) return {nullptr, util::Error("empty cacert string")};
  auto certs = PEMCertificates(caPEM);
  CertPool pool(X509_STORE_new(), X509_STORE_free);
  if (!pool) return {nullptr, util::Error(SSLFailure("X509_STORE_new"))};
  int added = 0;
  for (const X509Ptr& c : certs) added += X509_STORE_add_cert(pool.get(), c.get()) == 1;
  ERR_clear_error();
  if (added == 0)
    return {nullptr, util::Error("AppendCertsFromPEM failed to parse the cert PEM")};
  // Every certificate of the bundle anchors a chain, intermediates included.
  X509_STORE_set_flags(pool.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return {std::move(pool), {}};
}

util::Result<CertPool> SystemPoolWith(std::string_view caPEM) {
  CertPool pool(X509_STORE_new(), X509_STORE_free);
  if (!pool || X509_STORE_set_default_paths(pool.get()) != 1) {
    return {nullptr, util::Error(SSLFailure("system cert pool"))};
  }
  int added = 0;
  for (const X509Ptr& c : PEMCertificates(caPEM))
    added += X509_STORE_add_cert(pool.get(), c.get()) == 1;
  ERR_clear_error();
  if (added == 0) return {nullptr, util::Error(std::string(kAddCACertFailure))};
  return {std::move(pool), {}};
}

std::shared_ptr<TLSConfig> qvnBuildConfig(const CertPool& pool, bool useRSA,
                                          std::shared_ptr<const PeerCheck> check) {
  if (!pool) {
    log::Error("PROXY nil ca arg");
    return nullptr;
  }
  auto c = std::make_shared<TLSConfig>();
  c->RootCAs = pool;
  c->ClientCAs = pool;
  c->CipherSuites = CipherSuites(useRSA);
  c->check = std::move(check);
  return c;
}

util::Error qvnVerifyPeerCertificate(const std::vector<X509*>& certs, bool verified,
                                     const PeerCheck& check) {
  if (certs.empty() || !certs[0]) return verified ? util::Error("no leaf cert") : util::Error();
  X509* leaf = certs[0];
  std::string cn = keypair::SubjectCommonName(*leaf);
  if (verified && !cn.starts_with(kClientCNPrefix) && !cn.starts_with(kNodekeepCNPrefix)) return {};
  auto age =
      std::chrono::duration_cast<util::Duration>(check.clock->Now() - keypair::NotBefore(*leaf));
  if (age > check.maxAge) {
    return util::Error(
        util::gofmt("certificate for %s is too old, age=%s", cn, util::DurationString(age)));
  }
  return {};
}

void ApplyClientAuth(SSL* ssl, const TLSConfig& c) {
  SSL_set_verify(ssl, ClientAuthMode(c, true), nullptr);
}

bool UseCertificate(SSL* ssl, const Certificate& cert) {
  if (!cert.leaf || !cert.key) return false;
  // A leaf alone goes without a chain: the session would keep a copy of an empty one for its whole
  // life. Either way the leaf alone is sent (the contexts build no chain and hold no extra
  // certificates).
  STACK_OF(X509)* chain = nullptr;
  if (cert.chain.size() > 1) {
    chain = sk_X509_new_null();
    if (chain == nullptr) return false;
    for (size_t i = 1; i < cert.chain.size(); i++) sk_X509_push(chain, cert.chain[i].get());
  }
  const bool ok = SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), chain, 1) == 1;
  sk_X509_free(chain);
  return ok;
}

std::shared_ptr<SSL> NewServerSession(const TLSConfig& c) {
  if (!c.Context) return nullptr;
  std::shared_ptr<SSL> ssl(SSL_new(c.Context.get()), SSL_free);
  if (ssl) ApplyClientAuth(ssl.get(), c);
  return ssl;
}

util::Result<SSLCtxPtr> NewClientContext(const TLSConfig& c) { return BuildContext(c, false); }
util::Result<SSLCtxPtr> NewServerContext(const TLSConfig& c) { return BuildContext(c, true); }

util::Result<ConfigPtr> ClientConfigFrom(const TLSConfig& tmpl, Certificate cert) {
  auto c = std::make_shared<TLSConfig>(tmpl);
  c->Certificates = {std::move(cert)};
  auto ctx = NewClientContext(*c);
  if (ctx.err) return {nullptr, ctx.err};
  c->Context = std::move(ctx.value);
  return {std::move(c), {}};
}

std::string PeerCheckError(const SSL* ssl) {
  auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, PeerErrorSlot()));
  return text ? *text : std::string();
}

}  // namespace nk::proxy
