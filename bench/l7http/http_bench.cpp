// Requests per second and latency through the HTTP layer, beside a direct connection to the same
// backend (and, from run.sh, HAProxy in HTTP mode). Modes:
//   http_bench backend PORT               keep-alive HTTP/1.1 backend, 100-byte answers
//   http_bench layer PORT BACKEND_PORT    the HTTP layer (permissive rule check, statistics on),
//                                         threaded as the proxy is
//   http_bench load PORT SECONDS CLIENTS  keep-alive GET load; prints req/s, p50 and p99 in µs
// Every mode listens or connects on 127.0.0.1 only. THREADS (default 2) sets the server threads.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "l7http/server.h"
#include "log/log.h"
#include "testing/l7http/doubles.h"
#include "util/clock.h"
#include "util/reactor.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

int threads() {
  const char* t = std::getenv("THREADS");
  return t ? std::max(1, std::atoi(t)) : 2;
}

void runPool(asio::io_context& io) {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads(); i++) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}

asio::awaitable<void> backendConn(tcp::socket s) {
  beast::flat_buffer buf;
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "text/plain");
  res.body() = std::string(100, 'x');
  res.prepare_payload();
  for (;;) {
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptLoop(asio::io_context& io, tcp::acceptor& acc,
                                 std::function<asio::awaitable<void>(tcp::socket)> serve) {
  for (;;) {
    // A connection's sockets and its task share one strand.
    tcp::socket s = co_await acc.async_accept(asio::make_strand(io),
                                              asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    auto ex = s.get_executor();
    asio::co_spawn(ex, serve(std::move(s)), asio::detached);
  }
}

// As in the proxy: one event loop per thread, a connection placed on the least loaded one, where
// everything of it runs.
asio::awaitable<void> placingAcceptLoop(nk::util::Reactor& loops, tcp::acceptor& acc,
                                        std::function<asio::awaitable<void>(tcp::socket)> serve) {
  for (;;) {
    const size_t i = loops.Place();
    tcp::socket s(loops.Loop(i));
    co_await acc.async_accept(s, asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(loops.Loop(i), serve(std::move(s)), [&loops, i](std::exception_ptr) {
      loops.Release(i);
    });
  }
}

class Permissive final : public nk::l7http::PolicyView {
 public:
  bool PolicyEnabled() override { return false; }
  bool HasPolicy() override { return true; }
  bool MixedUsersAndWorkloads() override { return false; }
  nk::l7parsers::DeniedResources PolicyRuleCheck(const nk::l7parsers::QueryRequestInfo&) override {
    return {};
  }
};

class Quiet final : public nk::l7parsers::AuthHandler {
 public:
  void AuthEvent(const std::string&, const nk::common::AccessTrustScoreInfo*) override {}
  void AuthEventReq(const std::string&, const nk::common::RequestInfo&,
                    const nk::common::AccessTrustScoreInfo*) override {}
  bool Permissive() override { return true; }
  void UnauthEvent(const std::string&, const nk::common::AccessTrustScoreInfo*) override {}
  void UnauthEventReq(const std::string&, const nk::common::RequestInfo&,
                      const nk::common::AccessTrustScoreInfo*) override {}
};

struct LoadState {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<int64_t> lat_ns;  // guarded by mu
  std::atomic<int64_t> errors{0};
};

asio::awaitable<void> loadConn(tcp::endpoint to, LoadState& st, Clock::time_point warm) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(to, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  beast::flat_buffer buf;
  http::request<http::empty_body> req{http::verb::get, "/bench/item", 11};
  req.set(http::field::host, "bench");
  std::vector<int64_t> mine;
  while (!st.stop) {
    auto t0 = Clock::now();
    auto [ec, n] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
    http::response<http::string_body> res;
    if (!ec) std::tie(ec, n) = co_await http::async_read(s, buf, res, asio::as_tuple(asio::use_awaitable));
    if (ec || res.result_int() != 200) {
      st.errors++;
      break;
    }
    if (t0 >= warm) mine.push_back((Clock::now() - t0).count());
  }
  std::lock_guard l(st.mu);
  st.lat_ns.insert(st.lat_ns.end(), mine.begin(), mine.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the file comment\n");
    return 2;
  }
  std::string mode = argv[1];
  auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  tcp::endpoint here(asio::ip::address_v4::loopback(), port);
  nk::log::Main().RemoveFilter("stdout");
  if (mode == "backend" || mode == "layer") {
    asio::io_context io;
    std::optional<tcp::acceptor> acc;
    if (mode == "backend") acc.emplace(io, here);
    Permissive policy;
    Quiet auth;
    nk::testing::NoLogin login;
    nk::l7http::L7HttpStatsMap stats{nk::util::Clock::Real().Now()};
    nk::l7http::Options opts;
    nk::l7http::ConnFacts facts;
    facts.ConnectionID = "cid-bench";
    tcp::endpoint back(asio::ip::address_v4::loopback(),
                       mode == "layer" ? static_cast<uint16_t>(std::atoi(argv[3])) : 0);
    if (mode == "backend") {
      asio::co_spawn(io, acceptLoop(io, *acc, backendConn), asio::detached);
    } else {
      auto serve = [&](tcp::socket s) -> asio::awaitable<void> {
        nk::stream::TcpStream client(std::move(s));
        tcp::socket b(co_await asio::this_coro::executor);
        co_await b.async_connect(back, asio::use_awaitable);
        b.set_option(tcp::no_delay(true));
        nk::stream::TcpStream backend(std::move(b));
        nk::l7http::ConnFacts f = facts;
        f.ClientAddress = nk::stream::RemoteAddress(&client);
        co_await nk::l7http::HandlePolicy(client, f, policy, backend, auth, login, stats, opts);
      };
      nk::util::Reactor loops(threads());
      tcp::acceptor lacc(loops.Loop(0), here);
      asio::co_spawn(loops.Loop(0), placingAcceptLoop(loops, lacc, serve), asio::detached);
      std::printf("ready\n");
      std::fflush(stdout);
      loops.Start({});
      for (;;) pause();
    }
    std::printf("ready\n");
    std::fflush(stdout);
    runPool(io);
    return 0;
  }
  if (mode == "load" && argc >= 5) {
    int secs = std::atoi(argv[3]), clients = std::atoi(argv[4]);
    asio::io_context io;
    LoadState st;
    auto start = Clock::now(), warm = start + std::chrono::seconds(1);
    for (int i = 0; i < clients; i++) asio::co_spawn(io, loadConn(here, st, warm), asio::detached);
    asio::steady_timer t(io, std::chrono::seconds(secs + 1));
    t.async_wait([&](auto) { st.stop = true; });
    runPool(io);
    auto elapsed = std::chrono::duration<double>(Clock::now() - warm).count();
    auto& l = st.lat_ns;
    std::sort(l.begin(), l.end());
    auto pct = [&](double p) {
      return l.empty() ? 0.0 : l[std::min(l.size() - 1, size_t(p * l.size()))] / 1000.0;
    };
    std::printf("%.0f req/s p50 %.1f us p99 %.1f us errors %lld\n", l.size() / elapsed, pct(0.5),
                pct(0.99), static_cast<long long>(st.errors.load()));
    return 0;
  }
  return 2;
}
