#pragma once
// What the server path asks of policy evaluation and access events: whether a client may reach
// the service its connection resolved to, whether the policy behind a carried connection has
// changed (then the decision is made again and stored in the record), the access events that
// report each decision, and the HTTP health-check probes that are served without a decision.
//
// The connection paths only call through this interface; the policy layer implements it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "l7http/server.h"
#include "l7parsers/l7.h"
#include "proxy/conn.h"
#include "proxy/events.h"
#include "stream/stream.h"
#include "util/error.h"

namespace nk::proxy {

struct AuthResult {
  bool authorized = false;
  std::string reason;  // empty when a certificate holder is authorised
  util::Error err;     // only when no decision was reached
};

class ServerAuthz {
 public:
  virtual ~ServerAuthz() = default;
  // The decision for the roles the record holds against its resolved service's policy. Runs on
  // the connection's loop, like the re-check: it reads memory and must not wait.
  virtual AuthResult PolicyCheck(QVNConn& c) = 0;
  // True when the record's policy or its attachment changed since the record last looked.
  virtual bool PolicyPoller(QVNConn& c) = 0;
  // Makes the decision again and stores it in the record (authorised flag and message).
  virtual void CheckAuthorization(QVNConn& c) = 0;
  // Access events; sent without waiting. EventAuth sends nothing for a message that contains
  // "no attached policy" in any letter case.
  virtual void EventAuth(QVNConn& c, const std::string& msg) = 0;
  virtual void EventUnauth(QVNConn& c, const std::string& msg) = 0;
  // Serves the client as an HTTP health-check probe when it is one (true): its probe requests go
  // to the backend `dialer` opens on first need. False: not a probe, or one that was refused.
  virtual boost::asio::awaitable<bool> HealthCheck(QVNConn& c, stream::Stream& client, bool https,
                                                   l7parsers::Dialer& dialer) = 0;
  // The permissive probe test: up to 1024 bytes peeked for 1 s; true for a probe. `client` may
  // be replaced by a stream that replays the peeked bytes: carry that one.
  virtual boost::asio::awaitable<bool> PermissiveHealthCheck(
      QVNConn& c, std::unique_ptr<stream::Stream>& client) = 0;
};

// Policy evaluation and access events behind the server path: the decisions of proxy/policy.h,
// the events of proxy/events.h sent to the agent's security-event queue, and the permissive probe
// test and the enforcing probe server of proxy/healthprobe.h (the HTTP layer's path server over
// the connection's view). Without a queue or events object no event is sent.
class PolicyEvaluation final : public ServerAuthz {
 public:
  // `probe`: how the probe server relays (address transparency).
  PolicyEvaluation(EventQueue events, std::shared_ptr<AccessEvents> access,
                   l7http::Options probe = {});
  AuthResult PolicyCheck(QVNConn& c) override;
  bool PolicyPoller(QVNConn& c) override;
  void CheckAuthorization(QVNConn& c) override;
  void EventAuth(QVNConn& c, const std::string& msg) override;
  void EventUnauth(QVNConn& c, const std::string& msg) override;
  boost::asio::awaitable<bool> HealthCheck(QVNConn& c, stream::Stream& client, bool https,
                                           l7parsers::Dialer& dialer) override;
  boost::asio::awaitable<bool> PermissiveHealthCheck(
      QVNConn& c, std::unique_ptr<stream::Stream>& client) override;

 private:
  EventQueue events_;
  std::shared_ptr<AccessEvents> access_;
  l7http::HttpPathServer paths_;
};

// The HTTP and Kafka inspection of a carried connection. Either may be missing: a connection that
// needs it is then refused.
class L7Routes {
 public:
  virtual ~L7Routes() = default;
  // Carries the connection through the layer until it ends; both streams are closed on return.
  virtual boost::asio::awaitable<void> HTTP(const std::shared_ptr<QVNConn>& c,
                                            stream::Stream& client, stream::Stream& backend) = 0;
  virtual boost::asio::awaitable<void> Kafka(const std::shared_ptr<QVNConn>& c,
                                             stream::Stream& client, stream::Stream& backend) = 0;
  virtual bool HasHTTP() const = 0;
  virtual bool HasKafka() const = 0;
};

}  // namespace nk::proxy
