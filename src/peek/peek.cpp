#include "peek/peek.h"

#include "log/log.h"

namespace nk::peek {
namespace {

namespace asio = boost::asio;

std::string HexBytes(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    if (!s.empty()) s += ' ';
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::string ErrorText(const stream::ErrorCode& ec) {
  return ec == asio::error::eof ? "EOF" : ec.message();
}

}  // namespace

bool IsClientHello(std::span<const uint8_t> b) {
  return b.size() == kPeekBytes && b[0] == 0x16 && b[1] == 0x03 &&
         (b[2] == 0x01 || b[2] == 0x02 || b[2] == 0x03) && b[5] == 0x01 && b[9] == 0x03 &&
         (b[10] == 0x01 || b[10] == 0x03);
}

asio::awaitable<Result> ClientHello(std::unique_ptr<stream::TcpStream> c,
                                    std::shared_ptr<asio::ssl::context> cfg, Limits limits) {
  if (c == nullptr || cfg == nullptr) co_return Result{nullptr, {}, util::Error("Invalid nil arg")};
  uint8_t buf[kPeekBytes];
  size_t got = 0;

  c->SetReadDeadline(stream::Clock::now() + limits.first);
  auto r = co_await c->ReadSome(asio::buffer(buf, 1));
  c->SetReadDeadline({});
  if (r.ec == asio::error::timed_out) {
    log::Info("PROXY read timed out");
    co_return Result{std::move(c), Result::Kind::Unwrapped, {}};
  }
  if (r.ec) {
    c->Close();
    co_return Result{nullptr, {}, util::Error(ErrorText(r.ec))};
  }
  got = 1;

  if (buf[0] == 0x16) {
    c->SetReadDeadline(stream::Clock::now() + limits.rest);
    while (got < kPeekBytes) {
      // The rest of a hello most often came with its first byte: taken without a wait, and
      // without the deadline's timer, while the socket holds it.
      r = co_await c->ReadSomeNow(asio::buffer(buf + got, kPeekBytes - got));
      if (r.ec == asio::error::would_block)
        r = co_await c->ReadSome(asio::buffer(buf + got, kPeekBytes - got));
      got += r.n;
      if (!r.ec) continue;
      if (r.ec == asio::error::eof && got > 1) {
        log::Info("PROXY read full hit EOF");
      } else if (r.ec == asio::error::timed_out) {
        log::Info("PROXY read timed out");
      } else {
        c->Close();
        co_return Result{nullptr, {}, util::Error(ErrorText(r.ec))};
      }
      break;
    }
    c->SetReadDeadline({});
  }

  std::span<const uint8_t> peeked(buf, got);
  log::Info("PROXY peek %d bytes: %s", got, HexBytes(peeked));
  bool hello = IsClientHello(peeked);
  log::Info(hello ? "PROXY TLS client hello" : "PROXY not TLS client hello");
  stream::ReplaySocket s(std::move(c->Socket()), std::vector<uint8_t>(peeked.begin(), peeked.end()),
                         c->AtEof());
  if (!hello)
    co_return Result{std::make_unique<Conn>(std::move(s), c->Known()), Result::Kind::Plain, {}};
  co_return Result{std::make_unique<stream::TlsStream>(std::move(s), std::move(cfg),
                                                       stream::TlsStream::Role::server,
                                                       c->Known()),
                   Result::Kind::Tls,
                   {}};
}

}  // namespace nk::peek
