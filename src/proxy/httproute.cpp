#include "proxy/httproute.h"

#include <utility>

#include "l7http/handoff.h"
#include "log/log.h"
#include "proxy/entry.h"
#include "proxy/policy.h"

namespace nk::proxy {

namespace asio = boost::asio;

common::AccessTrustScoreInfo HTTPConnView::GetTrustScores(l7parsers::TrustScoreMap*) {
  return proxy::GetTrustScores(*c_, c_->GetHelper().trustScores.get(), *c_->GetHelper().clock);
}

SSL* HTTPConnView::TLSState() {
  for (stream::Stream* s = &client_; s; s = s->Inner()) {
    if (auto* tls = dynamic_cast<stream::TlsStream*>(s)) return tls->native_handle();
  }
  return nullptr;
}

l7parsers::DeniedResources HTTPConnView::PolicyRuleCheck(const l7parsers::QueryRequestInfo& q) {
  proxy::QVNConn& c = *c_;
  const RuleSetsPtr stored = c.AuthorizedRules();
  return l7http::HTTPRuleCheck(
      c.ConnectionID, q, c.ClientRoleMap(), *stored,
      [&c](const std::set<std::string>& roles) { return AuthorizedRolesAndRules(c, roles).second; },
      [&c](const RuleSets& rules, const l7parsers::QueryRequestInfo& req) {
        return ServerRuleCheck(c, rules, &req);
      });
}

bool HTTPConnView::MixedUsersAndWorkloads() {
  const PolicyPtr pol = c_->PolicyObj();
  return pol && pol->Spec.Options.MixedUsersAndWorkloads;
}

l7http::ConnFacts HTTPFacts(const QVNConn& c, stream::Stream& client) {
  l7http::ConnFacts f;
  f.ConnectionID = c.ConnectionID;
  f.ClientAddress = c.ClientAddr;
  f.ClientCert = c.ClientCert();
  for (stream::Stream* s = &client; s && !f.TLS; s = s->Inner()) {
    auto* tls = dynamic_cast<stream::TlsStream*>(s);
    if (!tls) continue;
    f.TLS = true;
    if (const char* sni = SSL_get_servername(tls->native_handle(), TLSEXT_NAMETYPE_host_name))
      f.ServerName = sni;
  }
  if (const auto hc = c.HTTPHealthCheck(); hc && hc->Enabled && !hc->Path.empty())
    f.Health = l7http::HealthCheck{hc->Path, hc->Method, hc->UserAgent};
  l7http::ServiceFacts& s = f.Service;
  s.ID = c.ServiceID;
  if (const ServiceSpecPtr& spec = c.SvcInfo()) {
    s.HasSpec = true;
    s.Name = spec->Name;
    s.FQDN = spec->FQDN;
    s.HTTPEnabled = spec->HTTPEnabled;
    s.OIDCEnabled = spec->OIDCEnabled;
  }
  if (const OIDCClientPtr& o = c.OIDCClientInfo()) {
    s.HasOIDC = true;
    s.OIDCClientID = o->ClientID;
    s.OIDCTrustAuth = o->TrustAuth;
    s.OIDCTrustCB = o->TrustCB;
  }
  return f;
}

asio::awaitable<l7parsers::Dialer::Result> qvnServerDialer::Dial() {
  auto r = co_await qvnDialServerBackend(p_, c_);
  co_return Result{std::move(r.value), std::move(r.err)};
}

HTTPRoute::HTTPRoute(Deps d) : d_(std::move(d)) {}

asio::awaitable<void> HTTPRoute::HTTP(const std::shared_ptr<QVNConn>& c, stream::Stream& client,
                                      stream::Stream& backend) {
  HTTPConnView view(c, client);
  AuthHandler handler(c, d_.events, d_.access, true, true);
  l7http::HTTPHandOff h;
  h.client = &client;
  h.backend = &backend;
  h.facts = HTTPFacts(*c, client);
  h.policy = &view;
  h.auth = &handler;
  h.login = d_.login.get();
  h.stats = d_.stats.get();
  h.opts = d_.opts;
  QVNConn* rec = c.get();
  h.mark_closed = [rec] {
    if (const auto& ps = rec->GetHelper().proxied) {
      ps->ClientClosed(rec->ClientAddr);
      ps->BackendClosed(rec->ClientAddr);
    }
  };
  // Awaited as a named local: g++ 12 destroys temporaries of a co_await operand too early.
  auto served = l7http::qvnServerFuseHTTP(std::move(h));
  co_await std::move(served);
}

asio::awaitable<void> HTTPRoute::Kafka(const std::shared_ptr<QVNConn>& c, stream::Stream& client,
                                       stream::Stream& backend) {
  if (d_.kafka) {
    co_await d_.kafka->Kafka(c, client, backend);
  } else {
    backend.Close();
  }
}

}  // namespace nk::proxy
