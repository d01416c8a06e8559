// The HTTP layer's request road on outside bytes: the client stream is the fuzzer's input, read in
// pieces; the backend answers every read with a short 200 response. Requests go through Beast's
// parser under the layer's bounds, the method table, the rule check (a path rule), the relay and
// the websocket set-up.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "l7http/server.h"
#include "log/log.h"
#include "util/clock.h"
#include "testing/l7http/doubles.h"

namespace {

namespace asio = boost::asio;
using nk::stream::ErrorCode;
using nk::stream::IoResult;

class MemStream final : public nk::stream::Stream {
 public:
  MemStream(asio::io_context& io, std::string_view in, bool repeat)
      : sock_(io), in_(in), repeat_(repeat) {}
  Kind kind() const override { return Kind::Wrapper; }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override {
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    if (pos_ == in_.size() && repeat_) pos_ = 0;
    if (pos_ == in_.size()) co_return IoResult{asio::error::eof, 0};
    // Pieces of varying size, so the parser meets every split.
    size_t n = std::min({b.size(), in_.size() - pos_, size_t{1} + (pos_ * 7) % 61});
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer b) override {
    if (closed_) co_return IoResult{asio::error::broken_pipe, 0};
    co_return IoResult{{}, b.size()};
  }
  ErrorCode Close() override {
    closed_ = true;
    return {};
  }
  asio::ip::tcp::socket& Socket() override { return sock_; }

 private:
  asio::ip::tcp::socket sock_;
  std::string_view in_;
  bool repeat_;
  size_t pos_ = 0;
  bool closed_ = false;
};

class PathRule final : public nk::l7http::PolicyView {
 public:
  bool PolicyEnabled() override { return true; }
  bool HasPolicy() override { return true; }
  bool MixedUsersAndWorkloads() override { return false; }
  nk::l7parsers::DeniedResources PolicyRuleCheck(
      const nk::l7parsers::QueryRequestInfo& q) override {
    nk::l7parsers::DeniedResources d;
    for (const auto& r : q.QueryResources) {
      if (r.starts_with("/admin")) d[r] = "denied";
    }
    return d;
  }
};

class NoEvents final : public nk::l7parsers::AuthHandler {
 public:
  void AuthEvent(const std::string&, const nk::common::AccessTrustScoreInfo*) override {}
  void AuthEventReq(const std::string&, const nk::common::RequestInfo&,
                    const nk::common::AccessTrustScoreInfo*) override {}
  bool Permissive() override { return false; }
  void UnauthEvent(const std::string&, const nk::common::AccessTrustScoreInfo*) override {}
  void UnauthEventReq(const std::string&, const nk::common::RequestInfo&,
                      const nk::common::AccessTrustScoreInfo*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (nk::log::Main().RemoveFilter("stdout"), true);
  (void)quiet;
  static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  asio::io_context io;
  MemStream client(io, std::string_view(reinterpret_cast<const char*>(data), size), false);
  MemStream backend(io, kAnswer, true);
  nk::l7http::ConnFacts facts;
  facts.ConnectionID = "cid-1";
  facts.ClientAddress = "10.0.0.1:4000";
  facts.Health = nk::l7http::HealthCheck{"/health", "", ""};
  PathRule policy;
  NoEvents auth;
  nk::testing::NoLogin login;
  nk::l7http::L7HttpStatsMap stats{nk::util::Clock::Real().Now()};
  nk::l7http::Options opts;
  opts.request_level_events = true;
  asio::co_spawn(io,
                 nk::l7http::HandlePolicy(client, facts, policy, backend, auth, login, stats,
                                          opts),
                 asio::detached);
  io.run();
  return 0;
}
