#include "proxy/kafka.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kafkawire/bridge.h"
#include "kafkawire/kparser.h"
#include "proxy/policy.h"
#include "proxy/splice.h"
#include "util/gofmt.h"

namespace nk::proxy {

namespace asio = boost::asio;
namespace kw = kafkawire;

namespace {

constexpr auto kKafkaTuple = asio::as_tuple(asio::use_awaitable);

// The record's policy as the request pump asks it: the rule check runs against the rule sets the
// record holds now (the re-check may replace them while the connection lasts).
class RecordPolicy final : public kw::BridgePolicy {
 public:
  explicit RecordPolicy(QVNConn& c) : c_(c) {}
  std::string RemoteAddr() const override { return c_.ClientAddr; }
  kw::DeniedTopics L7RuleCheck(const kw::QueryRequestInfo& r) override {
    l7parsers::QueryRequestInfo q;
    q.RequestID = r.RequestID;
    q.QueryType = r.QueryType;
    q.QueryCRUDType = r.QueryCRUDType;
    q.QueryResources = r.QueryResources;
    const RuleSetsPtr rules = c_.AuthorizedRules();
    return ServerRuleCheck(c_, *rules, &q);
  }
  bool PolicyEnabled() const override { return c_.PolicyEnabled(); }

 private:
  QVNConn& c_;
};

// Access events with the request, and the proxied-state entry of the client.
class RecordHooks final : public kw::BridgeHooks {
 public:
  RecordHooks(QVNConn& c, const KafkaSettings& s) : c_(c), s_(s) {}
  void Event(bool authorised, const std::string& reason, const kw::KafkaRequestInfo& info) override {
    if (!s_.access || !s_.events) return;
    common::RequestInfo req;
    req.Protocol = info.Protocol;
    req.RequestType = info.RequestType;
    req.QueryCRUDTypes = info.QueryCRUDTypes;
    req.QueryResources = info.QueryResources;
    if (authorised)
      s_.access->EventAuth(s_.events, &c_, reason, &req);
    else
      s_.access->eventAccessCommon(false, s_.events, &c_, reason, &req);
  }
  void Closed(kw::HalfClose which, const std::string& addr) override {
    const auto& ps = c_.GetHelper().proxied;
    if (!ps) return;
    switch (which) {
      case kw::HalfClose::kClientRead: ps->ClientReadClosed(addr); break;
      case kw::HalfClose::kClientWrite: ps->ClientWriteClosed(addr); break;
      case kw::HalfClose::kBackendRead: ps->BackendReadClosed(addr); break;
      case kw::HalfClose::kBackendWrite: ps->BackendWriteClosed(addr); break;
    }
  }

 private:
  QVNConn& c_;
  const KafkaSettings& s_;
};

// The next frame of one direction. The end of the stream between frames is kEnd.
asio::awaitable<kw::FrameReader::State> NextFrame(stream::Stream& in, std::string& frame,
                                                  util::Error& err) {
  kw::FrameReader fr;
  for (;;) {
    const std::span<char> room = fr.Room();
    const stream::IoResult r = co_await in.ReadSome(asio::buffer(room.data(), room.size()));
    kw::FrameReader::State st = kw::FrameReader::kMore;
    if (r.n > 0) st = fr.Got(r.n, err);
    if (st == kw::FrameReader::kMore && r.ec) {
      const std::error_code ec = r.ec == asio::error::eof ? std::error_code() : std::error_code(r.ec);
      st = fr.End(ec, err);
    }
    if (st == kw::FrameReader::kMore) continue;
    frame = fr.Take();
    co_return st;
  }
}

// Client to broker. Returns after its half-closes.
asio::awaitable<void> ToKafka(stream::Stream& kafka, stream::Stream& client,
                              kw::RequestPump& pump, kw::BridgeHooks& hooks) {
  const std::string& addr = pump.addr();
  bool failed = false;
  for (;;) {
    std::string frame;
    util::Error err;
    const kw::FrameReader::State st = co_await NextFrame(client, frame, err);
    if (st == kw::FrameReader::kEnd) {
      pump.klog().Info("Request channel is closed: %s", addr);
      break;
    }
    if (st == kw::FrameReader::kFailed) {
      if (!frame.empty())
        log::Warn("Missing these bytes in request!!!!: %v with err: %v",
                  util::gofmt("%d bytes", frame.size()), err.What());
      pump.klog().Error("GetQueryRequestData %s err: %s", addr, err.What());
      failed = true;
      break;
    }
    kw::QueryRequestInfo r =
        kw::ParseRequestFrame(std::make_shared<const std::string>(std::move(frame)));
    const kw::PumpStep step = pump.OnRequest(r);
    if (step.fail) {
      failed = true;
      break;
    }
    const stream::IoResult w = co_await kafka.Write(asio::buffer(*step.out));
    if (w.ec) {
      pump.WriteFailed(w.ec, w.n, step.out->size());
      failed = true;
      break;
    }
  }
  if (failed) {
    tcpCloseRead(&client);
    hooks.Closed(kw::HalfClose::kClientRead, addr);
    log::Info("Closed client connection's read side: %s", addr);
  }
  const std::string closed = co_await tcpCloseWrite(&kafka);
  log::Debug("PROXY %s", closed);
  hooks.Closed(kw::HalfClose::kBackendWrite, addr);
  log::Info("Closed kafka connection's write side: %s", addr);
}

// Broker to client. Returns after its half-closes.
asio::awaitable<void> FromKafka(stream::Stream& kafka, stream::Stream& client,
                                kw::ResponsePump& pump, kw::BridgeHooks& hooks) {
  const std::string& addr = pump.addr();
  log::Logger& klog = pump.klog();
  bool failed = false;
  for (;;) {
    std::string frame;
    util::Error err;
    const kw::FrameReader::State st = co_await NextFrame(kafka, frame, err);
    if (st == kw::FrameReader::kEnd) {
      klog.Info("Response channel is closed: %s", addr);
      break;
    }
    if (st == kw::FrameReader::kFailed) {
      if (!frame.empty())
        log::Warn("Missing these bytes in response: %v err: %v",
                  util::gofmt("%d bytes", frame.size()), err.What());
      klog.Error("GetResponseData %s err: %s", addr, err.What());
      failed = true;
      break;
    }
    const kw::ResponseInfo s =
        kw::ParseResponseFrame(std::make_shared<const std::string>(std::move(frame)));
    const kw::PumpStep step = pump.OnResponse(s);
    if (step.fail) {
      failed = true;
      break;
    }
    const stream::IoResult w = co_await client.Write(asio::buffer(*step.out));
    if (w.ec) {
      pump.WriteFailed(w.ec, w.n, step.out->size());
      failed = true;
      break;
    }
  }
  if (failed) {
    tcpCloseRead(&kafka);
    hooks.Closed(kw::HalfClose::kBackendRead, addr);
    klog.Info("Closed kafka connection's read side: %s", addr);
  }
  const std::string closed = co_await tcpCloseWrite(&client);
  log::Debug("PROXY %s", closed);
  hooks.Closed(kw::HalfClose::kClientWrite, addr);
  klog.Info("Closed client connection's write side: %s", addr);
}

}  // namespace

asio::awaitable<void> qvnServerFuseKafka(QVNConn& c, stream::Stream* client,
                                         stream::Stream* backend, const KafkaSettings& s) {
  const std::string addr = c.ClientAddr;
  struct OnExit {
    QVNConn& c;
    stream::Stream* client;
    stream::Stream* backend;
    const std::string& addr;
    ~OnExit() {
      if (client) client->Close();
      if (backend) backend->Close();
      if (const auto& ps = c.GetHelper().proxied) {
        ps->ClientClosed(addr);
        ps->BackendClosed(addr);
      }
      log::Info("PROXY closed kafka connection %s", addr);
    }
  } onExit{c, client, backend, addr};
  if (!client || !backend || !s.events) {
    log::Error("PROXY invalid nil arg");
    co_return;
  }
  if (addr.empty()) {
    log::Error("PROXY remote address is nil");
    co_return;
  }

  kw::BridgeOptions opts;
  opts.requestLevelEvents = s.requestLevelEvents;
  opts.kafkaLog = s.kafkaLog.get();
  RecordPolicy policy(c);
  RecordHooks hooks(c, s);
  kw::PCSync sync;
  kw::RequestPump requests(policy, sync, hooks, opts);
  kw::ResponsePump responses(addr, sync, opts);

  // The pumps reference this frame: it returns only after both have ended.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  const auto ex = co_await asio::this_coro::executor;
  // The done queue: one value per pump, room for both so neither waits.
  asio::experimental::channel<void(boost::system::error_code, int)> done(ex, 2);
  auto report = [&done, &addr](int which) {
    return [&done, &addr, which](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          log::Error("PROXY kafka pump %d of %s failed: %s", which, addr, x.what());
        } catch (...) {
          log::Error("PROXY kafka pump %d of %s failed", which, addr);
        }
      }
      done.try_send(boost::system::error_code(), which);
    };
  };
  asio::co_spawn(ex, ToKafka(*backend, *client, requests, hooks), report(0));
  asio::co_spawn(ex, FromKafka(*backend, *client, responses, hooks), report(1));

  co_await done.async_receive(kKafkaTuple);
  {
    using asio::experimental::awaitable_operators::operator||;
    asio::steady_timer timer(ex, s.secondDirection);
    auto second = co_await (done.async_receive(kKafkaTuple) || timer.async_wait(kKafkaTuple));
    if (second.index() == 0) co_return;
  }
  // The second direction outran its limit: the close ends it.
  log::Info("PROXY kafka connection %s: second direction timed out", addr);
  client->Close();
  backend->Close();
  co_await done.async_receive(kKafkaTuple);
}

asio::awaitable<void> L7Inspection::HTTP(const std::shared_ptr<QVNConn>& c,
                                         stream::Stream& client, stream::Stream& backend) {
  log::Warn("PROXY [%s] PCTRL http inspection is not part of this build: closing %s",
            c->ConnectionID, c->ClientAddr);
  client.Close();
  backend.Close();
  co_return;
}

asio::awaitable<void> L7Inspection::Kafka(const std::shared_ptr<QVNConn>& c,
                                          stream::Stream& client, stream::Stream& backend) {
  co_await qvnServerFuseKafka(*c, &client, &backend, kafka_);
}

}  // namespace nk::proxy
