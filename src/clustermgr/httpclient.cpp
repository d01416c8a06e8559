#include "clustermgr/httpclient.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace nk::clustermgr {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kStreamPiece = 64 * 1024;

util::Error Failed(std::string_view what, const error_code& ec) {
  return util::Error(std::string(what) + ": " + ec.message());
}

asio::awaitable<error_code> Connect(Tcp::socket& s, const HTTPEndpoint& ep) {
  Tcp::resolver resolver(s.get_executor());
  auto [ec, results] = co_await resolver.async_resolve(ep.Host, ep.Port, kNoThrow);
  if (ec) co_return ec;
  auto [cec, endpoint] = co_await asio::async_connect(s, results, kNoThrow);
  co_return cec;
}

asio::awaitable<error_code> Connect(Local::socket& s, const HTTPEndpoint& ep) {
  auto [ec] = co_await s.async_connect(Local::endpoint(ep.UnixPath), kNoThrow);
  co_return ec;
}

http::request<http::empty_body> MakeRequest(const ParsedURL& u, const HTTPHeaders& headers) {
  http::request<http::empty_body> req{http::verb::get, u.Target, 11};
  req.set(http::field::host, u.HostPort);
  req.set(http::field::user_agent, "nodekeep");
  for (const auto& [k, v] : headers) req.set(k, v);
  return req;
}

// One connection: an io_context of its own, the socket and the read buffer.
template <class Socket>
struct Conn {
  asio::io_context ioc;
  Socket sock{ioc};
  beast::flat_buffer buf;

  // Runs the coroutine to completion or until the time-out, after which the socket is closed and
  // the coroutine drains with "operation aborted". Returns the coroutine's error or the time-out.
  util::Error RunWithin(util::Duration timeout, asio::awaitable<util::Error> op) {
    std::optional<util::Error> result;
    asio::co_spawn(ioc, std::move(op), [&](std::exception_ptr e, util::Error err) {
      result = e ? util::Error("request failed") : err;
    });
    ioc.run_for(timeout);
    if (!result) {
      error_code ignored;
      sock.close(ignored);
      ioc.restart();
      ioc.run();
      return util::Error("request timed out after " + util::DurationString(timeout));
    }
    return *result;
  }
};

template <class Socket>
class Stream final : public HTTPStream {
 public:
  std::unique_ptr<Conn<Socket>> conn = std::make_unique<Conn<Socket>>();
  http::response_parser<http::buffer_body> parser;

  int StatusCode() const override { return parser.get().result_int(); }

  util::Error ReadSome(std::string& out, bool& end) override {
    end = false;
    if (parser.is_done()) {
      end = true;
      return {};
    }
    std::array<char, kStreamPiece> piece;
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    error_code ec;
    http::read_some(conn->sock, conn->buf, parser, ec);
    out.append(piece.data(), piece.size() - parser.get().body().size);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::end_of_stream) {
      end = true;
      return {};
    }
    if (ec) return Failed("read", ec);
    end = parser.is_done();
    return {};
  }
};

template <class Socket>
util::Result<HTTPResponse> DoGet(const HTTPEndpoint& ep, const ParsedURL& u,
                                 const HTTPHeaders& headers, util::Duration timeout,
                                 size_t max_body) {
  Conn<Socket> c;
  HTTPResponse resp;
  auto op = [&]() -> asio::awaitable<util::Error> {
    if (auto ec = co_await Connect(c.sock, ep)) co_return Failed("connect", ec);
    auto req = MakeRequest(u, headers);
    if (auto [ec, n] = co_await http::async_write(c.sock, req, kNoThrow); ec) {
      co_return Failed("write", ec);
    }
    http::response_parser<http::string_body> p;
    p.body_limit(max_body);
    if (auto [ec, n] = co_await http::async_read(c.sock, c.buf, p, kNoThrow); ec) {
      if (ec == http::error::body_limit) {
        co_return util::Error("answer body larger than " + std::to_string(max_body) + " bytes");
      }
      co_return Failed("read", ec);
    }
    resp.StatusCode = p.get().result_int();
    resp.Body = std::move(p.get().body());
    co_return util::Error();
  };
  util::Result<HTTPResponse> r;
  r.err = c.RunWithin(timeout, op());
  if (!r.err) r.value = std::move(resp);
  return r;
}

template <class Socket>
util::Result<std::unique_ptr<HTTPStream>> DoGetStream(const HTTPEndpoint& ep, const ParsedURL& u,
                                                      const HTTPHeaders& headers,
                                                      util::Duration timeout) {
  auto s = std::make_unique<Stream<Socket>>();
  s->parser.body_limit(boost::none);
  auto op = [&]() -> asio::awaitable<util::Error> {
    auto& c = *s->conn;
    if (auto ec = co_await Connect(c.sock, ep)) co_return Failed("connect", ec);
    auto req = MakeRequest(u, headers);
    if (auto [ec, n] = co_await http::async_write(c.sock, req, kNoThrow); ec) {
      co_return Failed("write", ec);
    }
    if (auto [ec, n] = co_await http::async_read_header(c.sock, c.buf, s->parser, kNoThrow); ec) {
      co_return Failed("read", ec);
    }
    co_return util::Error();
  };
  util::Result<std::unique_ptr<HTTPStream>> r;
  r.err = s->conn->RunWithin(timeout, op());
  if (!r.err) r.value = std::move(s);
  return r;
}

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

util::Result<ParsedURL> ParseHTTPURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return {{}, util::Error("unsupported URL (only http:// is read): " + std::string(url))};
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?");
  ParsedURL u;
  u.HostPort = std::string(rest.substr(0, slash));
  if (u.HostPort.empty()) return {{}, util::Error("URL without host: " + std::string(url))};
  u.Target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.Target[0] == '?') u.Target.insert(0, "/");
  for (char c : u.HostPort + u.Target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return {{}, util::Error("URL with blank or control character: " + std::string(url))};
    }
  }
  return {u, {}};
}

util::Result<HTTPResponse> HTTPClient::Get(std::string_view url, const HTTPHeaders& headers) const {
  auto u = ParseHTTPURL(url);
  if (u.err) return {{}, u.err};
  if (!ep_.UnixPath.empty())
    return DoGet<Local::socket>(ep_, u.value, headers, timeout_, max_body_);
  return DoGet<Tcp::socket>(ep_, u.value, headers, timeout_, max_body_);
}

util::Result<std::unique_ptr<HTTPStream>> HTTPClient::GetStream(std::string_view url,
                                                                const HTTPHeaders& headers) const {
  auto u = ParseHTTPURL(url);
  if (u.err) return {nullptr, u.err};
  if (!ep_.UnixPath.empty()) return DoGetStream<Local::socket>(ep_, u.value, headers, timeout_);
  return DoGetStream<Tcp::socket>(ep_, u.value, headers, timeout_);
}

std::string EscapeURLComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace nk::clustermgr
