// The relay of the relay benchmark: accepts connections and carries each to one target with the
// proxy's splice, in one of three forms.
//
//   bench_relay plain  LISTEN TARGET THREADS              TCP both sides (splice(2))
//   bench_relay tls-out LISTEN TARGET THREADS CA CERT KEY  TCP in, mutual TLS out
//   bench_relay tls-in  LISTEN TARGET THREADS CA CERT KEY  mutual TLS in, TCP out
//
// LISTEN and TARGET are ip:port. TLS is 1.2 with ECDHE-ECDSA and AES-GCM, as between agents, and
// every connection makes a full handshake (no tickets, no session cache).

#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "proxy/splice.h"
#include "stream/stream.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kCiphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";

enum class Mode { Plain, TlsOut, TlsIn };

struct Config {
  Mode mode;
  tcp::endpoint target;
  std::shared_ptr<ssl::context> tls;
};

tcp::endpoint Endpoint(const std::string& s) {
  auto colon = s.rfind(':');
  return tcp::endpoint(asio::ip::make_address(s.substr(0, colon)),
                       static_cast<uint16_t>(std::stoi(s.substr(colon + 1))));
}

std::shared_ptr<ssl::context> Context(Mode mode, const char* ca, const char* cert,
                                      const char* key) {
  auto ctx = std::make_shared<ssl::context>(mode == Mode::TlsIn ? ssl::context::tls_server
                                                                : ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(c, kCiphers);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // Send the certificate file's chain as it is: otherwise OpenSSL rebuilds the chain from the
  // verify store on every handshake, a second chain verification per connection.
  SSL_CTX_set_mode(c, SSL_MODE_NO_AUTO_CHAIN);
  ctx->load_verify_file(ca);
  ctx->use_certificate_chain_file(cert);
  ctx->use_private_key_file(key, ssl::context::pem);
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  return ctx;
}

asio::awaitable<void> Carry(tcp::socket in, const Config& cfg) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket out(ex);
  auto [ec] = co_await out.async_connect(cfg.target, kTuple);
  if (ec) co_return;
  in.set_option(tcp::no_delay(true), ec);
  out.set_option(tcp::no_delay(true), ec);
  std::unique_ptr<nk::stream::Stream> front, back;
  switch (cfg.mode) {
    case Mode::Plain:
      front = std::make_unique<nk::stream::TcpStream>(std::move(in));
      back = std::make_unique<nk::stream::TcpStream>(std::move(out));
      break;
    case Mode::TlsOut:
      front = std::make_unique<nk::stream::TcpStream>(std::move(in));
      back = std::make_unique<nk::stream::TlsStream>(nk::stream::ReplaySocket(std::move(out)),
                                                     cfg.tls, ssl::stream_base::client);
      break;
    case Mode::TlsIn:
      front = std::make_unique<nk::stream::TlsStream>(nk::stream::ReplaySocket(std::move(in)),
                                                      cfg.tls, ssl::stream_base::server);
      back = std::make_unique<nk::stream::TcpStream>(std::move(out));
      break;
  }
  co_await nk::proxy::fuse(front.get(), back.get());
}

// One io_context per thread: a connection stays on the thread it was given (its strand), and no
// two threads share a reactor.
asio::awaitable<void> Accept(std::vector<std::unique_ptr<asio::io_context>>& ios,
                             tcp::acceptor& acc, const Config& cfg) {
  for (size_t next = 0;; next = (next + 1) % ios.size()) {
    tcp::socket s(*ios[next]);
    auto [ec] = co_await acc.async_accept(s, kTuple);
    if (ec) continue;
    asio::co_spawn(*ios[next], Carry(std::move(s), cfg), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s plain|tls-out|tls-in LISTEN TARGET THREADS [CA CERT KEY]\n",
                 argv[0]);
    return 2;
  }
  nk::log::Main().RemoveFilter("stdout");  // per-connection lines would measure the console
  std::string m = argv[1];
  Config cfg{m == "plain"     ? Mode::Plain
             : m == "tls-out" ? Mode::TlsOut
                              : Mode::TlsIn,
             Endpoint(argv[3]), nullptr};
  if (cfg.mode != Mode::Plain) {
    if (argc < 8) return 2;
    cfg.tls = Context(cfg.mode, argv[5], argv[6], argv[7]);
  }
  int threads = std::max(1, std::stoi(argv[4]));
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < threads; i++) ios.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& io = *ios[0];
  tcp::acceptor acc(io);
  auto ep = Endpoint(argv[2]);
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen(4096);
  asio::co_spawn(io, Accept(ios, acc, cfg), asio::detached);
  std::vector<std::thread> pool;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (int i = 1; i < threads; i++) {
    keep.push_back(asio::make_work_guard(*ios[i]));
    pool.emplace_back([&ctx = *ios[i]] { ctx.run(); });
  }
  io.run();
  for (auto& t : pool) t.join();
}
