#include "l7http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "common/gotime.h"
#include "l7http/internal.h"
#include "l7http/logtext.h"
#include "l7http/normpath.h"
#include "l7http/pages.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace nk::l7http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr auto kServeTuple = asio::as_tuple(asio::use_awaitable);

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<stream::ErrorCode> sendPage(Side& c, http::status st, std::string_view page,
                                            bool keep_alive) {
  http::response<http::string_body> r{st, 11};
  r.set(http::field::content_type, "text/html; charset=utf-8");
  r.body() = std::string(page);
  r.keep_alive(keep_alive);
  r.prepare_payload();
  c.watch.Start(stream::Clock::now() + c.page_timeout);
  auto [ec, n] = co_await WriteAnswer(c, r);
  co_return c.watch.End(ec);
}

// A client certificate of a workload rather than a user.
bool workloadCertificate(X509* cert) {
  if (cert == nullptr) return false;
  X509_NAME* subject = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i < 0) return false;
  ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
  std::string_view v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                     static_cast<size_t>(ASN1_STRING_length(cn)));
  return v.starts_with("Sorvel Client") || v.starts_with("Sorvel Nodekeep");
}

std::string decodedPath(std::string_view escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size(); i++) {
    if (escaped[i] == '%' && i + 2 < escaped.size()) {
      out += static_cast<char>(std::stoi(std::string(escaped.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

bool isHealthProbe(const ConnFacts& f, const http::request_header<>& h, const std::string& path) {
  if (!f.Health) return false;
  const HealthCheck& hc = *f.Health;
  std::string want;
  if (NormalisePath(hc.Path, want) == PathVerdict::Malformed) want = hc.Path;
  if (path != want) return false;
  std::string_view m = h.method_string();
  if (!(hc.Method.empty() ? m == "GET" : m == hc.Method)) return false;
  return hc.UserAgent.empty() || h[http::field::user_agent] == hc.UserAgent;
}

// Adds one request to the statistics on every way out of the handling.
struct StatsOnExit {
  explicit StatsOnExit(L7HttpStatsMap& s) : stats(s) {}
  StatsOnExit(const StatsOnExit&) = delete;
  StatsOnExit& operator=(const StatsOnExit&) = delete;
  L7HttpStatsMap& stats;
  L7HttpStatsKey key;
  RequestCounts counts;
  ~StatsOnExit() { stats.Record(key, counts); }
};

// The OIDC client as the relying-party line shows it: its record's fields, without the secret
// (which the HTTP layer is never given).
std::string relyingParty(const ServiceFacts& svc) {
  return util::gofmt("{TrustAuth:%s TrustCB:%s ClientID:%s}", svc.OIDCTrustAuth, svc.OIDCTrustCB,
                     svc.OIDCClientID);
}

std::string goTime(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
  if (nsec < 0) {
    sec--;
    nsec += 1'000'000'000;
  }
  return common::Time::UnixUTC(sec, static_cast<int32_t>(nsec)).String();
}

// The token roles record with its field names (the token itself is not part of it).
std::string tokenRolesText(const l7parsers::TokenRoles& r) {
  return util::gofmt(
      "{Audience:%s RoleNames:%v RoleIDs:%v RoleVersions:%v RolesExpire:%s TokenExpires:%s}",
      r.Audience, r.RoleNames, r.RoleIDs, r.RoleVersions, goTime(r.RolesExpire),
      goTime(r.TokenExpires));
}

// The body bytes of an answer that reached the client: what was written beyond its header.
size_t bodyBytesWritten(const http::response<http::string_body>& r, size_t written) {
  std::ostringstream header;
  header << r.base();
  const size_t h = header.str().size();
  return written > h ? written - h : 0;
}

enum class Next { Serve, End };

class PolicyHandler {
 public:
  PolicyHandler(Side& c, Side& b, const ConnFacts& f, PolicyView& policy,
                l7parsers::AuthHandler& auth, LoginHook& login, L7HttpStatsMap& stats,
                const Options& o)
      : c_(c),
        b_(b),
        f_(f),
        policy_(policy),
        auth_(auth),
        login_(login),
        stats_(stats),
        o_(o),
        workload_(workloadCertificate(f.ClientCert.get())) {}

  asio::awaitable<Next> Serve(RequestParser& p);

 private:
  asio::awaitable<Next> road(RequestParser& p, std::optional<StatsOnExit>& st);
  asio::awaitable<Next> carry(RequestParser& p, const std::string& path, RequestCounts& counts);
  asio::awaitable<util::Result<std::string>> readBodyWhole(RequestParser& p, size_t limit);
  // How the writing of the login's callback page or callback answer went.
  void logLoginWrite(const LoginResult& r, stream::ErrorCode ec, size_t written) const;
  // After an answer of the layer's own: whether the connection can serve the next request.
  asio::awaitable<Next> answered(RequestParser& p, stream::ErrorCode ec) {
    if (ec || !keep_) co_return Next::End;
    if (body_taken_) co_return Next::Serve;
    // (no co_await inside && or ||: g++ 12 miscompiles it)
    bool drained = co_await DiscardBody(c_, p, o_);
    co_return drained ? Next::Serve : Next::End;
  }

  Side& c_;
  Side& b_;
  const ConnFacts& f_;
  PolicyView& policy_;
  l7parsers::AuthHandler& auth_;
  LoginHook& login_;
  L7HttpStatsMap& stats_;
  const Options& o_;
  const bool workload_;      // the client certificate, fixed for the connection, is a workload's
  bool keep_ = false;        // the request asked to keep the connection
  bool body_taken_ = false;  // the login read the request's body
};

asio::awaitable<Next> PolicyHandler::Serve(RequestParser& p) {
  keep_ = p.get().keep_alive();
  body_taken_ = false;
  c_.hsts.clear();
  std::optional<StatsOnExit> st;
  std::string failure;
  try {
    co_return co_await road(p, st);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The detail goes to the log only; the client gets a generic answer.
  log::Error("PROXY [%s] recovered from panic: %s", f_.ConnectionID, failure);
  auto ec = co_await SendText(c_, http::status::internal_server_error, "Internal Server Error",
                              false);
  (void)ec;
  co_return Next::End;
}

asio::awaitable<Next> PolicyHandler::road(RequestParser& p, std::optional<StatsOnExit>& st) {
  const auto& h = p.get();
  std::string method(h.method_string());
  // The path is judged, counted, reported and forwarded in its normalised form.
  NormalTarget nt = NormaliseTarget(h.target());
  if (nt.verdict == PathVerdict::Malformed) {
    co_return co_await answered(
        p, co_await SendText(c_, http::status::bad_request, "Bad Request", false));
  }
  if (nt.verdict == PathVerdict::Ambiguous && policy_.PolicyEnabled()) {
    if (nt.odd_authority) {
      log::Info("PROXY [%s] request %s %s refused: its target's authority names no host",
                f_.ConnectionID, method, TextForLog(h.target()));
    } else {
      log::Info("PROXY [%s] request %s %s refused: its path may be read as other segments",
                f_.ConnectionID, method, nt.path);
    }
    co_return co_await answered(
        p, co_await SendText(c_, http::status::bad_request, "Bad Request", false));
  }
  // "*" names no resource: only OPTIONS asks about it.
  if (nt.path.empty() && method != "OPTIONS" && policy_.PolicyEnabled()) {
    log::Info("PROXY [%s] request %s %s refused: its target names no path", f_.ConnectionID, method,
              nt.target);
    co_return co_await answered(
        p, co_await SendText(c_, http::status::bad_request, "Bad Request", false));
  }
  p.get().target(nt.target);
  const std::string path = std::move(nt.path);
  auto [crud, cerr] = l7parsers::CRUD(method);
  if (cerr) {
    log::Error("PROXY [%s] %s", f_.ConnectionID, cerr.What());
    co_return co_await answered(
        p, co_await SendText(c_, http::status::bad_request, cerr.What(), keep_));
  }
  l7parsers::QueryRequestInfo q;
  q.QueryCRUDType = {crud};
  q.QueryResources = {path};

  if (isHealthProbe(f_, h, path)) {
    log::Info("PROXY [%s] health check detected", f_.ConnectionID);
    auto r = co_await Relay(c_, p, b_, f_.ConnectionID, path, o_);
    co_return r.keep ? Next::Serve : Next::End;
  }

  const ServiceFacts& svc = f_.Service;
  st.emplace(stats_);
  L7HttpStatsKey& key = st->key;
  RequestCounts& counts = st->counts;
  key.QueryInfo = {svc.HasSpec ? svc.Name : "", svc.HasSpec ? svc.FQDN : "", method, path};
  if (svc.HasOIDC) {
    log::Info(
        "[L7STATS] stats entry key (partial), query type: %s, query resource: %s, service: %s, "
        "service ID: %s, client ID: %s",
        method, path, key.QueryInfo.RequestService, key.QueryInfo.RequestServiceID,
        svc.OIDCClientID);
  } else {
    log::Info(
        "[L7STATS] stats entry key, query type: %s, query resource: %s, service: %s, service ID: "
        "%s - no ClientID available",
        method, path, key.QueryInfo.RequestService, key.QueryInfo.RequestServiceID);
  }

  // Whether the user logs in.
  bool has_policy = policy_.HasPolicy();
  bool mixed = has_policy && policy_.MixedUsersAndWorkloads();
  bool enforcing = policy_.PolicyEnabled();
  const bool workload = workload_;
  bool do_login = false;
  auto rpLine = [&] {
    log::Info(
        "PROXY [%s] handling relying party request %s %s, relying party %+v, service ID=%s, "
        "conn=%p, backend=%p",
        f_.ConnectionID, method, path, relyingParty(svc), svc.ID, static_cast<const void*>(&c_.s),
        static_cast<const void*>(&b_.s));
  };
  if (mixed && enforcing) {
    if (workload) {
      log::Info("PROXY [%s] mixed mode, workload certificate is presented, skipping OIDC",
                f_.ConnectionID);
    } else {
      rpLine();
      log::Info("PROXY [%s] mixed mode, workload certificate is not presented, doing OIDC",
                f_.ConnectionID);
      do_login = true;
    }
  } else if (mixed) {
    if (workload) {
      log::Info(
          "PROXY [%s] mixed mode, permissive mode, workload presented a certificate: skipping OIDC",
          f_.ConnectionID);
    } else if (f_.ClientCert) {
      rpLine();
      log::Info("PROXY [%s] mixed mode, permissive mode, user presented a certificate",
                f_.ConnectionID);
      do_login = true;
    } else {
      rpLine();
      log::Info("PROXY [%s] mixed mode, client did not present a certificate", f_.ConnectionID);
      do_login = true;
    }
  } else {
    if (!has_policy) log::Info("PROXY [%s] policy is nil", f_.ConnectionID);
    if (svc.HasSpec && svc.HTTPEnabled && svc.OIDCEnabled && svc.HasOIDC) {
      rpLine();
      do_login = true;
    } else {
      log::Info("[L7STATS] Skipping lookup of device info details!");
    }
  }

  std::optional<common::AccessTrustScoreInfo> trust;
  std::optional<l7parsers::TokenRoles> roles;
  std::optional<common::DeviceInfo> device;
  if (do_login) {
    LoginRequest lr{f_, h, path,
                    [this, &p](size_t limit) -> asio::awaitable<util::Result<std::string>> {
                      co_return co_await readBodyWhole(p, limit);
                    }};
    std::string host(h[http::field::host]);
    LoginResult r = co_await login_.Login(std::move(lr));
    if (!r.created) {
      log::Error("PROXY [%s] %s", f_.ConnectionID, "failed to create OIDC Handler");
      co_return co_await answered(p, co_await SendText(c_, http::status::internal_server_error,
                                                       "failed to create OIDC Handler",
                                                       keep_));
    }
    // The login's Strict-Transport-Security holds for every answer to the request, the backend's
    // and the refusal after the rule check included.
    if (auto it = r.answer.find(http::field::strict_transport_security); it != r.answer.end())
      c_.hsts = std::string(it->value());
    key.DeviceID = r.device ? r.device->DeviceID : "UNKNOWN";
    if (r.device) {
      for (const auto& e : r.device->Email) key.Email += (key.Email.empty() ? "" : ",") + e;
    }
    log::Info(
        "[L7STATS] Stats Entry Key (full), query type: %s, query resource: %s, service: %s, "
        "service id: %s, user-email: %s, device ID: %s",
        method, path, key.QueryInfo.RequestService, key.QueryInfo.RequestServiceID,
        TextForLog(key.Email), TextForLog(key.DeviceID));
    if (!r.forward) {
      log::Info(
          "PROXY [%s] OIDC handler not forwarding request %s %s %s to backend: conn=%p, "
          "backend=%p",
          f_.ConnectionID, method, TextForLog(host), path, static_cast<const void*>(&c_.s),
          static_cast<const void*>(&b_.s));
      counts.errors++;
      r.answer.keep_alive(keep_);
      r.answer.prepare_payload();
      auto [ec, n] = co_await WriteAnswer(c_, r.answer);
      logLoginWrite(r, ec, n);
      co_return co_await answered(p, ec);
    }
    if (body_taken_) {  // the body is gone: nothing left to forward
      throw std::logic_error("login read the body of a request it forwards");
    }
    q.UserTrustScores = std::move(r.user_scores);
    q.DeviceTrustScores = std::move(r.device_scores);
    q.AppTrustScores = std::move(r.app_scores);
    trust = r.trust ? *r.trust : common::AccessTrustScoreInfo{};
    if (trust->App.empty()) {
      trust->App = svc.ID;
      trust->AppTS = 100;
      trust->AppTimestamp = unixNanos();
    }
    log::Info(
        "PROXY [%s] OIDC handler is forwarding request %s %s %s to backend, conn=%p, "
        "backend=%p",
        f_.ConnectionID, method, TextForLog(host), path, static_cast<const void*>(&c_.s),
        static_cast<const void*>(&b_.s));
    if (r.roles) {
      log::Info("PROXY [%s] token roles %+v", f_.ConnectionID,
                TextForLog(tokenRolesText(*r.roles)));
      for (const auto& n : r.roles->RoleNames) q.ExtraRoles.push_back(n);
    }
    roles = std::move(r.roles);
    device = std::move(r.device);
  }

  // The rule check and its report.
  l7parsers::DeniedResources denied = policy_.PolicyRuleCheck(q);
  common::RequestInfo ri;
  ri.Protocol = "http";
  ri.RequestType = method;
  ri.QueryCRUDTypes = q.QueryCRUDType;
  if (roles) {
    for (size_t i = 0; i < roles->RoleNames.size(); i++) {
      common::NameVersionIDInfo n;
      n.Name = roles->RoleNames[i];
      if (i < roles->RoleVersions.size()) n.Version = roles->RoleVersions[i];
      if (i < roles->RoleIDs.size()) n.ID = roles->RoleIDs[i];
      ri.RequestRoles.push_back(std::move(n));
    }
  }
  if (device) ri.DeviceInfo = std::make_shared<common::DeviceInfo>(*device);
  const common::AccessTrustScoreInfo* ts = trust ? &*trust : nullptr;
  if (!denied.empty()) {
    std::string reasons;
    for (const auto& [res, why] : denied) {
      ri.QueryResources.push_back(res);
      if (!why.empty()) reasons += (reasons.empty() ? "" : ",") + why;
    }
    std::string text = reasons.empty() ? "Unauthorized" : "Unauthorized " + reasons;
    auth_.UnauthEventReq(text, ri, ts);
    counts.unauthorised++;
    if (policy_.PolicyEnabled()) {
      log::Info("PROXY [%s] request %s %s unauthorized.", f_.ConnectionID, method,
                TextForLog(decodedPath(path)));
      co_return co_await answered(
          p, co_await sendPage(c_, http::status::unauthorized, UnauthorizedPage(), keep_));
    }
  } else if (o_.request_level_events) {
    counts.authorised++;
    ri.QueryResources = q.QueryResources;
    auth_.AuthEventReq("Authorized", ri, ts);
  }
  co_return co_await carry(p, path, counts);
}

asio::awaitable<Next> PolicyHandler::carry(RequestParser& p, const std::string& path,
                                           RequestCounts& counts) {
  if (!o_.address_transparency) {
    auto colon = f_.ClientAddress.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      log::Error("PROXY [%s] %s", f_.ConnectionID,
                 "address " + f_.ClientAddress + ": missing port in address");
    } else {
      std::string host = f_.ClientAddress.substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      p.get().insert("X-Forwarded-For", host);
    }
  }
  if (IsWebsocketUpgrade(p.get())) {
    co_await WebsocketRelay(c_, p, b_, f_.ConnectionID, o_, counts);
    co_return Next::End;
  }
  auto r = co_await Relay(c_, p, b_, f_.ConnectionID, path, o_);
  counts.response_bytes = r.body_bytes;
  if (r.err) {
    counts.errors++;
    co_return Next::End;
  }
  counts.responses++;
  counts.response_ns = r.elapsed_ns;
  co_return r.keep ? Next::Serve : Next::End;
}

void PolicyHandler::logLoginWrite(const LoginResult& r, stream::ErrorCode ec,
                                  size_t written) const {
  const std::string& id = f_.ConnectionID;
  const size_t n = bodyBytesWritten(r.answer, written);
  const size_t want = r.answer.body().size();
  if (r.carries == LoginResult::Carries::CallbackPage) {
    if (ec) {
      log::Error("PROXY [%s] failed to send the javascript, n=%d: err=%s", id, n, ec.message());
    } else if (n < want) {
      log::Error("PROXY [%s] only sent %d out of %d bytes of the javascript", id, n, want);
    } else {
      log::Info("PROXY [%s] sent the javascript successfully", id);
    }
  } else if (r.carries == LoginResult::Carries::Location) {
    if (ec) {
      log::Error("PROXY [%s] failed to send location, n=%d: %s", id, n, ec.message());
    } else if (n < want) {
      log::Error("PROXY [%s] sent only %d out of %d bytes of response %s", id, n, want,
                 r.answer.body());
    } else {
      log::Info("PROXY [%s] sent location %s to the javascript", id, r.location);
    }
  }
}

asio::awaitable<util::Result<std::string>> PolicyHandler::readBodyWhole(RequestParser& p,
                                                                       size_t limit) {
  util::Result<std::string> out;
  if (p.is_done()) co_return out;
  body_taken_ = true;
  Parser<true, http::string_body> sp(std::move(p));
  sp.body_limit(limit);
  c_.watch.Start(stream::Clock::now() + o_.header_timeout);
  auto [rec, n] = co_await http::async_read(c_.io, c_.buf, sp, kServeTuple);
  stream::ErrorCode ec = c_.watch.End(rec);
  if (ec) {
    out.err = util::Error(ec.message());
    co_return out;
  }
  out.value = std::move(sp.get().body());
  co_return out;
}

}  // namespace

asio::awaitable<void> HandlePolicy(stream::Stream& client, const ConnFacts& facts,
                                   PolicyView& policy, stream::Stream& backend,
                                   l7parsers::AuthHandler& auth, LoginHook& login,
                                   L7HttpStatsMap& stats, const Options& opts) {
  auto ex = co_await asio::this_coro::executor;
  Side c(client, ex, opts.inactivity_timeout), b(backend, ex, opts.inactivity_timeout);
  PolicyHandler handler(c, b, facts, policy, auth, login, stats, opts);
  std::string ending = "EOF";
  for (;;) {
    RequestParser p;
    ReadOutcome got = co_await ReadRequest(c, p, opts);
    if (got != ReadOutcome::Request) {
      if (got == ReadOutcome::Refused) ending = "bad request";
      break;
    }
    if (co_await handler.Serve(p) == Next::End) break;
  }
  log::Info("client conn closed, so closing listener, conn=%p", static_cast<const void*>(&client));
  log::Info("PROXY [%s] server closed with %s", facts.ConnectionID, ending);
  log::Info("PROXY [%s] handle policy returning", facts.ConnectionID);
}

asio::awaitable<void> HandlePolicyWithError(stream::Stream& client, const ConnFacts& facts,
                                            const Options& opts) {
  auto ex = co_await asio::this_coro::executor;
  Side c(client, ex, opts.inactivity_timeout);
  stream::TimePoint close_at{};
  for (;;) {
    RequestParser p;
    ReadOutcome got = co_await ReadRequest(c, p, opts, close_at);
    if (got != ReadOutcome::Request) break;
    if (close_at == stream::TimePoint{}) close_at = stream::Clock::now() + opts.unavailable_close;
    auto ec = co_await sendPage(c, http::status::service_unavailable, ServiceUnavailablePage(),
                                p.get().keep_alive());
    if (ec || !p.get().keep_alive()) break;
    bool drained = co_await DiscardBody(c, p, opts);
    if (!drained) break;
  }
  if (close_at != stream::TimePoint{}) {
    log::Error("PROXY [%s] backend is not available, closing connection", facts.ConnectionID);
  }
  client.Close();
  log::Info("client conn closed, so closing listener, conn=%p", static_cast<const void*>(&client));
  log::Info("PROXY [%s] server closed with %s", facts.ConnectionID, "EOF");
}

asio::awaitable<l7parsers::PathServer::Result> HttpPathServer::HandlePaths(
    l7parsers::QVNConn& conn, std::vector<std::string> paths, std::string user_agent,
    l7parsers::Dialer& dialer, l7parsers::AuthHandler& handler, std::string log_prefix) {
  co_return co_await Serve(conn, std::move(paths), std::move(user_agent),
                           dialer, handler, std::move(log_prefix));
}

asio::awaitable<l7parsers::PathServer::Result> HttpPathServer::Serve(
    stream::Stream& conn, std::vector<std::string> paths,
    std::string user_agent, l7parsers::Dialer& dialer, l7parsers::AuthHandler& handler,
    std::string log_prefix) {
  auto ex = co_await asio::this_coro::executor;
  Side c(conn, ex, opts_.inactivity_timeout);
  std::unique_ptr<stream::Stream> backend;
  std::optional<Side> b;
  Result out;
  for (auto& allowed : paths) {
    std::string n;
    if (NormalisePath(allowed, n) != PathVerdict::Malformed) allowed = std::move(n);
  }
  bool shut_down = false;  // an enforcing refusal: nothing waits for the events any more
  std::string agent = user_agent;
  for (auto& ch : agent) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (;;) {
    RequestParser p;
    if (co_await ReadRequest(c, p, opts_) != ReadOutcome::Request) break;
    bool keep = p.get().keep_alive();
    NormalTarget nt = NormaliseTarget(p.get().target());
    std::string path =
        nt.verdict == PathVerdict::Malformed ? std::string(p.get().target()) : std::move(nt.path);
    bool allowed = nt.verdict == PathVerdict::Plain &&
                   std::find(paths.begin(), paths.end(), path) != paths.end();
    if (allowed) p.get().target(nt.target);
    if (allowed && !agent.empty()) {
      std::string ua(p.get()[http::field::user_agent]);
      for (auto& ch : ua) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      allowed = ua.find(agent) != std::string::npos;
    }
    if (!allowed) {
      auto ec = co_await SendText(c, http::status::unauthorized, "", keep);
      log::Info("unauthorized request for %s", path);
      handler.UnauthEvent(path, nullptr);
      out.refused_path = path;
      if (!handler.Permissive()) {
        log::Info("one shot http server shutting down");
        shut_down = true;
        break;
      }
      if (ec || !keep) break;
      bool drained = co_await DiscardBody(c, p, opts_);
      if (!drained) break;
      continue;
    }
    handler.AuthEvent(path, nullptr);
    out.forwarded++;
    if (!b) {
      auto d = co_await dialer.Dial();
      if (d.err) {
        log::Error("%s: %s", log_prefix, d.err.What());
        auto ec = co_await SendText(c, http::status::service_unavailable, d.err.What(), keep);
        if (ec || !keep) break;
        bool drained = co_await DiscardBody(c, p, opts_);
        if (!drained) break;
        continue;
      }
      backend = std::move(d.conn);
      b.emplace(*backend, ex, opts_.inactivity_timeout);
    }
    auto r = co_await Relay(c, p, *b, "", path, opts_);
    if (r.err) {
      log::Error("%s: %s", log_prefix, r.err.What());
      // A backend that failed once is dialled afresh for the next probe.
      b.reset();
      backend->Close();
      backend.reset();
      break;
    }
    if (!r.keep) break;
  }
  log::Info("client conn closed, so closing listener, conn=%p", static_cast<const void*>(&conn));
  log::Info("server closed");
  if (backend) backend->Close();
  if (!shut_down) {
    log::Info("auth closed");
    log::Info("unauth closed");
    log::Info("events done");
  }
  co_return out;
}

}  // namespace nk::l7http
