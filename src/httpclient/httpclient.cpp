#include "httpclient/httpclient.h"

#include "httpclient/lookup.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "util/gofmt.h"

namespace nk::httpclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kStreamPiece = 64 * 1024;

util::Error Failed(std::string_view what, const error_code& ec) {
  return util::Error(std::string(what) + ": " + ec.message());
}

util::Error TimedOut(util::Duration timeout) {
  return util::Error("request timed out after " + util::DurationString(timeout));
}

// Where one request connects: a Unix socket, or the addresses found for a TCP host.
struct Peer {
  std::string unix_path;
  Tcp::resolver::results_type addrs;
};

}  // namespace

util::Result<Tcp::resolver::results_type> Resolve(const std::string& host, const std::string& port,
                                                  SteadyTime deadline, util::Duration timeout) {
  using Found = std::pair<error_code, Tcp::resolver::results_type>;
  auto lookup = [host, port](Tcp::resolver::flags flags) {
    asio::io_context ioc;
    Tcp::resolver resolver(ioc);
    Found f;
    f.second = resolver.resolve(host, port, flags, f.first);
    return f;
  };
  if (auto [ec, addrs] = lookup(Tcp::resolver::numeric_host); !ec) return {addrs, {}};
  std::packaged_task<Found()> task([lookup] { return lookup({}); });
  auto found = task.get_future();
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    return {{}, util::Error(std::string("lookup of ") + host + ": " + e.what())};
  }
  if (found.wait_until(deadline) != std::future_status::ready) return {{}, TimedOut(timeout)};
  auto [ec, addrs] = found.get();
  if (ec) return {{}, Failed("lookup of " + host, ec)};
  return {addrs, {}};
}

namespace {

asio::awaitable<error_code> Connect(Tcp::socket& s, const Peer& p) {
  auto [ec, endpoint] = co_await asio::async_connect(s, p.addrs, kNoThrow);
  co_return ec;
}

asio::awaitable<error_code> Connect(Local::socket& s, const Peer& p) {
  auto [ec] = co_await s.async_connect(Local::endpoint(p.unix_path), kNoThrow);
  co_return ec;
}

http::request<http::empty_body> MakeRequest(const ParsedURL& u, const Headers& headers) {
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

  // Runs the coroutine to completion or until the deadline, after which the socket is closed and
  // the coroutine drains with "operation aborted". Returns the coroutine's error or the time-out.
  util::Error RunUntil(SteadyTime deadline, util::Duration timeout,
                       asio::awaitable<util::Error> op) {
    std::optional<util::Error> result;
    asio::co_spawn(ioc, std::move(op), [&](std::exception_ptr e, util::Error err) {
      result = e ? util::Error("request failed") : err;
    });
    ioc.run_until(deadline);
    if (!result) {
      error_code ignored;
      sock.close(ignored);
      ioc.restart();
      ioc.run();
      return TimedOut(timeout);
    }
    return *result;
  }
};

template <class Socket>
class SocketStream final : public Stream {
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
util::Result<Response> DoGet(const Peer& peer, const ParsedURL& u, const Headers& headers,
                             SteadyTime deadline, util::Duration timeout, size_t max_body) {
  Conn<Socket> c;
  Response resp;
  auto op = [&]() -> asio::awaitable<util::Error> {
    if (auto ec = co_await Connect(c.sock, peer)) co_return Failed("connect", ec);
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
  util::Result<Response> r;
  r.err = c.RunUntil(deadline, timeout, op());
  if (!r.err) r.value = std::move(resp);
  return r;
}

template <class Socket>
util::Result<std::unique_ptr<Stream>> DoGetStream(const Peer& peer, const ParsedURL& u,
                                                  const Headers& headers, SteadyTime deadline,
                                                  util::Duration timeout) {
  auto s = std::make_unique<SocketStream<Socket>>();
  s->parser.body_limit(boost::none);
  auto op = [&]() -> asio::awaitable<util::Error> {
    auto& c = *s->conn;
    if (auto ec = co_await Connect(c.sock, peer)) co_return Failed("connect", ec);
    auto req = MakeRequest(u, headers);
    if (auto [ec, n] = co_await http::async_write(c.sock, req, kNoThrow); ec) {
      co_return Failed("write", ec);
    }
    if (auto [ec, n] = co_await http::async_read_header(c.sock, c.buf, s->parser, kNoThrow); ec) {
      co_return Failed("read", ec);
    }
    co_return util::Error();
  };
  util::Result<std::unique_ptr<Stream>> r;
  r.err = s->conn->RunUntil(deadline, timeout, op());
  if (!r.err) r.value = std::move(s);
  return r;
}

// The peer of a request to u through ep, found before the deadline.
util::Result<Peer> FindPeer(const Endpoint& ep, const ParsedURL& u, SteadyTime deadline,
                            util::Duration timeout) {
  Peer p;
  if (!ep.UnixPath.empty()) {
    p.unix_path = ep.UnixPath;
    return {p, {}};
  }
  auto addrs = Resolve(u.Host, u.Port, deadline, timeout);
  p.addrs = std::move(addrs.value);
  return {p, addrs.err};
}

// An error that says which request failed, as in `Get "http://host/": connect: ...`.
util::Error InRequest(std::string_view url, const util::Error& err) {
  return util::Error(util::gofmt("Get %q: %s", url, err.What()));
}

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

util::Result<ParsedURL> ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) {
    return {{}, util::Error("unsupported URL (only http:// is read): " + std::string(url))};
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?");
  ParsedURL u;
  u.HostPort = std::string(rest.substr(0, slash));
  u.Target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.Target[0] == '?') u.Target.insert(0, "/");
  for (char c : u.HostPort + u.Target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return {{}, util::Error("URL with blank or control character: " + std::string(url))};
    }
  }
  // host, host:port, [v6] or [v6]:port; an empty port means the default, as an absent one does.
  std::string_view hp = u.HostPort, port;
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || (close + 1 < hp.size() && hp[close + 1] != ':')) {
      return {{}, util::Error("URL with a malformed IPv6 host: " + std::string(url))};
    }
    u.Host = std::string(hp.substr(1, close - 1));
    port = hp.substr(std::min(close + 2, hp.size()));
  } else if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    u.Host = std::string(hp.substr(0, colon));
    port = hp.substr(colon + 1);
  } else {
    u.Host = std::string(hp);
  }
  if (u.Host.empty()) return {{}, util::Error("URL without host: " + std::string(url))};
  u.Port = port.empty() ? "80" : std::string(port);
  return {u, {}};
}

util::Result<Response> Client::Get(std::string_view url, const Headers& headers) const {
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout_;
  auto u = ParseURL(url);
  if (u.err) return {{}, InRequest(url, u.err)};
  auto peer = FindPeer(ep_, u.value, deadline, timeout_);
  if (peer.err) return {{}, InRequest(url, peer.err)};
  auto r = peer.value.unix_path.empty()
               ? DoGet<Tcp::socket>(peer.value, u.value, headers, deadline, timeout_, max_body_)
               : DoGet<Local::socket>(peer.value, u.value, headers, deadline, timeout_, max_body_);
  if (r.err) r.err = InRequest(url, r.err);
  return r;
}

util::Result<std::unique_ptr<Stream>> Client::GetStream(std::string_view url,
                                                        const Headers& headers) const {
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout_;
  auto u = ParseURL(url);
  if (u.err) return {nullptr, InRequest(url, u.err)};
  auto peer = FindPeer(ep_, u.value, deadline, timeout_);
  if (peer.err) return {nullptr, InRequest(url, peer.err)};
  auto r = peer.value.unix_path.empty()
               ? DoGetStream<Tcp::socket>(peer.value, u.value, headers, deadline, timeout_)
               : DoGetStream<Local::socket>(peer.value, u.value, headers, deadline, timeout_);
  if (r.err) r.err = InRequest(url, r.err);
  return r;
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

}  // namespace nk::httpclient
