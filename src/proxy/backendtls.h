#pragma once
// The client contexts of backend TLS. A context and its trust store are made once per
// configuration, not per connection: one context for backends whose certificate is not verified,
// one for backends verified against the system's trusted roots and one for backends verified
// against the agent certificate pool, each carrying the agent's own client certificate. A context
// is made again when the agent's own client configuration or the pool it was made with is no
// longer the current one, so a connection made after a change presents the new certificate and
// trusts the new pool. Per connection only the session (server name, host check) is made.
//
// The system's trusted roots are read once, when the object is made (the proxy makes it when it
// is assembled, before its loops run): reading them takes tens of milliseconds and most of a
// megabyte, which no event loop may spend per connection.
//
// Contexts are shared by every loop thread; one may be replaced while sessions made from an
// earlier one run (a session keeps its own reference to its context).

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>

#include "proxy/mtls.h"

namespace nk::proxy {

class BackendTLS {
 public:
  // How a backend's certificate is checked.
  enum class Trust { Insecure, SystemRoots, AgentPool };

  // Reads the system's trusted roots (blocking). When they cannot be read, logs "PROXY backend
  // TLS: %s" and verifies against none (every verified handshake then fails).
  BackendTLS();
  BackendTLS(const BackendTLS&) = delete;
  BackendTLS& operator=(const BackendTLS&) = delete;

  // The context for `trust` carrying the first certificate of `own` (none: no client
  // certificate); `pool` is the agent pool, read only for Trust::AgentPool (a missing pool
  // verifies against nothing: the caller chooses SystemRoots then). Null only when OpenSSL
  // cannot make a context. Safe from any thread.
  std::shared_ptr<boost::asio::ssl::context> Context(Trust trust, const ConfigPtr& own,
                                                     const CertPool& pool);

  // The system's trusted roots as read at start (null when they could not be read).
  const CertPool& SystemRoots() const { return systemRoots_; }

 private:
  // A context with what it was made from: the configuration and pool are kept so that neither
  // address can be reused by a newer one while the context stands.
  struct Slot {
    ConfigPtr own;
    CertPool pool;
    std::shared_ptr<boost::asio::ssl::context> ctx;
  };
  std::shared_ptr<boost::asio::ssl::context> Make(Trust trust, const ConfigPtr& own,
                                                  const CertPool& pool) const;

  const CertPool systemRoots_;
  std::mutex mu_;
  Slot slots_[3];  // by Trust; guarded by mu_
};

}  // namespace nk::proxy
