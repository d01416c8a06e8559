// Server resolution: from the original destination to this connection's server configuration and
// candidate services (before the handshake), to the service the requested name selects (after
// it), to the backend address and name to dial.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "ct/dsttrack.h"
#include "log/log.h"
#include "proxy/conn.h"
#include "proxy/namekey.h"
#include "proxy/serverstore.h"
#include "util/gofmt.h"
#include "util/netmatch.h"

namespace nk::proxy {

namespace {

constexpr util::Duration kShortWait = std::chrono::milliseconds(199);
constexpr util::Duration kPolicyWait = std::chrono::seconds(10);

template <class M>
typename M::mapped_type ValueAt(const M& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? typename M::mapped_type{} : it->second;
}

// The backend name template: text with the placeholders {{ .Name }} and {{ .Domain }}.
util::Result<std::string> RunBackendTemplate(const std::string& t, const std::string& name,
                                             const std::string& domain) {
  std::string out;
  for (size_t i = 0; i < t.size();) {
    const size_t open = t.find("{{", i);
    if (open == std::string::npos) {
      out.append(t, i);
      break;
    }
    out.append(t, i, open - i);
    const size_t close = t.find("}}", open + 2);
    if (close == std::string::npos)
      return {"", util::Error("template: backend:1: unclosed action")};
    std::string field = t.substr(open + 2, close - open - 2);
    field.erase(0, field.find_first_not_of(' '));
    field.erase(field.find_last_not_of(' ') + 1);
    if (field == ".Name")
      out += name;
    else if (field == ".Domain")
      out += domain;
    else
      return {"", util::Error(util::gofmt("template: backend:1: unsupported action %q", field))};
    i = close + 2;
  }
  return {std::move(out), {}};
}

bool ParseIP(const std::string& s, unsigned char out[16], int& family) {
  if (inet_pton(AF_INET, s.c_str(), out) == 1) return family = AF_INET, true;
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) return family = AF_INET6, true;
  return false;
}

bool CIDRContains(const std::string& cidr, const std::string& ip) {
  const size_t slash = cidr.find('/');
  unsigned char net[16], addr[16];
  int nf = 0, af = 0;
  if (!ParseIP(cidr.substr(0, slash), net, nf) || !ParseIP(ip, addr, af) || nf != af) return false;
  const int bits = nf == AF_INET ? 32 : 128;
  int len = -1;
  const std::string l = cidr.substr(slash + 1);
  auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), len);
  if (ec != std::errc() || p != l.data() + l.size() || len < 0 || len > bits) return false;
  for (int i = 0; i < len; i++) {
    const unsigned char m = 0x80 >> (i % 8);
    if ((net[i / 8] & m) != (addr[i / 8] & m)) return false;
  }
  return true;
}

std::string HostOf(const std::string& hostPort) {
  if (hostPort.starts_with("[")) {
    const size_t end = hostPort.find("]:");
    return end == std::string::npos ? std::string() : hostPort.substr(1, end - 1);
  }
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || hostPort.find(':') != colon) return {};
  return hostPort.substr(0, colon);
}

// The attachment's enforcing flag; a list without one reads as enforcing.
bool Enforcing(const PolicyList& ps) { return ps.enforcing.empty() || ps.enforcing[0]; }

}  // namespace

bool QVNConn::qvnServerException(bool tlsList) const {
  PolicyPtr p = PolicyObj();
  if (!p) return false;
  const std::string ip = HostOf(ClientAddr);
  if (ip.empty()) return false;
  for (const std::string& e : tlsList ? p->Spec.Exception.TLSSrcAddr : p->Spec.Exception.SrcAddr) {
    if (e == ip) return true;
    if (e.find('/') != std::string::npos && CIDRContains(e, ip)) return true;
  }
  return false;
}

util::Result<std::string> QVNConn::BackendName(const Backend* backend) {
  if (!backend) return {"", util::Error("nil backend spec arg")};
  if (backend->Target.Name.empty() || backend->Target.Port.empty())
    return {"", util::Error("invalid backend target")};
  std::string name = backend->Target.Name;
  if (!FullServerName.empty()) {
    // The server name is the client's: only plain labels may reach the name that is dialled.
    if (name.find("{{") != std::string::npos && !util::IsPlainHostName(FullServerName))
      return {"",
              util::Error(util::gofmt("server name %q unfit for a backend name", FullServerName))};
    const size_t dot = FullServerName.find('.');
    const std::string first = FullServerName.substr(0, dot);
    const std::string domain = dot == std::string::npos ? "" : FullServerName.substr(dot + 1);
    auto r = RunBackendTemplate(name, first, domain);
    if (r.err) return {"", r.err};
    name = std::move(r.value);
  }
  log::Info("PROXY [%s] backend name is %s for %s->%s", ConnectionID, name, ClientAddr,
            ServerAddress);
  if (!backend->Whitelist.empty()) {
    const bool ok = std::any_of(
        backend->Whitelist.begin(), backend->Whitelist.end(), [&](const std::string& w) {
          return w == name || w == "*" || (w.starts_with("*") && name.ends_with(w.substr(1)));
        });
    if (!ok) return {name, util::Error(util::gofmt("backend name %s is not whitelisted", name))};
  }
  Cand().BackendServerName = name;
  if (auto it = backend->DNSOverrides.find(name); it != backend->DNSOverrides.end()) {
    log::Info("PROXY [%s] backend name %s has DNS override %s", ConnectionID, name, it->second);
    return {it->second, {}};
  }
  return {name, {}};
}

void QVNConn::AdoptServiceInfo(const std::string& prefix, const std::string& client) {
  const auto& svc = helpers().svcInfoer;
  if (!svc) return;
  ServiceInfoer::SvcOIDC found = svc->GetSvcOIDC(ServiceID);
  if (!found.spec) {
    const auto specs = svc->CandidateServiceInfo(ServerAddress);
    for (const auto& s : specs) {
      if (s && s->Name == ServiceName) {
        found.spec = s;
        break;
      }
    }
    if (!found.spec && specs.size() == 1) found.spec = specs[0];
  }
  if (found.spec) {
    SetSvcInfo(found.spec);
    log::Info(prefix + "[%s] %s->%s service info %+v", ConnectionID, client, ServerAddress,
              found.spec->Text.empty() ? found.spec->Name : found.spec->Text);
  }
  if (const OIDCClientPtr& o = found.oidc) {
    SetOIDCClientInfo(o);
    log::Info(prefix + "[%s] %s->%s OIDC client info {TrustAuth:%s TrustCB:%s ClientID:%s}",
              ConnectionID, client, ServerAddress, o->TrustAuth, o->TrustCB, o->ClientID);
  }
}

util::Error QVNConn::SetServerBackAddress() {
  struct Final {
    QVNConn& c;
    ~Final() {
      std::string& back = c.Cand().ServerBackAddress;
      if (!back.empty()) return;
      back = c.ServerAddress;
      log::Info("PROXY [%s] %s->%s unmodified backend address", c.ConnectionID, c.ClientAddr,
                c.ServerAddress);
    }
  } final{*this};
  const ServiceSpecPtr& spec = SvcInfo();
  if (!spec || !spec->Backend || spec->Backend->Target.Name.empty()) return {};
  const std::string& port = spec->Backend->Target.Port;
  if (port.empty()) return util::Error("empty port");
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || p != port.data() + port.size())
    return util::Error(util::gofmt("ParseUint %s", util::gofmt("strconv.ParseUint: parsing %q: "
                                                               "invalid syntax",
                                                               port)));
  if (n < 1 || n > 65535) return util::Error(util::gofmt("port %d out of range", n));
  auto name = BackendName(spec->Backend.get());
  if (name.err) return util::Error(util::gofmt("BackendName %s", name.err.What()));
  Cand().ServerBackAddress = name.value + ":" + port;
  log::Info("PROXY [%s] %s->%s set backend address %s, backend SNI='%s' if TLS", ConnectionID,
            ClientAddr, ServerAddress, ServerBackAddress(), BackendServerName());
  return {};
}

util::Error QVNConn::TrialDials(const std::string& dst) {
  std::vector<std::string> addrs;
  bool plain = false;
  for (const ServiceSpecPtr& spec : helpers().svcInfoer->CandidateServiceInfo(ServerAddress)) {
    if (spec && spec->Backend && !spec->Backend->Target.Name.empty() &&
        !spec->Backend->Target.Port.empty()) {
      auto n = BackendName(spec->Backend.get());
      if (!n.err) addrs.push_back(n.value + ":" + spec->Backend->Target.Port);
    } else if (!plain) {
      plain = true;
      addrs.push_back(ServerAddress);
    }
  }
  if (addrs.empty()) addrs.push_back(ServerAddress);
  log::Info("PROXY [%s] backend address list: %v", ConnectionID, addrs);
  for (const std::string& a : addrs) {
    if (a.empty()) {
      log::Warn("PROXY [%s] backend address is empty", ConnectionID);
      continue;
    }
    const std::string before = Cand().ServerBackAddress;
    Cand().ServerBackAddress = a;
    for (int i = 0; i < 2; i++) {
      log::Info("PROXY [%s] trial connection to backend server %s", ConnectionID, a);
      helpers().dstTrack->Incr(dst);
      util::Error err =
          helpers().trialDial ? helpers().trialDial(*this) : util::Error("no backend dialer");
      if (err) {
        helpers().dstTrack->DecrNow(dst);
        log::Warn("PROXY [%s] %s", ConnectionID, err.What());
        return err;
      }
      helpers().dstTrack->Decr(dst);
      helpers().clock->Sleep(std::chrono::milliseconds(1));
    }
    Cand().ServerBackAddress = before;
  }
  return {};
}

bool QVNConn::RegisteredEnforcing(const std::string& dst,
                                  const CandidateMap<std::string>& filed) const {
  for (const std::string& sid : helpers().svcInfoer->CandidateServiceIDs(dst)) {
    bool isFiled = false;
    for (const auto& [k, s] : filed) isFiled = isFiled || s == sid;
    if (isFiled) continue;
    const PolicyList ps = helpers().ap->Policies(sid);
    if (ps.ids.empty() || !Enforcing(ps)) continue;
    log::Warn(
        "PROXY [%s] PCTRL service ID %s at %s has an enforcing attachment but no server "
        "certificate here: a connection not resolved to another service is refused",
        ConnectionID, sid, dst);
    return true;
  }
  return false;
}

bool QVNConn::AnyRegisteredEnforcing() const {
  return helpers().svcInfoer && helpers().svcInfoer->AnyEnforcing();
}

util::Result<ConfigPtr> QVNConn::PopulateServerConfigPolicyInfo(const std::string& ip,
                                                                uint16_t port, ResolveError* why,
                                                                bool wait) {
  ResolveError discard;
  ResolveError& w = why ? *why : discard;
  auto fail = [&](ResolveError::Kind k, util::Error e) {
    w = {k, e};
    return util::Result<ConfigPtr>{nullptr, std::move(e)};
  };
  if (!helpers().dstTrack) return fail(ResolveError::Plain, util::Error("nil dstTrack"));
  if (!helpers().ap) return fail(ResolveError::Plain, util::Error("nil ap"));
  if (!helpers().svcInfoer) return fail(ResolveError::Plain, util::Error("nil svcInfoer"));
  util::Clock& clock = *helpers().clock;
  const auto start = clock.Now();
  const std::string& I = ip;
  const std::string D = I + ":" + std::to_string(port);
  qvnServerConfigMap& store = *helpers().serverCerts;

  qvnServerConfigMap::Lookup found;
  if (helpers().forward && Mode == ConnMode::VPN_SERVER_MODE) {
    auto vpn = store.ConfigVPNServer();
    if (vpn.err) {
      log::Error("PROXY [%s] ConfigVPNServer %s", ConnectionID, vpn.err.What());
      return fail(ResolveError::Plain, vpn.err);
    }
    log::Info("PROXY [%s] using VPN server TLS config, serviceID=%s", ConnectionID, vpn.serviceID);
    ServiceID = vpn.serviceID;
    ServiceName = ServerContainerID = ServerContainerName = "vpn-server";
    found.config = vpn.config;
    found.serviceIDs = {{D, vpn.serviceID}};
    found.isSNIs = {{D, false}};
    found.serviceNames = found.containerIDs = found.containerNames = {{D, "vpn-server"}};
    Cand().addrKey = D;
  } else {
    // "ip:port" first: a service filed for this port is more specific than the container's own
    // address, and the certificate choice takes the entry found here.
    auto lookup = [&]() -> bool {
      found = store.Config(D);
      if (!found.err) return Cand().addrKey = D, true;
      auto byIP = store.Config(I);
      if (byIP.err) return false;  // found keeps the failure for "ip:port"
      found = std::move(byIP);
      return Cand().addrKey = I, true;
    };
    // A destination some of whose services are under an enforcing attachment is refused rather
    // than served as plain TCP when no configuration turns up.
    auto plainOrRefuse = [&] {
      for (const auto& [k, sid] : found.serviceIDs) {
        const PolicyList ps = helpers().ap->Policies(sid);
        if (!ps.ids.empty() && Enforcing(ps)) return ResolveError::Refuse;
      }
      return RegisteredEnforcing(D, found.serviceIDs) ? ResolveError::Refuse : ResolveError::Plain;
    };
    const bool inMemory = lookup();
    if (!inMemory && !wait) return fail(ResolveError::Wait, found.err);
    if (!inMemory && helpers().trials && helpers().trials->initiateTrial(D)) {
      if (auto err = TrialDials(D)) return fail(ResolveError::Backend, err);
    }
    for (util::Duration interval = std::chrono::milliseconds(1);; interval *= 2) {
      if (lookup()) break;
      if (helpers().fails && helpers().fails->Get(D)) {
        log::Info("PROXY [%s] (failcache hit) no config for %s", ConnectionID, D);
        return fail(plainOrRefuse(), found.err);
      }
      util::Duration limit = kShortWait;
      if (!found.serviceIDs.empty()) {
        log::Info("PCTRL [%s] candidate service IDs %v", ConnectionID, found.serviceIDs);
        for (const auto& [k, sid] : found.serviceIDs) {
          if (!helpers().ap->Policies(sid).ids.empty()) {
            limit = kPolicyWait;
            log::Info("PROXY [%s] Using long timeout: policy exists for %s", ConnectionID, I);
            break;
          }
          log::Info("PCTRL [%s] service ID %s has no policy attachment", ConnectionID, sid);
        }
      }
      if (clock.Now() - start > limit) {
        log::Info("PROXY [%s] (timeout) no config for %s", ConnectionID, D);
        if (helpers().fails) helpers().fails->Add(D);
        return fail(plainOrRefuse(), found.err);
      }
      clock.Sleep(interval);
    }
  }

  auto own = std::make_shared<TLSConfig>(*found.config);
  Cand().CandidateServiceIDs = std::move(found.serviceIDs);
  Cand().CandidateIsSNIs = std::move(found.isSNIs);
  Cand().CandidateServiceNames = std::move(found.serviceNames);
  Cand().CandidateServerContainerIDs = std::move(found.containerIDs);
  Cand().CandidateServerContainerNames = std::move(found.containerNames);
  Cand().CandidateExtensions = std::move(found.extensions);
  Cand().chooserInstalled = true;

  // Whether any candidate is under an enforcing attachment: a policy of any candidate that cannot
  // be read then refuses the destination, whichever candidate sorts first. A registered service
  // naming this address under an enforcing attachment, with no certificate filed here, counts as
  // well: what does not resolve to a candidate, or finds no policy, is refused rather than plain.
  std::map<std::string, PolicyList> attached;
  Cand().registeredEnforcing = RegisteredEnforcing(D, Cand().CandidateServiceIDs);
  bool anyEnforcing = Cand().registeredEnforcing;
  for (const auto& [K, S] : Cand().CandidateServiceIDs) {
    PolicyList ps = helpers().ap->Policies(S);
    if (ps.ids.empty()) continue;
    anyEnforcing = anyEnforcing || Enforcing(ps);
    attached.emplace(K, std::move(ps));
  }
  bool excepted = false;
  for (const auto& [K, S] : Cand().CandidateServiceIDs) {
    auto at = attached.find(K);
    if (at == attached.end()) {
      log::Info("PROXY [%s] no policy for server address %s, service ID %s", ConnectionID, D, S);
      continue;
    }
    const PolicyList& ps = at->second;
    const std::string& P = ps.ids[0];
    const bool E = Enforcing(ps);
    if (!E) {
      own->RequireClientCert = false;
      log::Info("PROXY [%s] permissive mode policy ID %s, so client certificate is optional",
                ConnectionID, P);
    }
    Cand().CandidatePolicyID[K] = P;
    Cand().CandidatePolicyEnabled[K] = E;
    const DecodedPolicyMap::Entry pol =
        helpers().policies ? helpers().policies->Get(P) : DecodedPolicyMap::Entry{};
    if (!pol.obj || (pol.undecodable && anyEnforcing)) {
      log::Error("PROXY [%s] %s policy object for server address %s policy ID %s", ConnectionID,
                 pol.obj ? "undecodable" : "nil", D, P);
      // Under an enforcing attachment a policy we cannot read fails closed; a destination whose
      // attachments are all permissive falls back to plain TCP.
      return fail(anyEnforcing ? ResolveError::Refuse : ResolveError::Plain,
                  util::Error("no policy object found for " + D + " policyID: " + P));
    }
    Cand().CandidatePolicyObj[K] = pol.obj;
    Cand().CandidatePolicyVersion[K] = pol.version;
    if (pol.obj->Spec.Options.MixedUsersAndWorkloads)
      Cand().CandidateMixedUsersAndWorkloads[K] = true;
    else
      Cand().CandidateDisableClientCert[K] = pol.obj->Spec.Options.DisableTLSClientAuthentication;
    const PolicyPtr before = PolicyObj();
    SetPolicyObj(pol.obj);
    // Until resolution picks a candidate the flag says that some candidate excepts the client
    // (which lets it skip the handshake); each candidate's own answer is kept for resolution.
    Cand().CandidateServerException[K] = QvnServerException();
    if (!excepted && Cand().CandidateServerException[K]) {
      excepted = true;
      log::Info("PROXY [%s] PCTRL client IP address %s is exception source IP, policy ID %s v. %d",
                ConnectionID, HostOf(ClientAddr), P, pol.version);
      SetServerException(true);
    }
    Cand().CandidateServerExceptionTLS[K] = QvnServerExceptionTLS();
    SetPolicyObj(before);
    if (auto it = Cand().CandidateExtensions.find(K);
        it != Cand().CandidateExtensions.end() && it->second) {
      Cand().CandidateHTTPRedirect[K] = it->second->redirect;
      Cand().CandidateHTTPHealthCheck[K] = it->second->healthCheck;
    }
  }
  Cand().ServerConfig = own;
  if (!Cand().CandidatePolicyID.empty()) {
    if (helpers().fails) helpers().fails->Del(D);
    log::Info("PROXY [%s] PCTRL server certificate for address %s", ConnectionID, D);
    LogCandidates();
    w = {};
    return {own, {}};
  }
  return fail(anyEnforcing ? ResolveError::Refuse : ResolveError::Plain,
              util::Error(util::gofmt("No policy ID found for %s serviceIDs %+v", D,
                                      Cand().CandidateServiceIDs)));
}

ConfigPtr QVNConn::ChooseConfig(const std::string& N) {
  ConfigPtr& ServerConfig = Cand().ServerConfig;
  if (!Cand().chooserInstalled || !ServerConfig) return nullptr;
  const std::string& A = AddressKey().empty() ? ServerAddress : AddressKey();
  // The candidate the name selects, by the rule of the certificate choice and of resolution:
  // its own flags decide, never those of a wildcard or address entry the name did not select.
  const std::string K = SelectKey(N, A, [&](const std::string& k) {
                          return Cand().CandidateServiceIDs.count(k) != 0;
                        }).key;
  const bool mixed = ValueAt(Cand().CandidateMixedUsersAndWorkloads, K);
  auto copyWith = [&](bool request, bool require) {
    auto c = std::make_shared<TLSConfig>(*ServerConfig);
    c->RequestClientCert = request;
    c->RequireClientCert = require;
    ServerConfig = c;
    return ServerConfig;
  };
  if (!mixed && ValueAt(Cand().CandidateServerExceptionTLS, K)) {
    log::Info(
        "PROXY [%s] connection is server exception TLS so replacing TLS config to not ask "
        "for client cert",
        ConnectionID);
    return copyWith(false, false);
  }
  if (!mixed && ValueAt(Cand().CandidateDisableClientCert, K)) {
    log::Info(
        "PROXY [%s] connection is disable TLS client auth so replacing TLS config to not "
        "ask for client cert",
        ConnectionID);
    return copyWith(false, false);
  }
  if (mixed) {
    log::Info("PROXY [%s] connection is in the mixed user and workload mode", ConnectionID);
    return copyWith(true, false);
  }
  log::Info(
      "PROXY [%s] not candidate server exception TLS or disable TLS client auth for "
      "name=%s: CandidateDisableClientCert=%+v",
      ConnectionID, ClientText(K.empty() ? N : K), Cand().CandidateDisableClientCert);
  // A permissive candidate made the certificate optional for the connection; the selected
  // service's own enforcing policy asks for it again.
  if (ValueAt(Cand().CandidatePolicyEnabled, K) && !ServerConfig->RequireClientCert)
    return copyWith(true, true);
  return nullptr;
}

util::Result<std::string> QVNConn::ResolveBasedOnNameOrAddress(const std::string& serverName) {
  std::string key;
  if (!serverName.empty() && !IgnoredClientSNI()) {
    log::Info("PROXY [%s] PCTRL client used SNI, looking up by %s", ConnectionID,
              ClientText(serverName));
    if (!WildcardServerName.empty()) {
      key = WildcardServerName;
      log::Info("PROXY [%s] PCTRL client wildcard SNI name %s", ConnectionID, ClientText(key));
    } else {
      key = serverName;
    }
  } else {
    key = AddressKey().empty() ? ServerAddress : AddressKey();
    log::Info(
        "PROXY [%s] PCTRL client did not use SNI or it was ignored, looking up by service "
        "address %s",
        ConnectionID, key);
  }
  return resolveByKey(key);
}

util::Result<std::string> QVNConn::ResolveLocalService() {
  auto res = ResolveBasedOnNameOrAddress("");
  if (!res.err) return res;
  // A service filed only under its server names: every candidate of the address belongs to the
  // one service, so any of its keys carries that service's policy.
  std::string only;
  for (const auto& [k, sid] : Cand().CandidateServiceIDs) {
    if (sid.empty() || (!only.empty() && sid != only)) return res;
    only = sid;
  }
  if (only.empty()) return res;
  const std::string& key = Cand().CandidateServiceIDs.begin()->first;
  log::Info("PROXY [%s] PCTRL every candidate is service ID %s, resolving by %s", ConnectionID,
            only, ClientText(key));
  return resolveByKey(key);
}

util::Result<std::string> QVNConn::ResolveByDecision(const std::string& failed,
                                                     const std::function<bool(QVNConn&)>& admits) {
  std::set<std::string> tried;
  std::string chosen;
  bool refusedByEnforcing = false;
  // Every candidate with a policy is decided: the client is admitted for the first that admits
  // it, and only if none under an enforcing attachment refuses it (an open policy of one service
  // at the address never lets a client past another's). A candidate without a policy admits
  // nobody in particular.
  for (const auto& [key, sid] : Cand().CandidateServiceIDs) {
    if (sid.empty() || !Cand().CandidatePolicyID.count(key) || !tried.insert(sid).second) continue;
    // A candidate's health check and redirect are its own: none carries over to the next.
    ForgetExtensions();
    auto res = resolveByKey(key);
    if (res.err) continue;
    const bool ok = admits(*this);
    if (!ok && ValueAt(Cand().CandidatePolicyEnabled, key)) refusedByEnforcing = true;
    if (ok && chosen.empty()) chosen = key;
  }
  if (!chosen.empty() && !refusedByEnforcing) {
    ForgetExtensions();
    auto res = resolveByKey(chosen);
    log::Info("PROXY [%s] PCTRL no candidate for %s; the client is admitted for service ID %s",
              ConnectionID, ClientText(failed), ServiceID);
    return res;
  }
  // None did: back to no service and no policy, as the failed resolution left the record.
  Cand().IsSNI = false;
  ServiceName.clear();
  ServerContainerID.clear();
  ServerContainerName.clear();
  ForgetExtensions();
  {
    std::lock_guard lk(mu_);
    policy_ = nullptr;
    policyEnabled_ = policyAuthorized_ = serverExceptionTLS_ = false;
    policyAuthMsg_ = nullptr;
    authMsgTail_ = false;
    if (route_) {
      route_->l7Protocol.clear();
      route_->reasonNotAllowed.clear();
    }
    authorizedRoles_ = nullptr;
    authorizedRules_ = NoRuleSets();
  }
  return resolveByKey(failed);
}

bool QVNConn::AnyCandidateEnforcing() const {
  if (Cand().registeredEnforcing) return true;
  for (const auto& [k, enforcing] : Cand().CandidatePolicyEnabled)
    if (enforcing) return true;
  return false;
}

util::Result<std::string> QVNConn::resolveByKey(const std::string& key) {
  ServiceID = ValueAt(Cand().CandidateServiceIDs, key);
  // The source-IP exception of the resolved candidate's policy alone.
  SetServerException(ValueAt(Cand().CandidateServerException, key));
  if (!Cand().CandidateServiceIDs.empty() && ServiceID.empty())
    return {key, util::Error("no service found")};
  Cand().IsSNI = ValueAt(Cand().CandidateIsSNIs, key);
  ServiceName = ValueAt(Cand().CandidateServiceNames, key);
  log::Info("PROXY [%s] PCTRL resolved to service ID %s service name %s based on %s, SNI %v",
            ConnectionID, ServiceID, ServiceName, ClientText(key), IsSNI());
  ServerContainerID = ValueAt(Cand().CandidateServerContainerIDs, key);
  ServerContainerName = ValueAt(Cand().CandidateServerContainerNames, key);
  if (auto it = Cand().CandidateExtensions.find(key);
      it != Cand().CandidateExtensions.end() && it->second) {
    SetHTTPHealthCheck(it->second->healthCheck);
    SetHTTPRedirect(it->second->redirect);
  }
  const std::string policyID = ValueAt(Cand().CandidatePolicyID, key);
  const PolicyPtr obj = ValueAt(Cand().CandidatePolicyObj, key);
  PolicyRefPtr policy = SharePolicy(policyID, obj, ValueAt(Cand().CandidatePolicyVersion, key));
  AuthMsg msg = ShareAuthMsg(ValueAt(Cand().CandidatePolicyAuthMsg, key));
  {
    std::lock_guard lk(mu_);
    policy_ = std::move(policy);
    policyEnabled_ = ValueAt(Cand().CandidatePolicyEnabled, key);
    policyAuthorized_ = ValueAt(Cand().CandidatePolicyAuthorized, key);
    policyAuthMsg_ = std::move(msg.text);
    authMsgTail_ = msg.tail;
    serverExceptionTLS_ = ValueAt(Cand().CandidateServerExceptionTLS, key);
    if (route_) route_->l7Protocol = obj ? obj->Spec.Options.L7Protocol : std::string();
  }
  log::Info("PROXY [%s] PCTRL resolved to policy %s based on %s", ConnectionID, policyID,
            ClientText(key));
  return {key, {}};
}

void QVNConn::LogCandidates() const {
  const std::string P = util::gofmt("PROXY [%s] candidate", ConnectionID);
  log::Info("%s service IDs %+v", P, Cand().CandidateServiceIDs);
  log::Info("%s isSNIs %+v", P, Cand().CandidateIsSNIs);
  log::Info("%s service names %+v", P, Cand().CandidateServiceNames);
  log::Info("%s container names %+v", P, Cand().CandidateServerContainerNames);
  log::Info("%s container IDs %+v", P, Cand().CandidateServerContainerIDs);
  log::Info("%s extensions count %d", P, Cand().CandidateExtensions.size());
  log::Info("%s policy IDs %+v", P, Cand().CandidatePolicyID);
  log::Info("%s policy enabled %+v", P, Cand().CandidatePolicyEnabled);
  log::Info("%s policy authorized %+v", P, Cand().CandidatePolicyAuthorized);
  log::Info("%s policy auth msg %+v", P, Cand().CandidatePolicyAuthMsg);
  log::Info("%s policy versions %+v", P, Cand().CandidatePolicyVersion);
  log::Info("%s disable client certs %+v", P, Cand().CandidateDisableClientCert);
  log::Info("%s mixed users and workloads %+v", P, Cand().CandidateMixedUsersAndWorkloads);
}

}  // namespace nk::proxy
