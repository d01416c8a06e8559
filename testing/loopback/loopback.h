#pragma once
// Loopback helpers for the data-plane tests: connected TCP pairs on 127.0.0.1, a server TLS
// context with a throw-away P-256 certificate, coroutines run to completion, and client programs
// (openssl, curl) started as child processes.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nk::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SocketPair {
  tcp::socket server;  // the accepted end
  tcp::socket client;
};
SocketPair ConnectedPair(asio::io_context& io);

// A throw-away P-256 certificate and key signed by a throw-away CA; made once per process.
struct TestCerts {
  std::string ca_file, cert_file, key_file;  // PEM files, valid for the process's life
};
const TestCerts& Certs();  // throws when the openssl command fails

// TLS contexts over those certificates; the client one trusts the CA. mutual asks for and checks
// a client certificate (the client context then presents one).
std::shared_ptr<asio::ssl::context> ServerContext(bool mutual = false);
std::shared_ptr<asio::ssl::context> ClientContext(bool with_cert = false);

// Runs the coroutine on io until it ends and returns its value; io is restarted afterwards.
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  io.restart();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}
void RunCo(asio::io_context& io, asio::awaitable<void> a);

// A child process running argv (from PATH, no shell) with the given text on its standard input
// (kept open when keep_stdin_open) and its output discarded. Killed and reaped with the object.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stdin_text,
        bool keep_stdin_open = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Whether a program is on PATH.
bool HaveProgram(const std::string& name);

}  // namespace nk::testing
