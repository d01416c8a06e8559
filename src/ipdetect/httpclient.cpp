#include "ipdetect/httpclient.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>

#include "util/gofmt.h"

namespace nk::ipdetect {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct Url {
  std::string host;
  std::string port = "80";
  std::string target = "/";
};

util::Result<Url> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) {
    return {{}, util::Error(util::gofmt("unsupported URL %q: only http:// is spoken", url))};
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Url u;
  if (slash != std::string_view::npos) u.target = std::string(rest.substr(slash));
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {{}, util::Error(util::gofmt("bad URL %q", url))};
    u.host = std::string(authority.substr(1, close - 1));
    authority = authority.substr(close + 1);
    if (!authority.empty()) {
      if (authority[0] != ':') return {{}, util::Error(util::gofmt("bad URL %q", url))};
      u.port = std::string(authority.substr(1));
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.host = std::string(authority);
  }
  if (u.host.empty() || u.port.empty()) return {{}, util::Error(util::gofmt("bad URL %q", url))};
  return {u, {}};
}

}  // namespace

util::Result<HttpResponse> HttpClient::Get(
    std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers) const {
  auto parsed = ParseUrl(url);
  if (parsed.err) return {{}, parsed.err};
  const auto& u = parsed.value;  // not a structured binding: clang 14 cannot capture those
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  util::Result<HttpResponse> out;
  bool finished = false;
  asio::io_context ioc;  // destroyed first: an unfinished request is dropped with it

  auto get = [&]() -> asio::awaitable<void> {
    tcp::resolver resolver(ioc);
    auto endpoints = co_await resolver.async_resolve(u.host, u.port, asio::use_awaitable);
    beast::tcp_stream stream(ioc);
    stream.expires_at(deadline);  // one deadline for every following step
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    http::request<http::empty_body> req{http::verb::get, u.target, 11};
    req.set(http::field::host, u.port == "80" ? u.host : u.host + ":" + u.port);
    req.set(http::field::user_agent, "nodekeep");
    for (const auto& [k, v] : headers) req.set(k, v);
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    co_await http::async_read_header(stream, buf, parser, asio::use_awaitable);
    out.value.StatusCode = static_cast<int>(parser.get().result_int());
    if (out.value.StatusCode >= 200 && out.value.StatusCode <= 299) {
      co_await http::async_read(stream, buf, parser, asio::use_awaitable);
      out.value.Body = std::move(parser.get().body());
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  };
  asio::co_spawn(ioc, get, [&](std::exception_ptr e) {
    finished = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out.err = util::Error(util::gofmt("Get %q: %s", url, ex.what()));
    }
  });
  ioc.run_until(deadline);
  if (!finished) {
    return {{},
            util::Error(util::gofmt("Get %q: time-out exceeded while awaiting the answer", url))};
  }
  return out;
}

}  // namespace nk::ipdetect
