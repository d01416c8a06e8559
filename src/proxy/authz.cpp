#include "proxy/authz.h"

#include "proxy/healthprobe.h"
#include "proxy/httproute.h"
#include "proxy/policy.h"

namespace nk::proxy {

namespace asio = boost::asio;

PolicyEvaluation::PolicyEvaluation(EventQueue events, std::shared_ptr<AccessEvents> access,
                                   l7http::Options probe)
    : events_(std::move(events)), access_(std::move(access)), paths_(probe) {}

AuthResult PolicyEvaluation::PolicyCheck(QVNConn& c) {
  PolicyDecision d = proxy::PolicyCheck(c);
  return {d.authorized, std::move(d.msg), std::move(d.err)};
}

bool PolicyEvaluation::PolicyPoller(QVNConn& c) {
  const auto& ap = c.GetHelper().ap;
  return ap && proxy::PolicyPoller(c, *ap);
}

void PolicyEvaluation::CheckAuthorization(QVNConn& c) { proxy::CheckAuthorization(c); }

void PolicyEvaluation::EventAuth(QVNConn& c, const std::string& msg) {
  if (!access_ || !events_) return;
  const auto ts = GetTrustScores(c, c.GetHelper().trustScores.get(), *c.GetHelper().clock);
  access_->EventAuth(events_, &c, msg, nullptr, &ts);
}

void PolicyEvaluation::EventUnauth(QVNConn& c, const std::string& msg) {
  if (!access_ || !events_) return;
  const auto ts = GetTrustScores(c, c.GetHelper().trustScores.get(), *c.GetHelper().clock);
  access_->eventAccessCommon(false, events_, &c, msg, nullptr, &ts);
}

asio::awaitable<bool> PolicyEvaluation::HealthCheck(QVNConn& c, stream::Stream& client,
                                                    bool https, l7parsers::Dialer& dialer) {
  std::shared_ptr<QVNConn> rec = c.shared_from_this();
  HTTPConnView view(rec, client);
  auto served = isHealthCheck(rec, https, ProbeServing{view, paths_, dialer, access_, events_});
  const bool probe = co_await std::move(served);
  co_return probe;
}

asio::awaitable<bool> PolicyEvaluation::PermissiveHealthCheck(
    QVNConn& c, std::unique_ptr<stream::Stream>& client) {
  const bool probe = co_await isPermissiveHealthCheck(c, client);
  co_return probe;
}

}  // namespace nk::proxy
