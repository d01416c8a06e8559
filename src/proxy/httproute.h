#pragma once
// The server side's ways into the HTTP access-control layer (src/l7http): the HTTP route of the
// carrying choice, the health-check probe served under an enforcing policy, and the view of a
// proxied connection both of them give the layer.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "l7http/facts.h"
#include "l7http/loginhook.h"
#include "l7http/server.h"
#include "l7http/stats.h"
#include "l7parsers/l7.h"
#include "proxy/authz.h"
#include "proxy/conn.h"
#include "proxy/events.h"
#include "stream/stream.h"

namespace nk::proxy {

class Proxy;

// The HTTP layer's view of one proxied connection: the client stream (already decrypted for TLS
// clients) with the record's identity, and the record's policy as it stands at each request. The
// rule check of a request is the HTTP rule check: the connection's admitted rule sets, or, for a
// request carrying extra roles from a login, the rule sets of the client's roles plus those.
class HTTPConnView final : public l7parsers::QVNConn, public l7http::PolicyView {
 public:
  HTTPConnView(std::shared_ptr<proxy::QVNConn> c, stream::Stream& client)
      : c_(std::move(c)), client_(client) {}

  // The stream: the client's.
  boost::asio::awaitable<stream::IoResult> ReadSome(boost::asio::mutable_buffer b) override {
    return client_.ReadSome(b);
  }
  boost::asio::awaitable<stream::IoResult> Write(boost::asio::const_buffer b) override {
    return client_.Write(b);
  }
  stream::ErrorCode Close() override { return client_.Close(); }
  stream::tcp::socket& Socket() override { return client_.Socket(); }
  stream::Stream* Inner() override { return &client_; }
  void SetReadDeadline(stream::TimePoint t) override { client_.SetReadDeadline(t); }
  void SetWriteDeadline(stream::TimePoint t) override { client_.SetWriteDeadline(t); }

  // The record.
  std::string ClientAddress() override { return c_->ClientAddr; }
  std::shared_ptr<X509> GetClientCertificate() override { return c_->ClientCert(); }
  std::string GetConnectionID() override { return c_->ConnectionID; }
  common::AccessTrustScoreInfo GetTrustScores(l7parsers::TrustScoreMap*) override;
  // The layer takes the health check from the facts (HTTPFacts): none here.
  std::shared_ptr<const l7parsers::HTTPHealthCheck> GetHTTPHealthCheck() override { return {}; }
  std::shared_ptr<const l7parsers::PolicyObject> PolicyObj() override { return {}; }
  Service GetServiceInfo() override { return {c_->ServiceID, nullptr, nullptr}; }
  SSL* TLSState() override;

  // Both interfaces.
  bool PolicyEnabled() override { return c_->PolicyEnabled(); }
  l7parsers::DeniedResources PolicyRuleCheck(const l7parsers::QueryRequestInfo& q) override;
  bool HasPolicy() override { return c_->PolicyObj() != nullptr; }
  bool MixedUsersAndWorkloads() override;

 private:
  std::shared_ptr<proxy::QVNConn> c_;
  stream::Stream& client_;
};

// What the HTTP layer is told of the connection once, from the record after admission.
l7http::ConnFacts HTTPFacts(const QVNConn& c, stream::Stream& client);

// The backend dialler of the probe server: the record's backend, dialled as the server path does,
// without backend TLS.
class qvnServerDialer final : public l7parsers::Dialer {
 public:
  qvnServerDialer(Proxy& p, QVNConn& c) : p_(p), c_(c) {}
  boost::asio::awaitable<Result> Dial() override;

 private:
  Proxy& p_;
  QVNConn& c_;
};

// The HTTP route of the carrying choice: every request of the connection authorised, reported,
// counted and relayed by the HTTP layer. Kafka connections go to the route in `kafka`.
class HTTPRoute final : public L7Routes {
 public:
  struct Deps {
    EventQueue events;
    std::shared_ptr<AccessEvents> access;
    std::shared_ptr<l7http::LoginHook> login;  // the agent's web login (required)
    std::shared_ptr<l7http::L7HttpStatsMap> stats;  // required
    l7http::Options opts;
    std::shared_ptr<L7Routes> kafka;  // where Kafka connections go (none: closed)
  };
  explicit HTTPRoute(Deps d);
  boost::asio::awaitable<void> HTTP(const std::shared_ptr<QVNConn>& c, stream::Stream& client,
                                    stream::Stream& backend) override;
  boost::asio::awaitable<void> Kafka(const std::shared_ptr<QVNConn>& c, stream::Stream& client,
                                     stream::Stream& backend) override;
  bool HasHTTP() const override { return true; }
  bool HasKafka() const override { return d_.kafka && d_.kafka->HasKafka(); }

 private:
  Deps d_;
};

}  // namespace nk::proxy
