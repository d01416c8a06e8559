#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "l7parsers/seams.h"

namespace nk::l7parsers {

boost::asio::awaitable<Dialer::Result> AddressDialer::Dial() {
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

}  // namespace nk::l7parsers
