#include "proxy/serverstore.h"

#include <boost/algorithm/string/predicate.hpp>
#include <mutex>
#include <utility>

#include "common/service/service.h"
#include "keypair/keypair.h"
#include "l7http/normpath.h"
#include "log/log.h"
#include "proxy/clientstore.h"
#include "proxy/namekey.h"
#include "util/gofmt.h"
#include "util/select.h"

namespace nk::proxy {

// ---- Decoded policies

void DecodedPolicyMap::Insert(const std::string& id, PolicyPtr obj, int64_t version) {
  if (id.empty() || !obj) {
    log::Error("invalid arg");
    return;
  }
  std::unique_lock lk(mu_);
  m_[id] = Entry{std::move(obj), version};
}

PolicyPtr NormaliseHTTPPatterns(PolicyPtr p) {
  if (!p || !boost::algorithm::iequals(p->Spec.Options.L7Protocol, "http")) return p;
  auto out = std::make_shared<PolicyObject>(*p);
  for (auto& access : out->Spec.Access)
    for (auto& l7 : access.Rules.L7Access)
      for (auto& r : l7.Resources) r = l7http::NormalisePattern(r);
  return out;
}

void DecodedPolicyMap::InsertPolicyInfo(const common::SecurityPoliciesInfo* p) {
  if (!p) return;
  auto obj = DecodePolicy(p->PolicySpec);
  if (obj.err) {
    // The JSON text may be large and is not secret; it is cut short all the same.
    log::Error("PROXY PCTRL failed to decode policy ID %s: %s: %s", p->PolicyID, obj.err.What(),
               p->PolicySpec.substr(0, 512));
    std::unique_lock lk(mu_);
    if (auto it = m_.find(p->PolicyID); it != m_.end()) it->second.undecodable = true;
    return;
  }
  log::Info("PROXY PCTRL decoded policy %s version %d", p->PolicyID, p->PolicyVersion);
  Insert(p->PolicyID, NormaliseHTTPPatterns(std::move(obj.value)), p->PolicyVersion);
}

DecodedPolicyMap::Entry DecodedPolicyMap::Get(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? Entry{} : it->second;
}

void DecodedPolicyMap::Delete(const std::string& id) {
  std::unique_lock lk(mu_);
  m_.erase(id);
}

std::vector<std::string> DecodedPolicyMap::DumpInfo() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, e] : m_)
    out.push_back(util::gofmt("Decoded policy with ID %s and name %s", id, e.obj->Metadata.Name));
  return out;
}

// ---- Server certificates

namespace {

// The message as log and error lines show it: every field but the private key.
std::string CertMsgText(const nodekeep::UserProxyCertInfo& m) {
  return util::gofmt(
      "{IP:%v ServiceID:%s ServiceName:%s ContainerID:%s ContainerName:%s Cert:%d bytes}", m.IP,
      m.ServiceID, m.ServiceName, m.ContainerID, m.ContainerName, m.Cert.size());
}

std::string ExtText(const ExtensionsPtr& e) {
  if (!e) return "<nil>";
  return util::gofmt("{HTTPRedirect:%t HTTPHealthCheck:%t}", e->redirect != nullptr,
                     e->healthCheck != nullptr);
}

HTTPHealthCheck ForProxy(const common::service::HTTPHealthCheck& h) {
  return {h.Enabled, h.Path, h.HTTPS, h.UserAgent, h.FromAddress, h.Method};
}
HTTPRedirect ForProxy(const common::service::HTTPRedirect& r) { return {r.Enabled, r.URL}; }

}  // namespace

ContainerService ServiceOfContainer(const safe::ContainerPtr& c) {
  auto ext = std::make_shared<Extensions>();
  if (auto spec = c->ServiceInfo()) {
    const common::service::HTTPSettings& http = spec->Spec.HTTPSettings;
    ext->redirect = std::make_shared<const HTTPRedirect>(ForProxy(http.HTTPRedirect));
    ext->healthCheck = std::make_shared<const HTTPHealthCheck>(ForProxy(http.HTTPHealthCheck));
    return {spec->Spec.Attributes.TLSSNI, std::move(ext)};
  }
  common::service::LabelMap labels;
  {
    auto reader = c->RLocker();
    std::lock_guard lk(reader);
    if ((*c)->Labels) labels = *(*c)->Labels;
  }
  const common::service::Extensions fromLabels = common::service::ExtFromLabels(labels);
  if (fromLabels.redirect)
    ext->redirect = std::make_shared<const HTTPRedirect>(ForProxy(*fromLabels.redirect));
  if (fromLabels.healthCheck)
    ext->healthCheck = std::make_shared<const HTTPHealthCheck>(ForProxy(*fromLabels.healthCheck));
  return {{}, std::move(ext)};
}

std::shared_ptr<qvnServerConfigMap> qvnServerConfigMap::New(ServerStoreEnv env) {
  if (!env.conns) env.conns = std::make_shared<ConnRegistry>();
  return std::shared_ptr<qvnServerConfigMap>(new qvnServerConfigMap(std::move(env)));
}

void qvnServerConfigMap::SetTemplate(ConfigPtr tmpl) {
  if (!tmpl) return;
  // The per-address configurations all present what this store chooses: one context for all.
  auto served = std::make_shared<TLSConfig>(*tmpl);
  std::weak_ptr<qvnServerConfigMap> self = weak_from_this();
  served->OnClientHello = [self](SSL* ssl) {
    auto s = self.lock();
    return s && s->OnClientHello(ssl);
  };
  auto ctx = NewServerContext(*served);
  if (ctx.err) {
    log::Error("PROXY %s", ctx.err.What());
    return;
  }
  served->Context = ctx.value;
  const std::string text = tmpl->String();
  {
    std::unique_lock lk(mu_);
    template_ = std::move(tmpl);
    served_ = std::move(served);
  }
  log::Info("PROXY set server TLS config template to %s", text);
}

void qvnServerConfigMap::lockedForget(const std::string& a, const std::string& n) {
  auto drop = [&](auto& m) {
    auto it = m.find(a);
    if (it == m.end()) return;
    it->second.erase(n);
    if (it->second.empty()) m.erase(it);
  };
  drop(cert_), drop(serviceIDs_), drop(isSNIs_), drop(serviceNames_), drop(containerIDs_),
      drop(containerNames_), drop(extensions_);
}

util::Error qvnServerConfigMap::AddCertInfo(const nodekeep::UserProxyCertInfo* m) {
  if (!m) return util::Error("nil msg");
  log::Info("PROXY %s", CertMsgText(*m));
  const bool vpn = m->ContainerID == "vpn-server";
  std::vector<std::string> names;
  ExtensionsPtr ext;
  std::string containerID, containerName;
  if (!vpn) {
    if (!m->Container) return util::Error("nil container in msg");
    ContainerService svc = ServiceOfContainer(m->Container);
    names = std::move(svc.names);
    ext = std::move(svc.extensions);
    if (!names.empty()) log::Info("service spec has SNI %+v", names);
    m->Container->RLock();
    containerID = (*m->Container)->ContainerID;
    containerName = (*m->Container)->ContainerName;
    m->Container->RUnlock();
  }
  // Parsing comes before the lock: nothing of the store is read for it.
  auto parsed = X509KeyPair(m->Cert, m->Priv);
  if (parsed.err) return parsed.err;
  auto cert = std::make_shared<const Certificate>(std::move(parsed.value));

  log::Info("PROXY CCTRL IPs %s cert %s service ID %s service name %s ext %+v",
            util::gofmt("%v", m->IP), keypair::CertPretty(m->Cert), m->ServiceID, m->ServiceName,
            ExtText(ext));
  // Log lines are written after the lock is released: readers wait for no output.
  std::vector<std::string> lines;
  std::unique_lock lk(mu_);
  if (!template_) return util::Error("nil tls config template");
  if (vpn) {
    auto c = std::make_shared<TLSConfig>(*template_);
    lk.unlock();
    log::Info("PROXY CCTRL cert is for VPN service ID %s", "vpn-server");
    c->Certificates = {*cert};
    auto ctx = NewServerContext(*c);
    if (ctx.err) return ctx.err;
    c->Context = ctx.value;
    lk.lock();
    configVPN_ = std::move(c);
    serviceIDVPN_ = m->ServiceID;
    return {};
  }
  std::set<std::pair<std::string, std::string>> recorded;
  for (const std::string& a : m->IP) {
    awaited_.erase(a);
    if (!config_.count(a)) {
      config_[a] = served_;
      lines.push_back(util::gofmt("created config for address %s service ID %s", a, m->ServiceID));
    }
    std::vector<std::string> these = names;
    if (!names.empty()) {
      for (const auto& n : names) isSNIs_[a][n] = true;
      lines.push_back(util::gofmt("recorded cert for SNI names %+v address %s", names, a));
    } else {
      isSNIs_[a][a] = false;
      lines.push_back(util::gofmt("recorded cert for address %s without SNI", a));
      these = {a};
    }
    for (const std::string& n : these) {
      recorded.emplace(a, n);
      cert_[a][n] = cert;
      lines.push_back(util::gofmt("recorded config cert for address %s name %s service ID %s", a,
                                  n, m->ServiceID));
      serviceIDs_[a][n] = m->ServiceID;
      serviceNames_[a][n] = m->ServiceName;
      containerIDs_[a][n] = containerID;
      containerNames_[a][n] = containerName;
      extensions_[a][n] = ext;
    }
  }
  // What this container and service recorded before and this message no longer lists goes,
  // unless another message has taken the pair over since.
  auto& owned = owned_[{containerID, m->ServiceID}];
  for (const auto& [a, n] : owned) {
    if (recorded.count({a, n})) continue;
    auto c = containerIDs_.find(a);
    auto s = serviceIDs_.find(a);
    if (c == containerIDs_.end() || s == serviceIDs_.end() || !c->second.count(n) ||
        c->second.at(n) != containerID || !s->second.count(n) || s->second.at(n) != m->ServiceID)
      continue;
    lockedForget(a, n);
    lines.push_back(util::gofmt("removed (address=%s, name=%s) from qvnServerConfig map", a, n));
  }
  owned = std::move(recorded);
  lk.unlock();
  for (const auto& l : lines) log::Info("%s", l);
  return {};
}

util::Error qvnServerConfigMap::DelCertInfo(const nodekeep::UserProxyCertInfo* m) {
  if (!m) return util::Error("nil msg");
  std::unique_lock lk(mu_);
  if (!m->IP.empty() && m->IP[0] == "*") {
    // Everything per address goes, not only the configurations and certificates: a later
    // certificate for an address must not meet the service facts of an earlier one.
    for (auto& [a, byName] : serviceIDs_) awaited_[a].merge(byName);
    owned_.clear();
    config_.clear(), cert_.clear(), serviceIDs_.clear(), isSNIs_.clear(), serviceNames_.clear(),
        containerIDs_.clear(), containerNames_.clear(), extensions_.clear();
    lk.unlock();
    log::Info("PROXY CCTRL deleted all server certs");
    return {};
  }
  for (const std::string& a : m->IP) {
    if (auto w = awaited_.find(a); w != awaited_.end()) {
      std::erase_if(w->second, [&](const auto& kv) { return kv.second == m->ServiceID; });
      if (w->second.empty()) awaited_.erase(w);
    }
    auto s = serviceIDs_.find(a);
    if (s == serviceIDs_.end()) continue;
    std::vector<std::string> gone;
    for (const auto& [n, sid] : s->second)
      if (sid == m->ServiceID) gone.push_back(n);
    for (const auto& n : gone) lockedForget(a, n);
    if (!serviceIDs_.count(a)) config_.erase(a);
  }
  lk.unlock();
  log::Info("PROXY CCTRL deleted cert for %v", m->IP);
  return {};
}

bool qvnServerConfigMap::OnClientHello(SSL* ssl) {
  auto rec = env_.conns->Get(ssl);
  if (rec) {
    if (ConfigPtr chosen = rec->ChooseConfig([&] {
          const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
          return std::string(sn ? sn : "");
        }())) {
      ApplyClientAuth(ssl, *chosen);
    }
  }
  auto c = GetCertificate(ssl);
  if (c.err) {
    log::Warn("PROXY [%s] %s", rec ? rec->ConnectionID : std::string("-"), c.err.What());
    return false;
  }
  return UseCertificate(ssl, *c.value);
}

util::Result<std::shared_ptr<const Certificate>> qvnServerConfigMap::GetCertificate(SSL* ssl) {
  auto rec = env_.conns->Get(ssl);
  if (!rec) return {nullptr, util::Error("no QVN conn for conn")};
  const std::string& id = rec->ConnectionID;
  const std::string& A = rec->ServerAddress;
  const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string S = sn ? sn : "";
  // Lines are written once the lock is released: a full log queue blocks the caller.
  std::vector<std::string> lines;
  util::Result<std::shared_ptr<const Certificate>> out{nullptr, {}};
  SelectedKey sel;
  {
    std::shared_lock lk(mu_);
    // The entry resolution chose; before resolution "ip:port", then the container's plain IP.
    auto at = cert_.end();
    if (const std::string& k = rec->AddressKey(); !k.empty()) {
      at = cert_.find(k);
    } else {
      at = cert_.find(A);
      const size_t colon = A.rfind(':');
      if (at == cert_.end() && colon != std::string::npos) at = cert_.find(A.substr(0, colon));
    }
    if (at == cert_.end()) {
      // Addresses and names only: the entries hold private keys.
      std::vector<std::string> known;
      for (const auto& [addr, byName] : cert_)
        for (const auto& [n, c] : byName) known.push_back(addr + "/" + n);
      lk.unlock();
      log::Warn("PROXY [%s] m.cert %+v", id, known);
      return {nullptr, util::Error("no server certs")};
    }
    const auto& byName = at->second;
    sel = SelectKey(S, at->first, [&](const std::string& k) { return byName.count(k) != 0; });
    if (sel.kind != SelectedKey::None) out.value = byName.at(sel.key);
  }
  const std::string q = ClientText(S);
  if (!S.empty())
    lines.push_back(util::gofmt("PROXY [%s] client hello SNI=%s, %s->%s, certificate lookup", id,
                                q, rec->ClientAddr, A));
  if (S.empty()) {
    lines.push_back(util::gofmt("PROXY [%s] no client hello SNI", id));
  } else if (sel.kind == SelectedKey::Address || sel.kind == SelectedKey::None) {
    lines.push_back(util::gofmt("PROXY [%s] SNI did not match, trying the server address %s->%s",
                                id, rec->ClientAddr, A));
  }
  switch (sel.kind) {
    case SelectedKey::Exact:
      lines.push_back(util::gofmt("PROXY [%s] SNI=%s matched for certificate lookup", id, q));
      rec->FullServerName = S;
      break;
    case SelectedKey::Wildcard:
      lines.push_back(util::gofmt("PROXY [%s] wildcard SNI=%s matched %s->%s", id,
                                  ClientText(sel.key), rec->ClientAddr, A));
      rec->WildcardServerName = sel.key;
      rec->FullServerName = S;
      break;
    case SelectedKey::Address:
      if (!S.empty()) {
        lines.push_back(util::gofmt("PROXY [%s] ignored client hello SNI=%s, %s->%s", id, q,
                                    rec->ClientAddr, A));
        rec->IgnoreClientSNI();
      } else {
        lines.push_back(util::gofmt("PROXY [%s] found server cert for address %s, no SNI", id, A));
      }
      break;
    case SelectedKey::None:
      out.err = S.empty() ? util::Error(util::gofmt("server cert for address %s not found", A))
                          : util::Error("server cert not found");
      break;
  }
  for (const auto& l : lines) log::Info("%s", l);
  return out;
}

qvnServerConfigMap::Lookup qvnServerConfigMap::Config(const std::string& addr) const {
  std::shared_lock lk(mu_);
  Lookup l;
  auto copy = [&](const auto& from, auto& to) {
    if (auto it = from.find(addr); it != from.end()) to = it->second;
  };
  copy(serviceIDs_, l.serviceIDs), copy(serviceNames_, l.serviceNames),
      copy(containerIDs_, l.containerIDs), copy(containerNames_, l.containerNames),
      copy(extensions_, l.extensions), copy(isSNIs_, l.isSNIs);
  if (auto it = config_.find(addr); it != config_.end()) {
    l.config = it->second;
  } else {
    l.err = util::Error("No config for IP address " + addr);
    if (l.serviceIDs.empty()) copy(awaited_, l.serviceIDs);
  }
  return l;
}

qvnServerConfigMap::VPN qvnServerConfigMap::ConfigVPNServer() const {
  std::shared_lock lk(mu_);
  if (!configVPN_) return {nullptr, "", util::Error("nil config")};
  return {configVPN_, serviceIDVPN_, {}};
}

std::vector<std::string> qvnServerConfigMap::DumpInfo() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& entry : config_) {
    const std::string& a = entry.first;
    std::string line = a + " ";
    auto each = [&](const auto& m, auto&& f) {
      if (auto it = m.find(a); it != m.end())
        for (const auto& [n, v] : it->second) line += f(n, v);
    };
    each(serviceIDs_, [](auto& n, auto& v) { return util::gofmt("serviceID %s:%s ", n, v); });
    each(isSNIs_, [](auto& n, bool v) { return util::gofmt("SNI %s %v ", n, v); });
    each(serviceNames_, [](auto& n, auto& v) { return util::gofmt("serviceName %s:%s ", n, v); });
    each(containerIDs_, [](auto& n, auto& v) { return util::gofmt("containerID %s:%s ", n, v); });
    each(containerNames_,
         [](auto& n, auto& v) { return util::gofmt("containerName %s:%s", n, v); });
    out.push_back(std::move(line));
  }
  return out;
}

// ---- The server handler

void ApplyServerCACert(const ServerHandlerState& s, const common::CACertInfo* ca) {
  if (!ca) return;
  log::Info("PROXY CCTRL new cacert %s", ca->CACertPEM);
  auto bundle = qvnCABundle(ca->CACertPEM);
  if (bundle.err) {
    log::Error("PROXY %s", bundle.err.What());
    return;
  }
  if (auto base = qvnBuildConfig(bundle.value, s.useRSA, s.check)) s.store->SetTemplate(base);
}

void HandleServerRecord(const ServerHandlerState& s, const nodekeep::UserProxyInfo& m,
                        const util::ChanPtr<nodekeep::DumpPtr>& dumpChan) {
  switch (m.MsgType) {
    case nodekeep::USER_PROXY_CERT_INFO:
      log::Info("PROXY CCTRL received cert info from nodekeep");
      if (auto err = s.store->AddCertInfo(m.UserProxyCertInfo.get()))
        log::Error("PROXY CCTRL qvnServerCerts.Add error: m=%s, err=%s",
                   m.UserProxyCertInfo ? CertMsgText(*m.UserProxyCertInfo) : "<nil>", err.What());
      return;
    case nodekeep::USER_PROXY_DELETE_CERT_INFO:
      if (auto err = s.store->DelCertInfo(m.UserProxyCertInfo.get()))
        log::Error("PROXY CCTRL qvnServerCerts.Del error: m=%s, err=%s",
                   m.UserProxyCertInfo ? CertMsgText(*m.UserProxyCertInfo) : "<nil>", err.What());
      return;
    case nodekeep::USER_PROXY_SECURITY_POLICIES_INFO:
      log::Info("PROXY PCTRL received policy info from nodekeep");
      s.policies->InsertPolicyInfo(m.SecurityPoliciesInfo.get());
      return;
    case nodekeep::USER_PROXY_SECURITY_DELETE_MESSAGE_INFO:
      if (const auto& d = m.SecurityDeleteMessageInfo; d && d->DelType == common::POLICY_TYPE) {
        s.policies->Delete(d->PolicyID);
        log::Info("PROXY PCTRL deleted policy ID %s", d->PolicyID);
      }
      return;
    case nodekeep::USER_PROXY_POLICY_IP_INFO:
      log::Error("PROXY %s", "obsolete user proxy message type: " + String(m.MsgType));
      return;
    case nodekeep::USER_PROXY_DUMP: {
      const std::vector<std::string> parts[] = {s.store->DumpInfo(), s.policies->DumpInfo(),
                                                s.proxied->DumpInfo(),
                                                s.proxied->DumpTerminated()};
      // The queue holds 100 answers; a dumper that stopped reading must not stall this side.
      for (const auto& lines : parts) {
        if (!dumpChan->try_send(std::make_shared<nodekeep::QVNDumpInfo>(nodekeep::QVNDumpInfo{lines})))
          log::Warn("PROXY server dump answer dropped");
      }
      return;
    }
    default:
      log::Error("PROXY %s", "unknown user proxy message type: " + String(m.MsgType));
  }
}

void qvnServerNodekeepHandler(const ServerHandlerState& s,
                              const util::ChanPtr<nodekeep::CACertPtr>& cacertChan,
                              const util::ChanPtr<nodekeep::UserProxyInfoPtr>& dataChan,
                              const util::ChanPtr<nodekeep::DumpPtr>& dumpChan) {
  if (!cacertChan || !dataChan || !dumpChan || !s.store || !s.policies || !s.proxied) {
    log::Error("invalid arg");
    return;
  }
  for (bool closed = false; !closed;) {
    util::Select(util::Recv(cacertChan,
                            [&](nodekeep::CACertPtr ca, bool ok) {
                              if (!ok)
                                closed = true;
                              else
                                ApplyServerCACert(s, ca.get());
                            }),
                 util::Recv(dataChan, [&](nodekeep::UserProxyInfoPtr m, bool ok) {
                   if (!ok)
                     closed = true;
                   else if (m)
                     HandleServerRecord(s, *m, dumpChan);
                 }));
  }
}

}  // namespace nk::proxy
