#include "proxy/backendtls.h"

#include <openssl/err.h>

#include <string>

#include "log/log.h"

namespace nk::proxy {

namespace asio = boost::asio;

namespace {

CertPool LoadSystemRoots() {
  CertPool pool(X509_STORE_new(), X509_STORE_free);
  if (!pool || X509_STORE_set_default_paths(pool.get()) != 1) {
    const unsigned long e = ERR_get_error();
    const char* why = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    log::Error("PROXY backend TLS: %s",
               std::string("reading the system's trusted roots: ") + (why ? why : "out of memory"));
    return nullptr;
  }
  return pool;
}

}  // namespace

BackendTLS::BackendTLS() : systemRoots_(LoadSystemRoots()) {}

std::shared_ptr<asio::ssl::context> BackendTLS::Make(Trust trust, const ConfigPtr& own,
                                                     const CertPool& pool) const {
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const boost::system::system_error&) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX* x = ctx->native_handle();
  if (trust == Trust::Insecure) {
    SSL_CTX_set_verify(x, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(x, SSL_VERIFY_PEER, nullptr);
    // Shared, not copied: the store is read-only here and OpenSSL locks its lookups.
    const CertPool& roots = trust == Trust::AgentPool ? pool : systemRoots_;
    if (roots) SSL_CTX_set1_cert_store(x, roots.get());
  }
  if (own && !own->Certificates.empty()) {
    const Certificate& cert = own->Certificates[0];
    SSL_CTX_use_certificate(x, cert.leaf.get());
    SSL_CTX_use_PrivateKey(x, cert.key.get());
    for (size_t i = 1; i < cert.chain.size(); i++) SSL_CTX_add1_chain_cert(x, cert.chain[i].get());
  }
  return ctx;
}

std::shared_ptr<asio::ssl::context> BackendTLS::Context(Trust trust, const ConfigPtr& own,
                                                        const CertPool& pool) {
  const CertPool none;
  const CertPool& madeWith = trust == Trust::AgentPool ? pool : none;
  Slot& slot = slots_[static_cast<int>(trust)];
  {
    std::lock_guard lk(mu_);
    if (slot.ctx && slot.own == own && slot.pool == madeWith) return slot.ctx;
  }
  // Made outside the lock; two connections that find the same change both make one, and the last
  // stays. Each uses the one it made, which matches what it read.
  auto ctx = Make(trust, own, madeWith);
  if (!ctx) return nullptr;
  std::lock_guard lk(mu_);
  slot = Slot{own, madeWith, ctx};
  return ctx;
}

}  // namespace nk::proxy
