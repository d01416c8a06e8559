#include "testing/loopback/loopback.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "testing/certs/testca.h"

extern char** environ;

namespace nk::testing {

SocketPair ConnectedPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  return SocketPair{std::move(server), std::move(client)};
}

const TestCerts& Certs() {
  static const TestCerts certs = [] {
    static TempDir dir;
    auto run = [](const std::vector<std::string>& argv) {
      auto out = RunCommand(argv);
      if (out.status != 0) throw std::runtime_error(argv[1] + ": " + out.text);
    };
    const std::string d = dir.Path() + "/";
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.crt", "-subj", "/CN=Loopback Test CA",
         "-days", "2"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", d + "leaf.key", "-out", d + "leaf.csr", "-subj", "/CN=localhost"});
    dir.Write("ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run({"openssl", "x509", "-req", "-in", d + "leaf.csr", "-CA", d + "ca.crt", "-CAkey",
         d + "ca.key", "-CAcreateserial", "-out", d + "leaf.crt", "-days", "2", "-extfile",
         d + "ext"});
    return TestCerts{d + "ca.crt", d + "leaf.crt", d + "leaf.key"};
  }();
  return certs;
}

namespace {
void UseCert(asio::ssl::context& ctx) {
  ctx.use_certificate_chain_file(Certs().cert_file);
  ctx.use_private_key_file(Certs().key_file, asio::ssl::context::pem);
}
}  // namespace

std::shared_ptr<asio::ssl::context> ServerContext(bool mutual) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  UseCert(*ctx);
  if (mutual) {
    ctx->load_verify_file(Certs().ca_file);
    ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  return ctx;
}

std::shared_ptr<asio::ssl::context> ClientContext(bool with_cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->load_verify_file(Certs().ca_file);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  if (with_cert) UseCert(*ctx);
  return ctx;
}

void RunCo(asio::io_context& io, asio::awaitable<void> a) {
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  io.restart();
  io.run();
  io.restart();
  if (err) std::rethrow_exception(err);
  if (!done) throw std::runtime_error("coroutine did not finish");
}

Child::Child(const std::vector<std::string>& argv, const std::string& stdin_text,
             bool keep_stdin_open) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  if (!stdin_text.empty() && write(in[1], stdin_text.data(), stdin_text.size()) < 0) {
    // the child went already; the test sees what it did not send
  }
  if (keep_stdin_open) {
    stdin_ = in[1];
  } else {
    close(in[1]);
  }
}

Child::~Child() {
  if (stdin_ >= 0) close(stdin_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

bool HaveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace nk::testing
