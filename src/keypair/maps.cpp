#include "keypair/maps.h"

#include <mutex>

#include "keypair/keypair.h"

namespace nk::keypair {

bool CertMap::Entry::Empty() const {
  return !clientInsertTime && !serverInsertTime && !clientCert && !serverCert && !clientKey &&
         !serverKey && !IP && !serviceID && !serviceName;
}

CertMap::Time CertMap::InsertTime(const std::string& cert) {
  auto parsed = PEMtoCertificate(cert);
  return parsed.err ? clock_.Now() : NotBefore(*parsed.value);
}

void CertMap::AddClientContainer(const std::string& id, const std::string& cert,
                                 const std::string& key) {
  Time t = InsertTime(cert);  // parsed before the lock is taken
  std::unique_lock lk(mu_);
  Entry& e = entries_[id];
  e.clientCert = cert;
  e.clientKey = key;
  e.clientInsertTime = t;
}

void CertMap::AddServerContainer(const std::string& id, const std::string& cert,
                                 const std::string& key, const std::string& serviceID,
                                 const std::string& serviceName) {
  Time t = InsertTime(cert);
  std::unique_lock lk(mu_);
  Entry& e = entries_[id];
  e.serverCert = cert;
  e.serverKey = key;
  e.serviceID = serviceID;
  e.serviceName = serviceName;
  e.serverInsertTime = t;
}

CertMap::Client CertMap::ClientInfo(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.clientCert) {
    return {{}, {}, util::Error("cert not found in cert map")};
  }
  const Entry& e = it->second;
  if (!e.clientKey) return {{}, {}, util::Error("key not found in cert map")};
  return {*e.clientCert, *e.clientKey, {}};
}

CertMap::Server CertMap::ServerInfo(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(id);
  auto fail = [](const char* msg) { return Server{{}, {}, {}, {}, util::Error(msg)}; };
  if (it == entries_.end() || !it->second.serverCert) return fail("cert not found in cert map");
  const Entry& e = it->second;
  if (!e.serverKey) return fail("key not found in cert map");
  if (!e.serviceID) return fail("serviceID not found in cert map");
  if (!e.serviceName) return fail("serviceName not found in cert map");
  return {*e.serverCert, *e.serverKey, *e.serviceID, *e.serviceName, {}};
}

std::vector<std::string> CertMap::Aged(util::Duration age, std::optional<Time> Entry::*when) const {
  Time now = clock_.Now();
  std::vector<std::string> ids;
  std::shared_lock lk(mu_);
  for (const auto& [id, e] : entries_) {
    if ((e.*when) && now - *(e.*when) >= age) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> CertMap::AllClients(util::Duration age) const {
  return Aged(age, &Entry::clientInsertTime);
}

std::vector<std::string> CertMap::AllServers(util::Duration age) const {
  return Aged(age, &Entry::serverInsertTime);
}

void CertMap::AddIP(const std::string& id, const std::string& ip) {
  std::unique_lock lk(mu_);
  auto& ips = entries_[id].IP;
  if (!ips) ips.emplace();
  ips->push_back(ip);
}

void CertMap::Prune(std::unordered_map<std::string, Entry>::iterator it) {
  if (it->second.Empty()) entries_.erase(it);
}

void CertMap::DelClientContainer(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.clientCert.reset();
  e.clientKey.reset();
  e.IP.reset();
  e.clientInsertTime.reset();
  Prune(it);
}

void CertMap::DelServerContainer(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.serverCert.reset();
  e.serverKey.reset();
  e.serviceID.reset();
  e.serviceName.reset();
  e.serverInsertTime.reset();
  Prune(it);
}

void CertMap::DelContainer(const std::string& id) {
  std::unique_lock lk(mu_);
  entries_.erase(id);
}

void CertMap::DelAllCerts() {
  std::unique_lock lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    e.clientCert.reset();
    e.serverCert.reset();
    e.clientKey.reset();
    e.serverKey.reset();
    e.clientInsertTime.reset();
    e.serverInsertTime.reset();
    it = e.Empty() ? entries_.erase(it) : std::next(it);
  }
}

CertMap::Dump CertMap::DumpInfo() const {
  Dump d;
  std::shared_lock lk(mu_);
  for (const auto& [id, e] : entries_) {
    if (e.clientCert) d.clients.push_back(id);
    if (e.serverCert) d.servers.push_back(id);
    if (e.IP) d.ips[id] = *e.IP;
  }
  return d;
}

CSRMap& CSRMap::Initialize() {
  std::unique_lock lk(mu_);
  serverData_.clear();
  clientData_.clear();
  ridCounter_ = 0;
  ready_ = false;
  return *this;
}

bool CSRMap::Ready() {
  std::shared_lock lk(mu_);
  return ready_;
}

void CSRMap::SetReady(bool ready) {
  std::unique_lock lk(mu_);
  ready_ = ready;
}

std::string CSRMap::NextID() { return std::to_string(ridCounter_++); }

util::Result<std::string> CSRMap::AddClientCSR(const std::string& containerID,
                                               const std::string& csr, const std::string& key) {
  if (containerID.empty() || csr.empty() || key.empty()) return {"", util::Error("Invalid arg")};
  std::unique_lock lk(mu_);
  std::string rid = NextID();
  clientData_[rid] = entry{containerID, csr, key, {}, {}};
  return {rid, {}};
}

util::Result<std::string> CSRMap::AddServerCSR(const std::string& containerID,
                                               const std::string& serviceID,
                                               const std::string& serviceName,
                                               const std::string& csr, const std::string& key) {
  if (containerID.empty() || serviceID.empty() || serviceName.empty() || csr.empty() ||
      key.empty()) {
    return {"", util::Error("Invalid arg")};
  }
  std::unique_lock lk(mu_);
  std::string rid = NextID();
  serverData_[rid] = entry{containerID, csr, key, serviceID, serviceName};
  return {rid, {}};
}

CSRMap::Pending CSRMap::Lookup(const Table& t, const std::string& rid, const char* missing) const {
  std::shared_lock lk(mu_);
  auto it = t.find(rid);
  if (it == t.end()) return {.err = util::Error(missing)};
  const entry& e = it->second;
  return {e.containerID, e.csr, e.priv, e.serviceID, e.serviceName, {}};
}

CSRMap::Pending CSRMap::ClientInfo(const std::string& rid) const {
  return Lookup(clientData_, rid, "CSR rid not found in client map");
}

CSRMap::Pending CSRMap::ServerInfo(const std::string& rid) const {
  return Lookup(serverData_, rid, "CSR rid not found in server map");
}

void CSRMap::Del(Table& t, const std::string& rid, const std::string& csr) {
  std::unique_lock lk(mu_);
  auto it = t.find(rid);
  if (it != t.end() && (csr.empty() || it->second.csr == csr)) t.erase(it);
}

void CSRMap::ClientDel(const std::string& rid, const std::string& csr) {
  Del(clientData_, rid, csr);
}

void CSRMap::ServerDel(const std::string& rid, const std::string& csr) {
  Del(serverData_, rid, csr);
}

void CSRMap::ClientDelByContainerID(const std::string& containerID) {
  std::unique_lock lk(mu_);
  std::erase_if(clientData_, [&](const auto& kv) { return kv.second.containerID == containerID; });
}

CSRMap::Listing CSRMap::List(const Table& t) const {
  Listing l;
  std::shared_lock lk(mu_);
  l.rids.reserve(t.size());
  l.containerIDs.reserve(t.size());
  l.csrs.reserve(t.size());
  for (const auto& [rid, e] : t) {
    l.rids.push_back(rid);
    l.containerIDs.push_back(e.containerID);
    l.csrs.push_back(e.csr);
  }
  return l;
}

CSRMap::Listing CSRMap::AllClientInfo() const { return List(clientData_); }
CSRMap::Listing CSRMap::AllServerInfo() const { return List(serverData_); }

}  // namespace nk::keypair
