// The same-host path: client and service both run on this host, so there is no peer agent to
// speak TLS to and the proxy takes the server side's decision itself: the client's identity from
// the client store (its certificate, or its container), the local service behind the destination,
// the attached policy against the client's roles, the access event, the backend and the server
// side's carrying.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "proxy/entry.h"
#include "proxy/httproute.h"
#include "util/gofmt.h"

namespace nk::proxy {

namespace asio = boost::asio;

namespace {

std::pair<std::string, std::string> SplitLocalHostPort(const std::string& a) {
  const size_t colon = a.rfind(':');
  if (colon == std::string::npos || colon == 0) return {};
  return {a.substr(0, colon), a.substr(colon + 1)};
}

uint16_t LocalPortOf(const std::string& port) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(port.c_str(), &end, 10);
  return port.empty() || *end != '\0' ? 0 : uint16_t(n);
}

// The identity of a client known by its container only.
void ContainerIdentity(QVNConn& c, const safe::ContainerPtr& container) {
  auto rl = container->RLocker();
  std::lock_guard lk(rl);
  c.ClientCN = (*container)->ContainerID;
  c.ClientName = (*container)->ContainerName;
  c.ClientHost = (*container)->Hostname;
}

// What the decision and carrying did, for the delayed close.
struct SameHostExit {
  Proxy& p;
  QVNConn& c;
  stream::Stream& client;
  std::string clientAddr;
  bool rejected = false;
};

// Ends with the hand-over to the carrying (`client` then empty) when the client is admitted.
asio::awaitable<util::Error> Decide(Proxy& p, ConnSlot& slot, const std::shared_ptr<QVNConn>& c,
                                    std::unique_ptr<stream::Stream>& client,
                                    std::unique_ptr<stream::Stream>& backend, SameHostExit& exit,
                                    const std::string* original) {
  const std::string& id = c->ConnectionID;
  const auto& h = c->GetHelper();
  const auto& svc = p.services();
  ServerAuthz& authz = *svc.authz;
  const std::string& ca = exit.clientAddr;
  const std::string sa = c->ServerAddress;
  auto res = c->ResolveLocalService();
  if (res.err) {
    // The candidates of several services: the one whose policy admits the client decides.
    auto admits = [&c, &authz, failed = res.value] {
      return c->ResolveByDecision(failed,
                                  [&authz](QVNConn& k) { return authz.PolicyCheck(k).authorized; });
    };
    res = co_await p.Blocking(admits);
  }
  if (res.err) {
    // No candidate decides; under an enforcing attachment that is a refusal, as on the server
    // path, never a connection without a policy.
    if (c->AnyCandidateEnforcing()) {
      log::Warn("PROXY [%s] PCTRL rejected connection: no service found for %s: %s", id, sa,
                res.err);
      const std::string reason = res.err.What() + ": Server " + sa;
      c->SetPolicyAuthorized(false);
      c->SetPolicyAuthMsg(reason);
      authz.EventUnauth(*c, reason);
      exit.rejected = true;
      co_return res.err;
    }
    log::Warn("[%s] %s", id, res.err);
  }
  log::Info("[%s] resolved service ID is %s", id, c->ServiceID);
  c->AdoptServiceInfo("", ca);
  if (auto err = c->SetServerBackAddress())
    co_return util::Error("failed to set service backend address: " + err.What());

  bool authorized = false;
  std::string msg;
  if (c->PolicyID().empty()) {
    authorized = true;
    msg = "No Attached Policy";
  } else if (c->ServerException()) {
    authorized = true;
    msg = "Authorized Connection: Source IP Exception";
  } else {
    auto check = [&c, &authz] { return authz.PolicyCheck(*c); };
    const AuthResult r = co_await p.Blocking(check);
    if (r.authorized) {
      authorized = true;
      msg = c->AuthorizedMsg();
    } else {
      const std::string reason = r.reason + ": Server " + sa;
      if (c->PolicyEnabled()) {
        qvnServerDialer dialer(p, *c);
        const bool probe = co_await authz.HealthCheck(*c, *client, false, dialer);
        if (probe) {
          log::Info("[%s] health check detected", id);
          co_return r.err;
        }
        log::Info("PROXY [%s] PCTRL rejecting unauthorized connection from %s", id, ca);
        c->SetPolicyAuthorized(false);
        c->SetPolicyAuthMsg(reason);
        authz.EventUnauth(*c, reason);
        exit.rejected = true;
        co_return r.err;
      }
      if (r.err) {
        log::Info("PROXY [%s] PCTRL PERMISSIVE but blocking anyway %s: %s", id, ca, r.err);
        c->SetPolicyAuthorized(false);
        c->SetPolicyAuthMsg(reason + " -- BLOCKING despite permissive mode policy attachment");
        authz.EventUnauth(*c, reason);
        exit.rejected = true;
        co_return r.err;
      }
      log::Info("PROXY [%s] PCTRL PERMISSIVE unauthorized connection from %s\n", id, ca);
      msg = reason;
    }
  }
  c->SetPolicyAuthorized(authorized);
  c->SetPolicyAuthMsg(msg);
  if (authorized)
    authz.EventAuth(*c, msg);
  else
    authz.EventUnauth(*c, msg);

  // The backend: the one the client path opened (its destination counted there), or our own.
  struct Untrack {
    const QvnConnHelpers& h;
    const std::string& addr;
    bool armed = false;
    ~Untrack() {
      if (armed && h.dstTrack) EndStep([&] { h.dstTrack->Decr(addr); });
    }
  } untrack{h, sa};
  if (!backend) {
    if (h.dstTrack) h.dstTrack->Incr(sa);
    auto dial = co_await qvnDialServerBackend(p, *c);
    if (dial.err) {
      if (h.dstTrack) h.dstTrack->DecrNow(sa);
      log::Warn("PROXY [%s] dial server backend error %s->%s: %s", id, ca, sa, dial.err);
      if (svc.breaker) {
        auto failed = [&svc, &sa] { return svc.breaker->Failed(sa); };
        auto r = co_await p.Blocking(failed);
        if (r.err)
          log::Error("PROXY [%s] Failed to add %s failure to circuit breaker", id, sa);
        else if (r.value)
          log::Info("PROXY [%s] address %s placed in open circuit state", id, sa);
      }
      co_return dial.err;
    }
    untrack.armed = true;
    backend = std::move(dial.value);
    log::Info("PROXY [%s] qvnDialServerBackend completed successfully %s->%s for %s->%s", id,
              stream::LocalAddress(backend.get()), stream::RemoteAddress(backend.get()), ca, sa);
  }
  if (h.proxied) h.proxied->AddConnection(ca, stream::LocalAddress(backend.get()), sa);
  struct BackendExit {
    const QvnConnHelpers& h;
    const std::string& ca;
    std::unique_ptr<stream::Stream>& backend;
    bool armed = true;
    ~BackendExit() {
      if (!armed) return;
      if (h.proxied) EndStep([&] { h.proxied->BackendClosed(ca); });
      if (backend) backend->Close();
    }
  } backendExit{h, ca, backend};
  auto enc = co_await possiblyEncryptBackend(p, *c, backend.get());
  if (enc.err) {
    log::Error("%s", enc.err.What());
    co_return enc.err;
  }
  if (enc.value) backend = std::move(enc.value);
  // Decided: as on the server path, a carried connection keeps only what was chosen.
  c->DropCandidates();
  if (qvnSameHostCarry(p, slot, c, client, backend, original)) {
    // The carrying has taken the backend's end and the destination's count with the connection.
    backendExit.armed = false;
    untrack.armed = false;
  }
  co_return util::Error();
}

}  // namespace

asio::awaitable<util::Error> qvnClientServerModeConnection(Proxy& p, ConnSlot& slot,
                                                           const std::shared_ptr<QVNConn>& c,
                                                           std::unique_ptr<stream::Stream>& client,
                                                           std::unique_ptr<stream::Stream> backend,
                                                           const std::string* original) {
  const auto& h = c->GetHelper();
  if (!p.services().limiter) co_return util::Error("nil limiter arg");
  if (!h.dstTrack) co_return util::Error("nil dstTrack arg");
  SameHostExit exit{p, *c, *client, stream::RemoteAddress(client.get())};
  if (exit.clientAddr.empty()) {
    if (backend) backend->Close();
    co_return util::Error("Failed to obtain remote address of conn");
  }
  std::exception_ptr failure;
  util::Error err;
  try {
    err = co_await Decide(p, slot, c, client, backend, exit, original);
  } catch (...) {
    failure = std::current_exception();
  }
  // Carried: the carrying ends the connection.
  if (!client && !failure) co_return err;
  if (backend) backend->Close();
  if (exit.rejected) {
    auto& lim = *p.services().limiter;
    lim.Inc("default", 1);
    if (const util::Duration d = lim.Delay("default"); d > util::Duration{}) {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  if (h.proxied) h.proxied->ClientClosed(exit.clientAddr);
  c->Close();
  if (failure) std::rethrow_exception(failure);
  co_return err;
}

asio::awaitable<void> qvnClientServerModeHandleConn(Proxy& p, ConnSlot& slot,
                                                    const std::shared_ptr<QVNConn>& c,
                                                    std::unique_ptr<stream::Stream>& client) {
  const std::string& id = c->ConnectionID;
  const auto& h = c->GetHelper();
  if (!h.callback || !h.dstTrack) {
    log::Error("nil argument");
    co_return;
  }
  log::Info("PROXY [%s] client server mode connection %s->%s", id, c->ClientAddr, c->ServerAddress);
  struct Closer {
    QVNConn& c;
    bool armed = true;
    ~Closer() {
      if (armed) c.Close();
    }
  } closer{*c};
  const auto [ip, port] = SplitLocalHostPort(c->ClientAddr);
  if (ip.empty()) {
    log::Error("PROXY [%s] SplitHostPort err: %s", id, "missing port in address " + c->ClientAddr);
    co_return;
  }
  const std::string tuple = ip + ":" + port + "/" + c->ServerAddress;
  auto ask = [&h, &tuple, &id] { return h.callback->Callback(tuple, id); };
  const CallbackResult who = co_await p.Blocking(ask);
  const auto& store = p.services().clients;
  ConfigPtr config;
  auto unidentified = [&] {
    config = store ? store->UnidentifiedClientConfig() : nullptr;
    if (config)
      log::Info("PROXY [%s] Using Unidentified container client cert", id);
    else
      log::Warn("PROXY [%s] No client cert for the Unidentified container", id);
  };
  if (who.err) {
    log::Error("PROXY [%s] Failed to determine client container and link: %s", id, who.err);
    if (who.errCallback) {
      log::Error("PROXY [%s] Client connection closed, not forwarding", id);
      co_return;
    }
    unidentified();
  } else if (who.handled && who.container) {
    std::string cid, cname;
    {
      auto rl = who.container->RLocker();
      std::lock_guard lk(rl);
      cid = (*who.container)->ContainerID;
      cname = (*who.container)->ContainerName;
    }
    log::Info("PROXY [%s] %s is from container %s %s link %s", id, c->ClientAddr, cid, cname,
              who.link ? who.link->LinkID : std::string("unknown"));
  } else if (who.handled) {
    log::Error("PROXY [%s] %s container is nil", id, c->ClientAddr);
    unidentified();
  } else {
    log::Info("PROXY [%s] client %s is not a net=host address", id, c->ClientAddr);
  }
  if (!config) {
    auto wait = co_await qvnClientTLSConfig(p, id, ip, port, who.handled, who.container);
    if (wait.err)
      log::Warn("PROXY [%s] Unable to determine roles for %s:%s: %s", id, ip, port, wait.err);
    config = wait.config;
  }
  if (!config && who.container) ContainerIdentity(*c, who.container);
  if (config && !config->Certificates.empty()) {
    X509* leaf = config->Certificates[0].leaf.get();
    if (!leaf) co_return;
    auto roles = [&c, leaf] {
      c->PopulateClientRoles(leaf);
      return true;
    };
    co_await p.Blocking(roles);
  }
  if (const auto [host, sport] = SplitLocalHostPort(c->ServerAddress); !host.empty()) {
    // Only a refusal counts (a policy that cannot be enforced, or a backend its trial dial did not
    // reach, which leaves the candidates unknown): without a configuration the decision below
    // still applies.
    ResolveError why;
    auto populate = [&c, &why, h = std::string(host), n = LocalPortOf(sport)] {
      return c->PopulateServerConfigPolicyInfo(h, n, &why);
    };
    if (auto r = co_await p.Blocking(populate); r.err && RefusedByResolution(why)) {
      log::Warn("PROXY [%s] %s", id, r.err);
      co_return;
    }
  }
  auto carry = qvnClientServerModeConnection(p, slot, c, client, nullptr, nullptr);
  if (util::Error err = co_await std::move(carry)) log::Error("PROXY [%s] %s", id, err);
  // Carried: the carrying closes the client at its end.
  if (!client) closer.armed = false;
}

}  // namespace nk::proxy
