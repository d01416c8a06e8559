// The ClientHello peek on a connection whose client sends the input and closes: the peek must
// end without a crash, and whatever it hands back must read out exactly the bytes sent.

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "log/log.h"
#include "peek/peek.h"

namespace {

namespace asio = boost::asio;

boost::asio::awaitable<void> PeekAndReadBack(std::unique_ptr<nk::stream::TcpStream> c,
                                             std::vector<uint8_t> sent) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  auto r = co_await nk::peek::ClientHello(
      std::move(c), ctx, {std::chrono::milliseconds(50), std::chrono::milliseconds(20)});
  // Only a client that sends 0x16 alone and closes fails the peek.
  if (bool(r.err) != (sent.size() == 1 && sent[0] == 0x16)) std::abort();
  if (r.err) co_return;
  std::span<const uint8_t> head(sent.data(), std::min(sent.size(), nk::peek::kPeekBytes));
  if ((r.kind == nk::peek::Result::Kind::Tls) != nk::peek::IsClientHello(head)) std::abort();
  if (r.kind == nk::peek::Result::Kind::Tls) co_return;
  std::vector<uint8_t> got;
  uint8_t buf[7];  // an odd size, to cross the replay boundary
  for (;;) {
    auto rr = co_await r.conn->ReadSome(asio::buffer(buf));
    got.insert(got.end(), buf, buf + rr.n);
    if (rr.ec) break;
  }
  if (got != sent) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    nk::log::Main().RemoveFilter("stdout");
    return true;
  }();
  (void)quiet;
  if (size == 0 || size > 4096) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  if (write(sv[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  shutdown(sv[1], SHUT_WR);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.assign(asio::ip::tcp::v4(), sv[0]);
  asio::co_spawn(io,
                 PeekAndReadBack(std::make_unique<nk::stream::TcpStream>(std::move(s)),
                                 std::vector<uint8_t>(data, data + size)),
                 asio::detached);
  io.run();
  close(sv[1]);
  return 0;
}
