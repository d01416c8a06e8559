#pragma once
// A TLS backend for the proxy's namespace tests: what a service whose backend speaks TLS listens
// with.

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "keypair/keypair.h"
#include "proxy/security.h"
#include "testing/netns/rig.h"

namespace nk::proxy::testing {

// A service whose backend is `name`:80 over TLS, verified against the agent's own CA, with `name`
// resolved to `ip`.
inline std::shared_ptr<ServiceSpec> TLSBackendService(const std::string& service,
                                                      const std::string& name,
                                                      const std::string& ip) {
  auto spec = std::make_shared<ServiceSpec>();
  spec->Name = service;
  auto b = std::make_shared<Backend>();
  b->Target.Name = name;
  b->Target.Port = "80";
  b->Target.TLS = true;
  b->Target.ClientCertificate = true;
  b->DNSOverrides[name] = ip;
  spec->Backend = b;
  return spec;
}

// A TLS backend on `ip`:80 in `ns` serving `certPEM`: records the server name each
// handshake asked for and the client certificate each presented (it asks for one and takes any),
// and answers each request with "ok" over TLS.
class NamedTLSBackend {
 public:
  NamedTLSBackend(const testnet::NetNs& ns, const std::string& ip, const std::string& certPEM,
                  const std::string& keyPEM)
      : ctx_(SSL_CTX_new(TLS_server_method())) {
    auto cert = keypair::PEMtoCertificate(certPEM);
    auto key = keypair::PEMtoPrivateKey(keyPEM);
    if (cert.err || key.err || SSL_CTX_use_certificate(ctx_, cert.value.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key.value.get()) != 1)
      return;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_tlsext_servername_callback(ctx_, &NamedTLSBackend::OnName);
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    fd_ = testnet::ListenIn(ns, ip, 80);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~NamedTLSBackend() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return fd_ >= 0; }
  // The server names of the handshakes so far ("" for one that named none).
  std::vector<std::string> Names() {
    std::lock_guard lk(mu_);
    return names_;
  }
  // The common names of the client certificates of the handshakes so far ("" for none).
  std::vector<std::string> ClientNames() {
    std::lock_guard lk(mu_);
    return clientNames_;
  }

 private:
  static int OnName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<NamedTLSBackend*>(arg);
    const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lk(self->mu_);
    self->names_.push_back(n ? n : "");
    return SSL_TLSEXT_ERR_OK;
  }
  // One connection at a time: each test sends one.
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        const X509* peer = SSL_get0_peer_certificate(ssl);
        {
          std::lock_guard lk(mu_);
          clientNames_.push_back(peer ? keypair::SubjectCommonName(*peer) : "");
        }
        std::string got;
        char b[4096];
        for (int n;
             got.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, b, sizeof b)) > 0;)
          got.append(b, size_t(n));
        const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        if (got.find("\r\n\r\n") != std::string::npos) SSL_write(ssl, resp, sizeof resp - 1);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::string> clientNames_;
  std::jthread thread_;
};

}  // namespace nk::proxy::testing
