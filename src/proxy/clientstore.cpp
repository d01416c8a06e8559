#include "proxy/clientstore.h"

#include <algorithm>
#include <mutex>

#include "common/constants.h"
#include "keypair/keypair.h"
#include "log/log.h"
#include "util/command.h"
#include "util/gofmt.h"
#include "util/select.h"

namespace nk::proxy {
namespace {

std::string ContainerIDOf(const safe::ContainerPtr& c) {
  auto reader = c->RLocker();
  std::lock_guard lk(reader);
  return (*c)->ContainerID;
}

// A certificate record field by field for error lines: without its private key, and with the
// container record by identity.
std::string CertRecordText(const nodekeep::UserProxyCertInfo& m) {
  return util::gofmt(
      "&nodekeep.UserProxyCertInfo{Client:%t, Server:%t, IP:%#v, Cert:%q, ServiceID:%q, "
      "ServiceName:%q, ContainerID:%q, ContainerName:%q, Container:%p, NetEqualsHost:%t, "
      "Nodekeep:%t, DeleteAll:%t, DeleteContainer:%t, SNI:%q}",
      m.Client, m.Server, m.IP, m.Cert, m.ServiceID, m.ServiceName, m.ContainerID, m.ContainerName,
      static_cast<const void*>(m.Container.get()), m.NetEqualsHost, m.Nodekeep, m.DeleteAll,
      m.DeleteContainer, m.SNI);
}

// The client's name-roles list from its certificate: the common name, then the DNS names.
NameRoleList CertNameRoles(const X509& leaf) {
  NameRoleList v{keypair::SubjectCommonName(leaf)};
  for (std::string& n : keypair::DNSNames(leaf)) v.push_back(std::move(n));
  return v;
}

}  // namespace

qvnClientConfigMap::qvnClientConfigMap(ClientStoreEnv env) : env_(std::move(env)) {}

qvnClientConfigMap::HostFacts qvnClientConfigMap::FactsFrom(const host::Info& info) {
  HostFacts f;
  f.hostIP.insert(info.Host.IPs.begin(), info.Host.IPs.end());
  if (!info.PublicIP.empty()) f.hostIP.insert(info.PublicIP);
  f.networks = info.Networks;
  f.interfaces = std::make_shared<const host::InterfaceMap>(info.Interfaces);
  return f;
}

std::shared_ptr<qvnClientConfigMap> qvnClientInitialize(ClientStoreEnv env) {
  auto store = std::make_shared<qvnClientConfigMap>(std::move(env));
  store->RefreshHostInfo();
  return store;
}

void qvnClientConfigMap::RefreshHostInfo() {
  std::lock_guard refreshing(refreshMu_);
  std::set<std::string> noted;
  if (refreshed_) noted.insert(refreshed_->Bridges().begin(), refreshed_->Bridges().end());
  if (!env_.getInfo) return;
  host::Info info = env_.getInfo();
  if (info.err) {
    log::Warn("PROXY cannot read the host facts: %s", info.err.What());
    return;
  }
  HostFacts facts = FactsFrom(info);
  std::set<std::string> now;
  for (const std::string& b : facts.interfaces->Bridges()) {
    now.insert(b);
    if (!noted.count(b)) ebtablesAdd(b);
  }
  for (const std::string& b : noted) {
    if (!now.count(b)) ebtablesDel(b);
  }
  refreshed_ = facts.interfaces;
  std::unique_lock lk(mu_);
  host_ = std::move(facts);
}

bool qvnClientConfigMap::IsLocalAddress(const std::string& ip) const {
  std::shared_lock lk(mu_);
  return host_.interfaces && host_.interfaces->LocalAddress(ip);
}

bool qvnClientConfigMap::HostIP(const std::string& ip) const {
  std::shared_lock lk(mu_);
  return host_.hostIP.count(ip) > 0;
}

void qvnClientConfigMap::ebtables(const char* op, const std::string& bridge) const {
  const bool add = std::string_view(op) == "-A";
  if (bridge.empty()) {
    log::Error("PROXY empty bridge name");
    return;
  }
  auto r = util::RunCommand(kEbtablesPath,
                            {"-t", "nat", op, "SORVEL", "--logical-in", bridge, "-p", "ipv4",
                             "--ip-proto", "tcp", "-j", "redirect", "--redirect-target", "ACCEPT"},
                            kEbtablesDeadline, *env_.check->clock);
  if (r.err) {
    log::Error(add ? "PROXY failed ebtables %s: output=%s\nerr=%s\n"
                   : "PROXY failed ebtables del %s: output=%s\nerr=%s\n",
               bridge, r.value, r.err.What());
  } else if (add) {
    log::Info("PROXY added ebtables nat rule to %s", bridge);
  } else {
    log::Info("PROXY deleted ebtables nat rule on bridge %s", bridge);
  }
}

void qvnClientConfigMap::ebtablesAdd(const std::string& bridge) const { ebtables("-A", bridge); }
void qvnClientConfigMap::ebtablesDel(const std::string& bridge) const { ebtables("-D", bridge); }

void qvnClientConfigMap::SetTemplate(ConfigPtr tmpl) {
  if (!tmpl) return;
  std::unique_lock lk(mu_);
  log::Info("PROXY setting client TLS config template to %s", tmpl->String());
  template_ = std::move(tmpl);
}

ConfigPtr qvnClientConfigMap::Template() const {
  std::shared_lock lk(mu_);
  return template_;
}

void qvnClientConfigMap::SetNodekeepCertPool(CertPool pool) {
  if (!pool) return;
  std::unique_lock lk(mu_);
  nodekeepCertPool_ = std::move(pool);
}

CertPool qvnClientConfigMap::NodekeepCertPool() const {
  std::shared_lock lk(mu_);
  return nodekeepCertPool_;
}

template <class T>
void qvnClientConfigMap::lockedAnswer(WaitTable<T>& waiters, const std::string& key, const T& v) {
  auto it = waiters.find(key);
  if (it == waiters.end()) return;
  for (Waiter<T>& w : it->second) w.ch->try_send(v);  // one slot, one value: never blocks
  waiters.erase(it);
}

void qvnClientConfigMap::lockedSetConfig(std::unordered_map<std::string, ConfigPtr>& table,
                                         WaitTable<ConfigPtr>& w, const std::string& key,
                                         ConfigPtr c) {
  table[key] = c;
  lockedAnswer(w, key, c);
}

void qvnClientConfigMap::lockedSetNameRoles(std::unordered_map<std::string, NameRoleList>& table,
                                            WaitTable<NameRoleList>& w, const std::string& key,
                                            const NameRoleList& v) {
  table[key] = v;
  lockedAnswer(w, key, v);
}

void qvnClientConfigMap::lockedCutNameRoles(std::unordered_map<std::string, NameRoleList>& table,
                                            WaitTable<NameRoleList>& w, const std::string& key) {
  auto it = table.find(key);
  if (it == table.end() || it->second.empty()) return;
  it->second.resize(1);
  lockedAnswer(w, key, it->second);
}

util::Error qvnClientConfigMap::Add(const nodekeep::UserProxyCertInfo* m) {
  if (!m) return {};
  if (m->Nodekeep) {
    log::Info("PROXY CCTRL nodekeep client cert=%s", keypair::CertPretty(m->Cert));
  } else {
    log::Info("PROXY CCTRL client cert container ID %s container name %s IP=%v cert=%s",
              m->ContainerID, m->ContainerName, m->IP, keypair::CertPretty(m->Cert));
  }
  auto cert = X509KeyPair(m->Cert, m->Priv);
  if (cert.err) return cert.err;
  const NameRoleList roles = CertNameRoles(*cert.value.leaf);
  const bool hasDNS = roles.size() > 1;
  // The configuration is made before the lock is taken: building a context costs a little.
  ConfigPtr c;
  if (ConfigPtr tmpl = Template()) {
    auto made = ClientConfigFrom(*tmpl, std::move(cert.value));
    if (made.err) return made.err;
    c = std::move(made.value);
  }
  const bool special =
      m->ContainerID == kUnidentifiedKey || (env_.forward && m->ContainerID == kVPNClientKey);
  const bool byContainer = !special && (m->NetEqualsHost || m->Nodekeep);
  const std::string containerID =
      byContainer && m->Container ? ContainerIDOf(m->Container) : m->ContainerID;

  std::unique_lock lk(mu_);
  if (special) {
    if (!c) return util::Error("nil tls config template");
    containerConfig_[m->ContainerID] = c;
    log::Info("PROXY CCTRL saved TLS config for container ID %s", m->ContainerID);
    return {};
  }
  if (!byContainer) {
    for (const std::string& ip : m->IP) {
      if (!c) return util::Error("nil tls config template");
      lockedSetConfig(config_, configCh_, ip, c);
      if (!host_.hostIP.count(ip) || hasDNS)
        lockedSetNameRoles(nameRoles_, nameRolesCh_, ip, roles);
    }
    return {};
  }
  if (!m->Container) return util::Error("empty Container in cert msg");
  if (m->Nodekeep) nodekeepContainerID_ = containerID;
  log::Info("PROXY CCTRL net=host container ID %s", containerID);
  if (!c) return util::Error("nil TLS config template");
  lockedSetConfig(containerConfig_, containerConfigCh_, containerID, c);
  log::Info("PROXY CCTRL saved TLS config for container ID %s", containerID);
  lockedSetNameRoles(containerNameRoles_, containerNameRolesCh_, containerID, roles);
  return {};
}

util::Error qvnClientConfigMap::Del(const nodekeep::UserProxyCertInfo* m) {
  if (!m) return util::Error("nil msg");
  std::unique_lock lk(mu_);
  if (m->DeleteAll) {
    log::Info("PROXY deleting all client certs");
    config_.clear();
    containerConfig_.clear();
    return {};
  }
  const std::string& id = m->ContainerID;
  if (m->DeleteContainer) {
    log::Info("PROXY deleting name role config for container ID %s", id);
    containerNameRoles_.erase(id);
    lockedAnswer(containerNameRolesCh_, id, NameRoleList{});
    containerConfig_.erase(id);
    lockedAnswer(containerConfigCh_, id, ConfigPtr());
    for (const std::string& ip : m->IP) {
      if (host_.hostIP.count(ip)) continue;
      config_.erase(ip);
      nameRoles_.erase(ip);
      lockedAnswer(configCh_, ip, ConfigPtr());
      lockedAnswer(nameRolesCh_, ip, NameRoleList{});
    }
  } else {
    log::Info("PROXY deleting role config for container ID %s", id);
    lockedCutNameRoles(containerNameRoles_, containerNameRolesCh_, id);
    containerConfig_.erase(id);
    lockedAnswer(containerConfigCh_, id, ConfigPtr());
    for (const std::string& ip : m->IP) {
      if (host_.hostIP.count(ip)) continue;
      config_.erase(ip);
      lockedCutNameRoles(nameRoles_, nameRolesCh_, ip);
      lockedAnswer(configCh_, ip, ConfigPtr());
    }
  }
  log::Info("PROXY deleted client cert config for container ID %s", id);
  return {};
}

void qvnClientConfigMap::AddNameRoleInfo(const nodekeep::UserProxyNameRolesInfo* m) {
  if (!m) return;
  if (m->NetEqualsHost || m->Nodekeep) {
    if (!m->Container) return;
    const std::string id = ContainerIDOf(m->Container);
    std::unique_lock lk(mu_);
    lockedSetNameRoles(containerNameRoles_, containerNameRolesCh_, id, m->NameRoles);
    return;
  }
  std::unique_lock lk(mu_);
  for (const std::string& ip : m->IPs) {
    if (host_.hostIP.count(ip) && m->NameRoles.size() <= 1) continue;
    lockedSetNameRoles(nameRoles_, nameRolesCh_, ip, m->NameRoles);
  }
}

std::vector<std::string> qvnClientConfigMap::DumpInfo() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> containers, addresses, roles;
  for (const auto& [id, c] : containerConfig_) {
    if (c) containers.push_back(util::gofmt("container %s has client TLS config", id));
  }
  for (const auto& [ip, c] : config_) {
    if (!c) continue;
    std::string line = ip;
    if (auto it = nameRoles_.find(ip); it != nameRoles_.end() && !it->second.empty()) {
      const NameRoleList& nr = it->second;
      if (nr.size() == 1) {
        line += " " + nr[0];
      } else {
        line +=
            util::gofmt(" %s roles=%v", nr[0], std::vector<std::string>(nr.begin() + 1, nr.end()));
      }
    }
    addresses.push_back(std::move(line));
  }
  for (const auto& [id, nr] : containerNameRoles_) {
    if (env_.forward && id == kVPNClientKey) continue;
    roles.push_back(util::gofmt("%scontainer ID %s nameRoles=%v",
                                id == nodekeepContainerID_ ? "nodekeep " : "", id, nr));
  }
  std::vector<std::string> out;
  for (auto* group : {&containers, &addresses, &roles}) {
    std::sort(group->begin(), group->end());
    out.insert(out.end(), group->begin(), group->end());
  }
  return out;
}

std::function<void()> qvnClientConfigMap::Canceller(Table t, const std::string& key, uint64_t id) {
  return [self = weak_from_this(), t, key, id] {
    if (auto s = self.lock()) s->Forget(t, key, id);
  };
}

void qvnClientConfigMap::Forget(Table t, const std::string& key, uint64_t id) {
  auto drop = [&](auto& table) {
    auto it = table.find(key);
    if (it == table.end()) return;
    std::erase_if(it->second, [&](const auto& w) { return w.id == id; });
    if (it->second.empty()) table.erase(it);
  };
  std::unique_lock lk(mu_);
  switch (t) {
    case Table::Config:
      return drop(configCh_);
    case Table::ContainerConfig:
      return drop(containerConfigCh_);
    case Table::NameRoles:
      return drop(nameRolesCh_);
    case Table::ContainerNameRoles:
      return drop(containerNameRolesCh_);
  }
}

namespace {
template <class T>
void AddWaiter(std::vector<T>& list, T w) {
  if (list.size() >= kMaxWaitersPerKey) {
    list.front().ch->try_send({});  // the oldest gives up with "none"
    list.erase(list.begin());
  }
  list.push_back(std::move(w));
}
}  // namespace

qvnClientConfigMap::ConfigWait qvnClientConfigMap::lockedConfigWait(Table t, const std::string& key,
                                                                    const char* what) {
  auto& table = t == Table::Config ? config_ : containerConfig_;
  auto& waiters = t == Table::Config ? configCh_ : containerConfigCh_;
  auto ch = util::MakeChan<ConfigPtr>(1);
  if (auto it = table.find(key); it != table.end() && it->second) {
    const TLSConfig& c = *it->second;
    const bool byIP = t == Table::Config;
    if (c.Certificates.empty()) {
      ch->close();
      return {ch,
              util::Error(util::gofmt("no client certificate in TLS config! %s %s", what, key))};
    }
    if (!c.RootCAs) {
      ch->close();
      return {ch, util::Error(util::gofmt(byIP ? "root CAs is nil in TLS config! %s %s"
                                               : "Root CAs is nil in TLS config! %s %s",
                                          what, key))};
    }
    ch->try_send(it->second);
    return {ch, {}};
  }
  const uint64_t id = nextWaiter_++;
  AddWaiter(waiters[key], Waiter<ConfigPtr>{id, ch});
  return {ch, {}, Canceller(t, key, id)};
}

qvnClientConfigMap::NameRolesWait qvnClientConfigMap::lockedNameRolesWait(Table t,
                                                                          const std::string& key) {
  auto& table = t == Table::NameRoles ? nameRoles_ : containerNameRoles_;
  auto& waiters = t == Table::NameRoles ? nameRolesCh_ : containerNameRolesCh_;
  auto ch = util::MakeChan<NameRoleList>(1);
  if (auto it = table.find(key); it != table.end() && !it->second.empty()) {
    ch->try_send(it->second);
    return {ch, {}};
  }
  const uint64_t id = nextWaiter_++;
  AddWaiter(waiters[key], Waiter<NameRoleList>{id, ch});
  return {ch, {}, Canceller(t, key, id)};
}

qvnClientConfigMap::ConfigWait qvnClientConfigMap::ContainerConfig(const std::string& containerID) {
  if (containerID.empty()) return {nullptr, util::Error("empty containerID")};
  std::unique_lock lk(mu_);
  return lockedConfigWait(Table::ContainerConfig, containerID, "container ID");
}

qvnClientConfigMap::ConfigWait qvnClientConfigMap::Config(const std::string& ip) {
  std::unique_lock lk(mu_);
  return lockedConfigWait(Table::Config, ip, "IP");
}

qvnClientConfigMap::NameRolesWait qvnClientConfigMap::ContainerNameRoles(
    const std::string& containerID) {
  if (containerID.empty()) return {};
  std::unique_lock lk(mu_);
  return lockedNameRolesWait(Table::ContainerNameRoles, containerID);
}

qvnClientConfigMap::NameRolesWait qvnClientConfigMap::NameRoles(const std::string& ip) {
  if (ip.empty()) return {};
  std::unique_lock lk(mu_);
  return lockedNameRolesWait(Table::NameRoles, ip);
}

ConfigPtr qvnClientConfigMap::UnidentifiedClientConfig() const {
  std::shared_lock lk(mu_);
  auto it = containerConfig_.find(kUnidentifiedKey);
  return it == containerConfig_.end() ? nullptr : it->second;
}

ConfigPtr qvnClientConfigMap::VPNClientConfig() const {
  std::shared_lock lk(mu_);
  auto it = containerConfig_.find(kVPNClientKey);
  return it == containerConfig_.end() ? nullptr : it->second;
}

std::string qvnClientConfigMap::NodekeepContainerID() const {
  std::shared_lock lk(mu_);
  return nodekeepContainerID_;
}

ConfigPtr qvnClientConfigMap::NodekeepClientConfig() const {
  std::shared_lock lk(mu_);
  if (nodekeepContainerID_.empty()) return nullptr;
  auto it = containerConfig_.find(nodekeepContainerID_);
  return it == containerConfig_.end() ? nullptr : it->second;
}

size_t qvnClientConfigMap::WaitersForTest() const {
  std::shared_lock lk(mu_);
  size_t n = 0;
  for (const auto& [k, v] : configCh_) n += v.size();
  for (const auto& [k, v] : containerConfigCh_) n += v.size();
  for (const auto& [k, v] : nameRolesCh_) n += v.size();
  for (const auto& [k, v] : containerNameRolesCh_) n += v.size();
  return n;
}

void ApplyClientCACert(qvnClientConfigMap& store, const common::CACertInfo* ca) {
  if (!ca) {
    log::Error("nil cacert");
    return;
  }
  log::Info("PROXY CCTRL new cacert %s", ca->CACertPEM);
  auto bundle = qvnCABundle(ca->CACertPEM);
  if (bundle.err) {
    log::Error("PROXY CCTRL qvnCABundle %s", bundle.err.What());
    return;
  }
  if (auto base = qvnBuildConfig(bundle.value, store.env().useRSA, store.env().check)) {
    base->ServerName = common::kWorkloadServerName;
    store.SetTemplate(std::move(base));
  }
  auto pool = SystemPoolWith(ca->CACertPEM);
  if (pool.err && pool.err.What() != kAddCACertFailure) {
    log::Error("PROXY CCTRL SystemCertPool %s", pool.err.What());
    return;
  }
  if (pool.err) {
    log::Error("PROXY CCTRL failed to add CACert to system cert pool");
    return;
  }
  store.SetNodekeepCertPool(std::move(pool.value));
}

namespace {

void HandleClientRecord(qvnClientConfigMap& store, const nodekeep::UserProxyInfo& m,
                        const util::ChanPtr<nodekeep::DumpPtr>& dumpChan, bool& dumpFull) {
  switch (m.MsgType) {
    case nodekeep::USER_PROXY_CERT_INFO:
      if (auto err = store.Add(m.UserProxyCertInfo.get())) {
        log::Error("PROXY qvnClientCerts.Add: m=%s, err=%s",
                   m.UserProxyCertInfo ? CertRecordText(*m.UserProxyCertInfo) : "nil", err.What());
      }
      return;
    case nodekeep::USER_PROXY_DELETE_CERT_INFO:
      if (auto err = store.Del(m.UserProxyCertInfo.get())) {
        log::Error("PROXY qvnClientCerts.Del: m=%s, err=%s",
                   m.UserProxyCertInfo ? CertRecordText(*m.UserProxyCertInfo) : "nil", err.What());
      }
      return;
    case nodekeep::USER_PROXY_DUMP: {
      // The dumper reads every answer; a dumper that stopped must not stop the handler.
      const bool sent = dumpChan->try_send(
          std::make_shared<nodekeep::QVNDumpInfo>(nodekeep::QVNDumpInfo{store.DumpInfo()}));
      if (!sent && !dumpFull) log::Warn("PROXY client dump queue full: dump answer dropped");
      dumpFull = !sent;
      return;
    }
    case nodekeep::USER_PROXY_NAMEROLES_INFO:
      store.AddNameRoleInfo(m.UserProxyNameRolesInfo.get());
      return;
    default:
      break;
  }
  log::Warn("PROXY unknown user proxy message type: %s", String(m.MsgType));
}

}  // namespace

void qvnClientNodekeepHandler(qvnClientConfigMap& store,
                              const util::ChanPtr<nodekeep::CACertPtr>& cacertChan,
                              const util::ChanPtr<nodekeep::UserProxyInfoPtr>& dataChan,
                              const util::ChanPtr<nodekeep::DumpPtr>& dumpChan) {
  if (!cacertChan || !dataChan || !dumpChan) {
    log::Error("nil chan arg");
    return;
  }
  bool closed = false, dumpFull = false;
  while (!closed) {
    util::Select(util::Recv(cacertChan,
                            [&](nodekeep::CACertPtr ca, bool ok) {
                              if (!ok)
                                closed = true;
                              else
                                ApplyClientCACert(store, ca.get());
                            }),
                 util::Recv(dataChan, [&](nodekeep::UserProxyInfoPtr m, bool ok) {
                   if (!ok)
                     closed = true;
                   else if (m)
                     HandleClientRecord(store, *m, dumpChan, dumpFull);
                 }));
  }
}

void WatchHostAddresses(qvnClientConfigMap& store, util::Clock& clock) {
  auto never = util::MakeChan<bool>();
  util::ChanPtr<bool> added = store.env().ipAdded ? store.env().ipAdded : never;
  util::ChanPtr<bool> removed = store.env().ipRemoved ? store.env().ipRemoved : never;
  auto tick = clock.NewTicker(kHostRefreshPeriod);
  for (;;) {
    util::Select(util::Recv(added,
                            [&](bool, bool ok) {
                              if (!ok) return void(added = never);
                              log::Info("New IP address has been detected.");
                              store.RefreshHostInfo();
                            }),
                 util::Recv(removed,
                            [&](bool, bool ok) {
                              if (!ok) return void(removed = never);
                              log::Info("One IP has been removed.");
                              store.RefreshHostInfo();
                            }),
                 util::Recv(tick->C, [&] { store.RefreshHostInfo(); }));
  }
}

}  // namespace nk::proxy
