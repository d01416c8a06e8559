#pragma once
// What tests, benchmarks and fuzzers of the HTTP layer hand it in place of the agent's own
// collaborators: a login that never makes a handler, and a backend dialler to one fixed address.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "l7http/loginhook.h"
#include "l7parsers/l7.h"
#include "stream/stream.h"

namespace nk::testing {

// Every login handler is refused (created = false).
class NoLogin final : public l7http::LoginHook {
 public:
  boost::asio::awaitable<l7http::LoginResult> Login(l7http::LoginRequest) override {
    co_return l7http::LoginResult{};
  }
};

// A plain TCP connection to one address, within 10 s.
class AddressDialer final : public l7parsers::Dialer {
 public:
  explicit AddressDialer(boost::asio::ip::tcp::endpoint to) : to_(to) {}
  boost::asio::awaitable<Result> Dial() override {
    namespace asio = boost::asio;
    using boost::asio::experimental::awaitable_operators::operator||;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    asio::steady_timer limit(ex, std::chrono::seconds(10));
    auto r = co_await (s.async_connect(to_, asio::as_tuple(asio::use_awaitable)) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1)
      co_return Result{nullptr, util::Error("dial " + to_.address().to_string() + ": i/o timeout")};
    auto [ec] = std::get<0>(r);
    if (ec) co_return Result{nullptr, util::Error("dial: " + ec.message())};
    co_return Result{std::make_unique<stream::TcpStream>(std::move(s)), {}};
  }

 private:
  boost::asio::ip::tcp::endpoint to_;
};

}  // namespace nk::testing
