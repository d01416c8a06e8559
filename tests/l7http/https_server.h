#pragma once
// A small HTTPS (or plain HTTP) server (on 127.0.0.1 by default) for the login tests: one thread accepts, each
// connection is served on a thread of its own by a handler of the test. A certificate for the
// names the tests use is made with the openssl command.

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/certs/testca.h"

namespace nk::l7http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A self-signed certificate (its own root) for the given DNS names, in files of `dir`.
struct SelfSigned {
  std::string cert_file, key_file;
  bool ok = false;
};
inline SelfSigned MakeSelfSigned(const nk::testing::TempDir& dir,
                                 const std::vector<std::string>& names) {
  SelfSigned s{dir.Path() + "/cert.pem", dir.Path() + "/key.pem"};
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < names.size(); i++) san += (i ? ",DNS:" : "DNS:") + names[i];
  auto out = nk::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-nodes", "-keyout", s.key_file,
                                      "-out", s.cert_file, "-days", "1", "-subj",
                                      "/CN=" + names.front(), "-addext", san});
  s.ok = out.status == 0;
  return s;
}

class TestServer {
 public:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;
  // Answers a request; returning false closes the connection without an answer.
  using Handler = std::function<bool(const Request&, Response&)>;

  // TLS with the certificate when cert_file is given, else plain HTTP; on 127.0.0.1 with a port of
  // the system's choice unless told where.
  TestServer(Handler h, const std::string& cert_file = "", const std::string& key_file = "",
             const asio::ip::tcp::endpoint& at = {asio::ip::make_address("127.0.0.1"), 0})
      : handler_(std::move(h)), acceptor_(io_, at) {
    if (!cert_file.empty()) {
      ctx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ctx_->use_certificate_chain_file(cert_file);
      ctx_->use_private_key_file(key_file, asio::ssl::context::pem);
    }
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestServer() {
    stopping_ = true;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    accept_.join();
    acceptor_.close(ec);
    std::lock_guard lk(mu_);
    for (auto& s : sockets_) s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    for (auto& t : conns_) t.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  asio::ip::tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec) return;
      std::lock_guard lk(mu_);
      sockets_.push_back(sock);
      conns_.emplace_back([this, sock] { Serve(sock); });
    }
  }
  template <class S>
  void Exchange(S& s) {
    beast::flat_buffer buf;
    for (;;) {
      Request req;
      boost::system::error_code ec;
      http::read(s, buf, req, ec);
      if (ec) return;
      Response res{http::status::ok, req.version()};
      if (!handler_(req, res)) return;
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
  void Serve(std::shared_ptr<asio::ip::tcp::socket> sock) {
    if (!ctx_) return Exchange(*sock);
    asio::ssl::stream<asio::ip::tcp::socket&> tls(*sock, *ctx_);
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) Exchange(tls);
  }

  Handler handler_;
  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;  // guarded by mu_
  std::vector<std::thread> conns_;                               // guarded by mu_
};

}  // namespace nk::l7http::testing
