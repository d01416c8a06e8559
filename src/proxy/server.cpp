// The server path: the decision for a client of a local service, the proxy's own connection to
// the backend, and carrying with the periodic re-check.

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "l7http/handoff.h"
#include "log/log.h"
#include "proxy/entry.h"
#include "proxy/healthprobe.h"
#include "proxy/httproute.h"
#include "proxy/splice.h"
#include "util/gofmt.h"
#include "util/localtime.h"

namespace nk::proxy {

namespace asio = boost::asio;

namespace {

std::string Lower(std::string s) {
  boost::algorithm::to_lower(s);
  return s;
}

struct NonTLS {
  std::string reason;
  bool authorized;
};

// Why a client without TLS is or is not authorised, in the order the reasons are tested.
NonTLS NonTLSReason(const QVNConn& c) {
  if (c.PolicyID().empty()) return {"Non-TLS Connection and No Attached Policy", true};
  if (c.ServerException()) return {"Authorized Connection: Source IP Exception", true};
  if (c.PolicyEnabled()) return {"Non-TLS Connection", false};
  return {"Non-TLS Connection and Not Server IP Exception", false};
}

std::string HostPart(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  return colon == std::string::npos ? std::string() : hostPort.substr(0, colon);
}

asio::awaitable<void> SleepFor(util::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What a TLS client's handshake told.
struct TLSFacts {
  uint16_t version = 0, cipher = 0;
  X509* served = nullptr;  // the certificate this side presented; the session owns it
};

// The monotonic clock's reading at start-up: the periodic report gives its start time against it.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// A carried connection's start as the periodic report writes it: the local date and time with
// its fraction, the zone's offset and name, and the monotonic clock's offset from start-up, as in
// "2026-12-16 07:34:47.1234 +0100 CET m=+12.345678901".
std::string StartText(std::chrono::system_clock::time_point wall,
                      std::chrono::steady_clock::time_point mono) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  const std::time_t sec = std::time_t(ns.count() / 1000000000);
  const int64_t frac = ns.count() % 1000000000;
  std::string zone;
  const std::tm tm = util::LocalTime(sec, &zone);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = when;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string digits = f;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  const long off = tm.tm_gmtoff / 60;
  const double m = std::chrono::duration<double>(mono - kProcessStart).count();
  char tail[64];
  std::snprintf(tail, sizeof tail, " %c%02ld%02ld ", off < 0 ? '-' : '+', std::labs(off) / 60,
                std::labs(off) % 60);
  out += tail + zone;
  std::snprintf(tail, sizeof tail, " m=%+.9f", m);
  return out + tail;
}

class HeldConn;

// The re-checks of one loop's carried connections (the periodic report and the policy poll of
// each, each on its own period from the connection's start), on one timer of the loop: a held
// connection keeps its place in the loop's two queues (reports and polls, each in the order its
// turns are due) and its times, no timer of its own. Each turn is the connection's own (its lines
// and events as before); a turn that closes the connection, or fails, ends that connection's
// re-check. Used from the loop's thread only; it goes with the loop, after every connection left
// on it.
class RecheckSweep final : public asio::execution_context::service {
 public:
  enum Kind : uint8_t { Report, Poll };

  inline static asio::execution_context::id id;
  explicit RecheckSweep(asio::io_context& io) : service(io), timer_(io) {}

  // The sweep of the loop `ex` runs on.
  static RecheckSweep& Of(const asio::any_io_executor& ex) {
    const auto* loop = ex.target<asio::io_context::executor_type>();
    if (loop == nullptr) throw std::logic_error("a carried connection runs on a loop");
    return asio::use_service<RecheckSweep>(loop->context());
  }

  // From the connection's start: its first report and poll one period on.
  void Add(Proxy& p, HeldConn& h);
  // Ends the connection's re-check.
  void Remove(HeldConn& h) noexcept;

 private:
  void shutdown() override {}

  struct Queue {
    HeldConn* head = nullptr;
    HeldConn* tail = nullptr;
  };
  // In due order; a connection's next turn is normally the latest of its queue.
  void Push(Kind k, HeldConn& h) noexcept;
  void Unlink(Kind k, HeldConn& h) noexcept;
  // When the connection's next turn of the kind is due.
  std::chrono::steady_clock::time_point Due(Kind k, const HeldConn& h) const;
  // The timer set for the earliest turn due (a wait already set no later is kept).
  void Arm();
  // Every turn due now, earliest first (a connection's report before its poll at the same
  // time); a turn whose next time has passed already waits for the next sweep.
  void Sweep();

  Proxy* p_ = nullptr;
  asio::steady_timer timer_;
  Queue q_[2];
  int waits_ = 0;
};

// The tarpit: the limiter's delay under "default" for one more refusal, slept.
asio::awaitable<void> Tarpit(Proxy& p, const QVNConn& c, const std::string& what) {
  auto& lim = *p.services().limiter;
  lim.Inc("default", 1);
  const util::Duration d = lim.Delay("default");
  if (d <= util::Duration{}) co_return;
  log::Info("PROXY [%s] PCTRL delaying close of connection %s for %v", c.ConnectionID, what, d);
  co_await SleepFor(d);
}

// How an admitted connection is carried (None: it was closed instead).
enum class Route { None, Splice, HTTP, Kafka };

// The choice of the carrying, with its log lines.
Route ChooseRoute(Proxy& p, const std::shared_ptr<QVNConn>& c, stream::Stream& backend) {
  const std::string& id = c->ConnectionID;
  const PolicyPtr pol = c->PolicyObj();
  const std::string proto = pol ? Lower(pol->Spec.Options.L7Protocol) : std::string();
  const auto rules = c->AuthorizedRules();
  const std::string mode = c->PolicyEnabled() ? "enforcing" : "permissive";
  L7Routes* l7 = p.services().l7.get();
  // A service with an OpenID Connect client goes through the HTTP layer, for its login, under an
  // http policy even when the client's roles grant no rule set.
  const bool oidc = c->OIDCClientInfo() != nullptr;
  if (c->ServerException()) {
    log::Info("PROXY [%s] source IP exception %s", id, c->ClientAddr);
    if (const auto& ps = c->GetHelper().proxied) ps->SetException(c->ClientAddr);
  } else if (rules->empty() && !oidc) {
    // nothing to inspect
  } else if (proto == "http" || (proto == "kafka" && !rules->empty())) {
    log::Info("PROXY [%s] PCTRL " + mode + " mode " + proto + " policy %s %+v", id, c->ClientAddr,
              *rules);
    const bool http = proto == "http";
    if (!l7 || !(http ? l7->HasHTTP() : l7->HasKafka())) {
      // Never carried without the inspection its policy asks for.
      log::Warn("PROXY [%s] PCTRL %s inspection is not part of this build: closing %s", id, proto,
                c->ClientAddr);
      backend.Close();
      return Route::None;
    }
    return http ? Route::HTTP : Route::Kafka;
  } else if (proto.empty()) {
    log::Info("PROXY [%s] PCTRL %s no L7 protocol enforcement for policy %s", id, c->ClientAddr,
              c->PolicyName());
  } else if (proto != "kafka") {
    log::Warn("PROXY [%s] PCTRL %s unsupported L7 protocol %s policy %s", id, c->ClientAddr, proto,
              c->PolicyName());
  }
  return Route::Splice;
}

// The client stream lent to a wrapper that does not own it (the connection's task does).
class LentStream final : public stream::Stream {
 public:
  explicit LentStream(stream::Stream& s) : s_(s) {}
  Kind kind() const override { return Kind::Wrapper; }
  asio::awaitable<stream::IoResult> ReadSome(asio::mutable_buffer b) override {
    return s_.ReadSome(b);
  }
  asio::awaitable<stream::IoResult> Write(asio::const_buffer b) override { return s_.Write(b); }
  stream::ErrorCode Close() override { return s_.Close(); }
  stream::tcp::socket& Socket() override { return s_.Socket(); }
  stream::Stream* Inner() override { return &s_; }
  void SetReadDeadline(stream::TimePoint t) override { s_.SetReadDeadline(t); }
  void SetWriteDeadline(stream::TimePoint t) override { s_.SetWriteDeadline(t); }

 private:
  stream::Stream& s_;
};

// A permissive connection that may be the service's health check: what was peeked at goes to the
// backend first, then the client is carried under the lifetime cap returned (cancelled at the
// end of the carrying).
asio::awaitable<std::shared_ptr<asio::steady_timer>> ProbeSetup(Proxy& p,
                                                                const std::shared_ptr<QVNConn>& c,
                                                                stream::Stream& client,
                                                                stream::Stream& backend) {
  const std::string& id = c->ConnectionID;
  ServerAuthz& authz = *p.services().authz;
  // The probe test may put a stream in front of the client that replays what it peeked at: those
  // bytes go to the backend first, then the client itself is carried.
  std::unique_ptr<stream::Stream> peeked = std::make_unique<LentStream>(client);
  const bool isProbe = co_await authz.PermissiveHealthCheck(*c, peeked);
  if (auto* replay = dynamic_cast<PeekedStream*>(peeked.get())) {
    std::vector<uint8_t> buf(replay->Pending());
    size_t n = 0;
    while (n < buf.size()) {
      auto r = co_await replay->ReadSome(asio::buffer(buf.data() + n, buf.size() - n));
      n += r.n;
      if (r.ec) break;
    }
    if (n > 0) {
      auto w = co_await backend.Write(asio::buffer(buf.data(), n));
      if (w.ec)
        log::Info("PROXY [%s] %s->%s: %s", id, c->ClientAddr, c->ServerAddress, w.ec.message());
    }
  }
  if (isProbe)
    log::Info("PROXY [%s] health check detected %s->%s", id, c->ClientAddr, c->ServerAddress);
  else
    authz.EventUnauth(*c, c->PolicyAuthMsg());
  const auto ex = co_await asio::this_coro::executor;
  // The lifetime cap: closes the client side, which ends the splice.
  auto cap = std::make_shared<asio::steady_timer>(ex);
  const util::Duration max = p.settings().maxSessionTimeout;
  if (max > util::Duration{}) {
    cap->expires_after(max);
    asio::co_spawn(
        ex,
        [&p, c, cap]() -> asio::awaitable<void> {
          auto [ec] = co_await cap->async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          log::Info("PROXY [%s] maximum session timeout exceeded", c->ConnectionID);
          const std::string what = c->ClientAddr;
          co_await Tarpit(p, *c, what);
          if (const auto& ps = c->GetHelper().proxied) ps->ClientClosed(c->ClientAddr);
          c->Close();
          log::Info("PROXY [%s] closed connection", c->ConnectionID);
        },
        asio::detached);
  }
  co_return cap;
}

// The server side of the mutual-TLS handshake, the service the client named, its roles and the
// policy's decision.
asio::awaitable<AuthResult> qvnServerAuthorize(Proxy& p, const std::shared_ptr<QVNConn>& c,
                                               stream::TlsStream& tls, TLSFacts& facts) {
  const std::string& id = c->ConnectionID;
  const std::string remote = stream::RemoteAddress(&tls);
  if (remote.empty()) co_return AuthResult{false, "", util::Error("remote address is nil")};
  tls.SetDeadline(stream::Clock::now() + p.settings().handshake);
  const auto ec = co_await tls.Handshake();
  if (ec) {
    std::string why = ec.message();
    if (std::string pc = PeerCheckError(tls.native_handle()); !pc.empty()) why = pc;
    const auto& svc = p.services();
    if (p.settings().badActor && svc.jail) {
      const std::string host = HostPart(remote);
      if (host.empty()) {
        log::Error("PROXY [%s] failed client address SplitHostPort %s", id, remote);
      } else {
        auto infraction = [&svc, &host] { return svc.jail->Infraction(host, svc.rule); };
        auto err = co_await p.Blocking(infraction);
        if (err) log::Error("PROXY [%s] bad actor infraction: %s", id, err);
      }
    }
    co_return AuthResult{false,
                         util::gofmt("TLS handshake failed: server=%s remote=%s, err=%s",
                                     c->ServerAddress, remote, why),
                         util::Error("failed TLS handshake: " + why)};
  }
  tls.SetDeadline({});
  log::Info("PROXY [%s] PCTRL TLS handshake success %s", id, remote);
  SSL* ssl = tls.native_handle();
  facts.version = uint16_t(SSL_version(ssl));
  facts.served = SSL_get_certificate(ssl);
  if (const SSL_CIPHER* ci = SSL_get_current_cipher(ssl))
    facts.cipher = uint16_t(SSL_CIPHER_get_protocol_id(ci));
  const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string sni = sn ? sn : "";
  auto res = c->ResolveBasedOnNameOrAddress(sni);
  if (res.err) {
    log::Warn("PROXY [%s] PCTRL rejected connection: no service found for %s %s: %s", id,
              c->ServerAddress, sni, res.err);
    co_return AuthResult{false, res.err.What(), res.err};
  }
  const bool tlsException = c->QvnServerExceptionTLS();
  X509* peer = SSL_get0_peer_certificate(ssl);
  ServerAuthz& authz = *p.services().authz;
  if (peer && SSL_get_verify_result(ssl) == X509_V_OK) {
    X509_up_ref(peer);
    c->SetClientCert(X509Ptr(peer, X509_free));
    // The roles and the decision read memory, on the loop; roles from a token may ask the
    // identity provider, so a certificate holding one takes them to the pool, in one trip.
    const keypair::AltNames names = keypair::SubjectAltNames(*peer);
    auto rolesAndCheck = [&c, &authz, &id, &names] {
      c->PopulateClientRoles(c->ClientCert().get(), names);
      log::Info("PROXY [%s] PCTRL %s client certificate %s %s %s has roles: %v", id, c->ClientAddr,
                c->ClientCN, c->ClientName, c->ClientHost, c->ClientRoles);
      return authz.PolicyCheck(*c);
    };
    if (QVNConn::HoldsTokenClaims(names)) co_return co_await p.Blocking(rolesAndCheck);
    co_return rolesAndCheck();
  }
  const PolicyPtr pol = c->PolicyObj();
  std::string reason;
  if (pol && pol->Spec.Options.DisableTLSClientAuthentication)
    reason = "Authorized Connection: Disabled TLS Client Authn";
  else if (tlsException)
    reason = "Authorized Connection: TLS Source IP Exception";
  if (reason.empty()) {
    log::Info("PROXY [%s] PCTRL no valid client certificate %s", id, remote);
    co_return AuthResult{false, "No valid client certificate", {}};
  }
  log::Info("PROXY [%s] PCTRL %s %s", id, reason, remote);
  AuthResult r = authz.PolicyCheck(*c);
  if (r.authorized) r.reason = reason;
  co_return r;
}

// What the end of a carried connection undoes of its backend: the state dump's entry, the
// connection's record (once recorded) and the destination's count. Moved out of admission with
// the backend it belongs to.
class BackendHeld {
 public:
  BackendHeld() = default;
  // `local`: the backend connection's local address; the record's key is it with the destination.
  BackendHeld(QVNConn& c, std::string local) : c_(&c), local_(std::move(local)) {}
  BackendHeld(BackendHeld&& o) noexcept
      : recorded(o.recorded), c_(std::exchange(o.c_, nullptr)), local_(std::move(o.local_)) {}
  BackendHeld& operator=(BackendHeld&&) = delete;
  ~BackendHeld() { End(); }
  // The undoing, once.
  void End() noexcept {
    if (c_ == nullptr) return;
    // Each step runs whatever the one before it threw.
    const auto& h = c_->GetHelper();
    if (h.proxied) EndStep([&] { h.proxied->BackendClosed(c_->ClientAddr); });
    if (recorded && h.callback) EndStep([&] { h.callback->DeleteConn(Key(local_, *c_)); });
    if (h.dstTrack) EndStep([&] { h.dstTrack->Decr(c_->ServerAddress); });
    c_ = nullptr;
  }
  // Hands the undoing over to whoever carries the connection (which holds the record and takes
  // the key and whether it was recorded first); nothing is undone here after that.
  void HandOver() noexcept { c_ = nullptr; }
  const std::string& Local() const { return local_; }
  // The key the connection is recorded under: the backend's local address and the destination.
  static std::string Key(const std::string& local, const QVNConn& c) {
    return local + "/" + c.ServerAddress;
  }
  bool recorded = false;

 private:
  QVNConn* c_ = nullptr;
  std::string local_;
};

// An admitted connection's backend (none: the connection was refused or has been dealt with).
// The backend is closed after the hold's undoing, as members go in reverse order.
struct Admitted {
  std::unique_ptr<stream::Stream> backend;
  BackendHeld held;
  bool probe = false;
};

// The decision and, for an admitted client, the backend. Sets `refused` when the client is
// refused.
asio::awaitable<Admitted> Admit(Proxy& p, const std::shared_ptr<QVNConn>& c, stream::Stream& client,
                                bool& refused) {
  const auto& svc = p.services();
  const auto& h = c->GetHelper();
  ServerAuthz& authz = *svc.authz;
  const std::string id = c->ConnectionID, ca = c->ClientAddr, sa = c->ServerAddress;
  const std::string text = ca + "->" + sa;
  auto msgOf = [&](const std::string& reason) { return reason + ": " + text; };
  auto refuse = [&](const std::string& msg) {
    c->SetPolicyAuthorized(false);
    c->SetPolicyAuthMsg(msg);
    authz.EventUnauth(*c, msg);
    refused = true;
  };
  auto noTLS = [&] {
    if (h.proxied) h.proxied->SetNoTLS(ca);
  };

  bool authorized = false, probe = false, tlsClient = false;
  std::string msg;
  TLSFacts facts;
  if (auto* tls = dynamic_cast<stream::TlsStream*>(&client)) {
    tlsClient = true;
    AuthResult a = co_await qvnServerAuthorize(p, c, *tls, facts);
    if (a.err) log::Warn("PROXY [%s] qvnServerAuthorize: %s", id, a.err);
    if (!a.authorized) {
      msg = msgOf(a.reason);
      const auto hc = c->HTTPHealthCheck();
      if (c->PolicyEnabled()) {
        bool isProbe = false;
        qvnServerDialer dialer(p, *c);
        if (!a.err) isProbe = co_await authz.HealthCheck(*c, client, true, dialer);
        if (isProbe) {
          log::Info("PROXY [%s] detected health check %s->%s", id, ca, sa);
          co_return Admitted{};
        }
        log::Info("PROXY [%s] PCTRL blocked unauthorized connection %s->%s", id, ca, sa);
        refuse(msg);
        co_return Admitted{};
      }
      if (a.err) {
        log::Info("PROXY [%s] PCTRL permissive but blocked anyway %s->%s: %s", id, ca, sa, a.err);
        c->SetPolicyAuthorized(false);
        c->SetPolicyAuthMsg(msg + " -- blocking despite permissive mode policy attachment");
        authz.EventUnauth(*c, msg);
        refused = true;
        co_return Admitted{};
      }
      if (hc && hc->HTTPS) {
        log::Info("PROXY [%s] PCTRL permissive possible health check or unauthorized %s->%s", id,
                  ca, sa);
        probe = true;
      } else {
        log::Info("PROXY [%s] PCTRL permissive unauthorized connection %s->%s", id, ca, sa);
      }
    } else {
      authorized = true;
      msg = msgOf(a.reason.empty() ? c->AuthorizedMsg() : a.reason);
    }
  } else {
    const bool plain = client.kind() == stream::Stream::Kind::Replay;
    auto res = c->ResolveBasedOnNameOrAddress("");
    if (res.err) {
      log::Warn("PROXY [%s] PCTRL rejected connection: no service found for %s: %s", id, sa,
                res.err);
      refused = true;
      co_return Admitted{};
    }
    if (plain && c->PolicyEnabled()) {
      qvnServerDialer dialer(p, *c);
      const bool isProbe = co_await authz.HealthCheck(*c, client, false, dialer);
      if (isProbe) {
        log::Info("PROXY [%s] detected health check %s->%s", id, ca, sa);
        co_return Admitted{};
      }
      log::Info("PROXY [%s] rejected unauthorized peek.Conn for connection from %s->%s", id, ca,
                sa);
      noTLS();
      refuse(msgOf("Non-TLS Connection"));
      co_return Admitted{};
    }
    if (plain) {
      log::Info("PROXY [%s] permissive mode %s->%s", id, ca, sa);
    } else {
      log::Info("PROXY [%s] skipped authorization %s->%s", id, ca, sa);
    }
    noTLS();
    const NonTLS r = NonTLSReason(*c);
    if (!plain && c->PolicyEnabled() && !c->ServerException()) {
      refuse(msgOf("Non-TLS Connection"));
      co_return Admitted{};
    }
    authorized = r.authorized;
    msg = msgOf(r.reason);
    if (plain) {
      const auto hc = c->HTTPHealthCheck();
      if (hc && !hc->HTTPS) {
        log::Info("PROXY [%s] PCTRL permissive possible health check or unauthorized %s->%s", id,
                  ca, sa);
        probe = true;
      }
    }
  }

  // Admitted: the service, the backend address, the stored decision and its event.
  c->AdoptServiceInfo("PROXY ", ca);
  if (auto err = c->SetServerBackAddress()) {
    log::Error("PROXY [%s] failed to set service backend address: %s", id, err);
    co_return Admitted{};
  }
  c->SetPolicyAuthorized(authorized);
  c->SetPolicyAuthMsg(msg);
  if (!probe) {
    if (authorized)
      authz.EventAuth(*c, msg);
    else
      authz.EventUnauth(*c, msg);
  }

  if (h.dstTrack) h.dstTrack->Incr(sa);
  auto dial = co_await qvnDialServerBackend(p, *c);
  if (dial.err) {
    if (h.dstTrack) h.dstTrack->DecrNow(sa);
    log::Warn("PROXY [%s] failed to dial server backend %s->%s: %s", id, ca, sa, dial.err);
    const bool skip = c->IsSNI() && c->Cand().CandidateServiceIDs.size() != 1;
    if (!skip && svc.breaker) {
      auto failed = [&svc, &sa] { return svc.breaker->Failed(sa); };
      auto r = co_await p.Blocking(failed);
      if (r.err)
        log::Error("PROXY [%s] failed to add %s failure to circuit breaker", id, sa);
      else if (r.value)
        log::Info("PROXY [%s] address %s placed in open circuit state", id, sa);
    }
    // A service with an OpenID Connect client shows the browser the Service Unavailable page.
    const l7http::ConnFacts view = HTTPFacts(*c, client);
    auto page = l7http::ServeUnavailable(client, view);
    co_await std::move(page);
    co_return Admitted{};
  }
  std::unique_ptr<stream::Stream> backend = std::move(dial.value);
  const std::string bl = stream::LocalAddress(backend.get()),
                    br = stream::RemoteAddress(backend.get());
  log::Info("PROXY [%s] dial server backend success %s->%s for %s->%s", id, bl, br, ca, sa);
  if (h.proxied) h.proxied->AddConnection(ca, bl, sa);
  const std::string key = BackendHeld::Key(bl, *c);
  BackendHeld exit(*c, bl);
  if (tlsClient && h.callback) {
    // The certificate served on this connection: the one its server name chose at the
    // handshake (the address's configuration holds none of its own).
    X509* serverLeaf = facts.served;
    std::string clientID = c->ClientCN;
    if (size_t at = clientID.find("Sorvel Client "); at != std::string::npos)
      clientID.erase(at, std::string("Sorvel Client ").size());
    h.callback->RecordConn(key, facts.version, facts.cipher, c->ClientCert().get(), serverLeaf,
                           clientID, c->ClientName, c->ServerContainerID);
    exit.recorded = true;
  }
  if (!c->ServerException()) {
    auto enc = co_await possiblyEncryptBackend(p, *c, backend.get());
    if (enc.err) {
      log::Error("PROXY [%s] %s", id, enc.err);
      backend->Close();
      co_return Admitted{};
    }
    if (enc.value) backend = std::move(enc.value);
  }
  co_return Admitted{std::move(backend), std::move(exit), probe};
}

// A connection the server path (or the same-host path) carries, from the hand-over to its end:
// the only object that stays while it is held (beside the splice's or the L7 route's own state).
// It owns the accounting slot, the record, both streams, what the end undoes of the backend, and
// the re-check; no task frame stays under it. The end steps run from End only: an object
// destroyed with its loop when the proxy goes (never while the agent runs) gives back its slot
// and streams but leaves the destination count and the proxied state as they were.
class HeldConn : public std::enable_shared_from_this<HeldConn> {
 public:
  // The client stream is taken last, once nothing more can throw: until then the caller keeps it,
  // and the record's view of it stays valid for the caller's failure path.
  HeldConn(ConnSlot slot, std::shared_ptr<QVNConn> c, std::unique_ptr<stream::Stream>& client,
           std::unique_ptr<stream::Stream> backend, std::shared_ptr<asio::steady_timer> cap)
      : slot_(std::move(slot)),
        c_(std::move(c)),
        backend_(std::move(backend)),
        cap_(std::move(cap)),
        front_(*client, c_->ClientAddr, c_->ServerAddress) {
    client_ = std::move(client);
  }
  HeldConn(const HeldConn&) = delete;
  HeldConn& operator=(const HeldConn&) = delete;
  // Destroyed with its loop, it leaves the loop's re-check.
  ~HeldConn() {
    if (sweep_ != nullptr) sweep_->Remove(*this);
  }

  // A server path's connection: the backend's undoing is taken over from admission (nothing is
  // undone there after this).
  // `local` is the backend's local address, taken by the caller before this object existed, so
  // that nothing here can fail once admission's undoing is handed over. The link record's delete
  // key is made from it only at the end, in an end step of its own (a failure there is logged and
  // the steps after it still run).
  void ServerEnd(BackendHeld& held, AddrText local) noexcept {
    recorded_ = held.recorded;
    held.HandOver();
    backendAddr_ = std::move(local);
  }
  // A same-host connection: classified so (its backend dialled by the decision, counted under the
  // destination), or handed over by the client path (the destination it counted is `original`).
  void SameHostEnd(AddrText original, bool viaClient) noexcept {
    path_ = viaClient ? Path::SameHostViaClient : Path::SameHost;
    backendAddr_ = std::move(original);
  }

  // Starts the carrying on its route. Never throws: a failure to start ends the connection as a
  // failed route would.
  void Start(Proxy& p, Route route) noexcept {
    auto self = shared_from_this();
    try {
      sweep_ = &RecheckSweep::Of(client_->get_executor());
      sweep_->Add(p, *this);
      if (route == Route::Splice) {
        log::Info("PROXY [%s] calling fuse %s", c_->ConnectionID, c_->ClientAddr);
        StartFuse(
            &front_, backend_.get(),
            asio::bind_allocator(stream::ExactAllocator<>(), [self](int64_t) { self->End({}); }));
      } else {
        L7Routes& l7 = *p.services().l7;
        auto task = route == Route::HTTP ? l7.HTTP(c_, *client_, *backend_)
                                         : l7.Kafka(c_, *client_, *backend_);
        asio::co_spawn(client_->get_executor(), std::move(task),
                       [self](std::exception_ptr e) { self->End(e); });
      }
    } catch (...) {
      End(std::current_exception());
    }
  }

 private:
  friend class RecheckSweep;

  // One report or poll; false once the connection was closed for a policy change.
  bool Turn(Proxy& p, RecheckSweep::Kind k) {
    ServerAuthz& authz = *p.services().authz;
    QVNConn& c = *c_;
    const std::string& id = c.ConnectionID;
    if (k == RecheckSweep::Report) {
      const std::string text =
          "Since " + StartText(wall_, mono_) + ": PERIODIC " + c.PolicyAuthMsg();
      if (c.PolicyAuthorized())
        authz.EventAuth(c, text);
      else
        authz.EventUnauth(c, text);
      return true;
    }
    log::Debug("PROXY [%s] PCTRL polling for %s", id, c.ClientAddr);
    if (!authz.PolicyPoller(c)) {
      log::Debug("PROXY [%s] PCTRL polling found no change", id);
      return true;
    }
    log::Info("PROXY [%s] PCTRL polling found policy change %s", id, c.ClientAddr);
    authz.CheckAuthorization(c);
    if (c.PolicyAuthorized()) {
      authz.EventAuth(c, c.PolicyAuthMsg());
      return true;
    }
    authz.EventUnauth(c, c.PolicyAuthMsg());
    if (!c.PolicyEnabled()) return true;
    log::Info("PROXY [%s] PCTRL policy change requires blocking existing connection from %s", id,
              c.ClientAddr);
    if (auto err = c.Close())
      log::Warn("PROXY [%s] PCTRL closed QVNc %s with err %s", id, c.ClientAddr, err);
    else
      log::Info("PROXY [%s] PCTRL closed QVNc %s", id, c.ClientAddr);
    return false;
  }

  // The end of the carrying, in the order the path's own end had: the re-check stopped, the
  // state dump's closes, the lifetime cap, the backend's undoing and the backend, then the
  // client's close and the record's; a failure of the route or of a step is logged as the
  // task's failure, and the accounting is given back last.
  void End(std::exception_ptr failure) noexcept {
    if (ended_) return;
    ended_ = true;
    const std::string& id = c_->ConnectionID;
    const auto& ps = c_->GetHelper().proxied;
    if (sweep_ != nullptr) sweep_->Remove(*this);
    if (!failure) {
      try {
        if (ps) {
          ps->ClientClosed(c_->ClientAddr);
          ps->BackendClosed(c_->ClientAddr);
        }
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (cap_) cap_->cancel();
    // The backend's undoing: each step runs whatever the one before it threw.
    const auto& h = c_->GetHelper();
    if (h.proxied) EndStep([&] { h.proxied->BackendClosed(c_->ClientAddr); });
    if (path_ == Path::Server) {
      if (recorded_ && h.callback)
        EndStep([&] { h.callback->DeleteConn(BackendHeld::Key(backendAddr_.Text(), *c_)); });
      if (h.dstTrack) EndStep([&] { h.dstTrack->Decr(c_->ServerAddress); });
      backend_.reset();
      try {
        if (ps) ps->ClientClosed(c_->ClientAddr);
        // The record's close closes the client stream (its session left the registry at the
        // decision); the stream itself goes only with this object.
        c_->Close();
        c_->SetConn(nullptr);
        log::Info("PROXY [%s] closed connection", id);
      } catch (...) {
        failure = std::current_exception();
      }
    } else {
      // The same host's end: the backend closed before its count goes, the client's close, then
      // the destination the client path counted, and the connection's last line.
      EndStep([&] { backend_->Close(); });
      if (path_ == Path::SameHost && h.dstTrack)
        EndStep([&] { h.dstTrack->Decr(c_->ServerAddress); });
      try {
        if (ps) ps->ClientClosed(c_->ClientAddr);
        c_->Close();
      } catch (...) {
        failure = std::current_exception();
      }
      backend_.reset();
      if (path_ == Path::SameHostViaClient && h.dstTrack)
        EndStep([&] { h.dstTrack->Decr(backendAddr_.Text()); });
      if (!failure) {
        try {
          c_->Close();
          c_->SetConn(nullptr);
          log::Info("PROXY [%s] closed connection", id);
        } catch (...) {
          failure = std::current_exception();
        }
      }
    }
    if (failure) {
      EndStep([this] {
        c_->Close();
        c_->SetConn(nullptr);
      });
      LogTaskFailure(failure);
    }
    slot_.Release();
  }

  // Which path's end this connection has.
  enum class Path : uint8_t { Server, SameHost, SameHostViaClient };

  // First: given back last, whatever else this holds. The flags after it sit in its tail.
  [[no_unique_address]] ConnSlot slot_;
  bool queued_[2] = {false, false};
  bool stopped_ = false;  // the re-check, for good: the connection ended, or its re-check did
  Path path_ = Path::Server;
  bool recorded_ = false;
  bool ended_ = false;
  const std::shared_ptr<QVNConn> c_;
  std::unique_ptr<stream::Stream> client_;
  std::unique_ptr<stream::Stream> backend_;
  // On the server path the backend's local address, under which with the destination the link
  // was recorded (when recorded_); on the same host handed over by the client path, the
  // destination that path counted.
  AddrText backendAddr_;
  const std::shared_ptr<asio::steady_timer> cap_;
  // The client stream as the splice sees it (under the record's label).
  RecordStream front_;
  // The re-check: its loop's sweep once started, this connection's links in the sweep's two
  // queues, the report and poll turns taken (the next of each is due that many intervals and one
  // after the start), and its start (for the periodic report's text, written only when one is
  // due).
  RecheckSweep* sweep_ = nullptr;
  struct Link {
    HeldConn* prev = nullptr;
    HeldConn* next = nullptr;
  };
  Link links_[2];
  uint32_t turns_[2] = {0, 0};
  const std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
  const std::chrono::steady_clock::time_point mono_ = std::chrono::steady_clock::now();
};

// Held by make_shared: with the shared count's 16 bytes the block takes the allocator's 240-byte
// class (one held connection keeps one).
static_assert(sizeof(HeldConn) <= 224);

void RecheckSweep::Add(Proxy& p, HeldConn& h) {
  p_ = &p;
  Push(Report, h);
  Push(Poll, h);
  Arm();
}

void RecheckSweep::Remove(HeldConn& h) noexcept {
  h.stopped_ = true;
  Unlink(Report, h);
  Unlink(Poll, h);
}

std::chrono::steady_clock::time_point RecheckSweep::Due(Kind k, const HeldConn& h) const {
  const ProxySettings& s = p_->settings();
  return h.mono_ + (k == Report ? s.report : s.recheck) * (int64_t(h.turns_[k]) + 1);
}

void RecheckSweep::Push(Kind k, HeldConn& h) noexcept {
  Queue& q = q_[k];
  HeldConn* after = q.tail;
  const auto due = Due(k, h);
  while (after != nullptr && Due(k, *after) > due) after = after->links_[k].prev;
  HeldConn* before = after != nullptr ? after->links_[k].next : q.head;
  h.links_[k] = {after, before};
  (after != nullptr ? after->links_[k].next : q.head) = &h;
  (before != nullptr ? before->links_[k].prev : q.tail) = &h;
  h.queued_[k] = true;
}

void RecheckSweep::Unlink(Kind k, HeldConn& h) noexcept {
  if (!h.queued_[k]) return;
  Queue& q = q_[k];
  auto [prev, next] = h.links_[k];
  (prev != nullptr ? prev->links_[k].next : q.head) = next;
  (next != nullptr ? next->links_[k].prev : q.tail) = prev;
  h.links_[k] = {};
  h.queued_[k] = false;
}

void RecheckSweep::Arm() {
  const HeldConn* r = q_[Report].head;
  const HeldConn* l = q_[Poll].head;
  if (r == nullptr && l == nullptr) return;
  auto at = r != nullptr ? Due(Report, *r) : Due(Poll, *l);
  if (l != nullptr && Due(Poll, *l) < at) at = Due(Poll, *l);
  if (waits_ > 0 && timer_.expiry() <= at) return;
  // Setting the time cancels a wait under way: it ends as aborted and leaves the sweep to this.
  timer_.expires_at(at);
  waits_++;
  timer_.async_wait([this](const boost::system::error_code& ec) {
    waits_--;
    if (ec != asio::error::operation_aborted) Sweep();
  });
}

void RecheckSweep::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::shared_ptr<HeldConn>, Kind>> turned;
  for (;;) {
    const HeldConn* r = q_[Report].head;
    const HeldConn* l = q_[Poll].head;
    Kind k;
    if (r != nullptr && Due(Report, *r) <= now &&
        (l == nullptr || Due(Report, *r) <= Due(Poll, *l)))
      k = Report;
    else if (l != nullptr && Due(Poll, *l) <= now)
      k = Poll;
    else
      break;
    HeldConn& h = *q_[k].head;
    Unlink(k, h);
    h.turns_[k]++;
    // A failure here ends this connection's re-check, never the sweep or the loop under it.
    auto keep = h.shared_from_this();  // the turn may end the connection; the lines below read it
    try {
      if (h.Turn(*p_, k)) {
        turned.emplace_back(std::move(keep), k);
        continue;
      }
    } catch (const std::exception& e) {
      log::Error("PROXY [%s] policy re-check ended: %s", h.c_->ConnectionID, e.what());
    } catch (...) {
      log::Error("PROXY [%s] policy re-check ended", h.c_->ConnectionID);
    }
    Remove(h);
  }
  for (auto& [h, k] : turned)
    if (!h->stopped_) Push(k, *h);
  Arm();
}

}  // namespace

// The decision and, for an admitted client, the hand-over to the carrying. Admission runs in a
// frame of its own; once the connection is carried, the carrying owns the slot, the record and the
// client stream, and this returns: a held connection keeps no frame.
asio::awaitable<void> qvnServerModeHandleConn(Proxy& p, ConnSlot& slot,
                                              const std::shared_ptr<QVNConn>& c,
                                              std::unique_ptr<stream::Stream>& client) {
  const std::string& id = c->ConnectionID;
  log::Info("PROXY [%s] server mode connection %s->%s", id, c->ClientAddr, c->ServerAddress);
  const auto& ps = c->GetHelper().proxied;
  if (ps) ps->AddConnection(c->ClientAddr, "", "");
  bool refused = false;
  std::exception_ptr failure;
  try {
    Admitted a = co_await Admit(p, c, *client, refused);
    if (a.backend) {
      c->DropCandidates();
      // Nothing asks the registry for this session again (its certificate was chosen in the
      // handshake; renegotiation is off): its entry goes with the candidates.
      if (const auto& conns = c->GetHelper().conns)
        if (auto* tls = dynamic_cast<stream::TlsStream*>(client.get()))
          conns->Del(tls->native_handle());
      Route route = Route::Splice;
      std::shared_ptr<asio::steady_timer> cap;
      if (a.probe)
        cap = co_await ProbeSetup(p, c, *client, *a.backend);
      else
        route = ChooseRoute(p, c, *a.backend);
      if (route != Route::None) {
        // A spliced connection reads its route facts no more: they go too.
        if (route == Route::Splice) c->DropRouteFacts();
        AddrText local(a.held.Local());
        auto held = std::make_shared<HeldConn>(std::move(slot), c, client, std::move(a.backend),
                                               std::move(cap));
        held->ServerEnd(a.held, std::move(local));
        held->Start(p, route);
        co_return;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (refused) {
    const std::string text = c->ClientAddr + "->" + c->ServerAddress;
    co_await Tarpit(p, *c, text);
  }
  if (ps) ps->ClientClosed(c->ClientAddr);
  c->Close();
  c->SetConn(nullptr);
  log::Info("PROXY [%s] closed connection", id);
  if (failure) std::rethrow_exception(failure);
}

bool qvnSameHostCarry(Proxy& p, ConnSlot& slot, const std::shared_ptr<QVNConn>& c,
                      std::unique_ptr<stream::Stream>& client,
                      std::unique_ptr<stream::Stream>& backend, const std::string* original) {
  const Route route = ChooseRoute(p, c, *backend);
  if (route == Route::None) return false;
  AddrText counted;
  if (original) counted = *original;
  auto held = std::make_shared<HeldConn>(std::move(slot), c, client, std::move(backend), nullptr);
  held->SameHostEnd(std::move(counted), original != nullptr);
  held->Start(p, route);
  return true;
}

}  // namespace nk::proxy
