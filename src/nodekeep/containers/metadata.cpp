// Controller container metadata and CA facts: which container serves which registered service
// (and the index both ways), the cluster name, the CA bundle and its non-root part. Binding a
// container makes a fresh server key and request for it; keys are made with no lock held (they
// take tens of milliseconds in RSA mode), so a binding is stored, its key made, and the
// container indexed in three steps, and a binding replaced meanwhile is left to its successor.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "common/constants.h"
#include "keypair/keypair.h"
#include "log/log.h"
#include "nodekeep/containers/map.h"

namespace nk::nodekeep::containers {
namespace {

constexpr const char* kServiceNameLabel = "com.sorvelops.servicename";
constexpr const char* kServiceVersionLabel = "com.sorvelops.serviceversion";

bool EqualFoldUnknown(const std::string& s) {
  return s.size() == 7 && std::equal(s.begin(), s.end(), "unknown", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

std::string GetServiceFQDN(const std::string& name, const std::string& qualifier,
                           const std::string& clusterName) {
  const std::string suffix = clusterName + ".qvn";
  if (name.empty()) return "UnknownSvc." + suffix;
  std::string s = name;
  if (!qualifier.empty() && !EqualFoldUnknown(qualifier) && name.find(':') == std::string::npos) {
    s = qualifier + ":" + name;
  }
  if (!s.ends_with(suffix)) s += "." + suffix;
  return s;
}

NamespaceContainerMap::BoundMDs NamespaceContainerMap::AddContainerMDs(
    const std::vector<std::shared_ptr<common::ContainerMDInfo>>* entries) {
  BoundMDs out;
  if (entries == nullptr) return out;
  const std::string cluster = ClusterName();
  if (cluster.empty()) {
    log::Info("cluster name is not yet assigned, returning");
    return out;
  }
  for (const auto& md : *entries) {
    if (!md) continue;
    log::Info("processing ContainerMD %#v", *md);
    if (!md->ServiceID.empty() || !md->ServiceName.empty()) {
      BindMD(md, cluster, out);
      continue;
    }
    std::string serviceID;
    {
      std::unique_lock lk(mu_);
      auto it = d_.containerMDs.find(md->ContainerID);
      if (it == d_.containerMDs.end()) continue;
      serviceID = it->second->ServiceID;
      d_.containerMDs.erase(it);
      if (auto s = d_.containersByServiceID.find(serviceID); s != d_.containersByServiceID.end()) {
        s->second.erase(md->ContainerID);
        if (s->second.empty()) d_.containersByServiceID.erase(s);
      }
      d_.serviceIDByContainerID.erase(md->ContainerID);
    }
    log::Info("CCTRL deleted ContainerMD for container ID=%s, service ID=%s", md->ContainerID,
              serviceID);
  }
  return out;
}

void NamespaceContainerMap::BindMD(const std::shared_ptr<common::ContainerMDInfo>& md,
                                   const std::string& cluster, BoundMDs& out) {
  const std::string& id = md->ContainerID;
  {
    std::unique_lock lk(mu_);
    if (md->ServiceID.empty()) {
      md->ServiceID = GetServiceFQDN(md->ServiceName, md->ServiceVersion, cluster);
    }
    d_.containerMDs[id] = md;
  }

  // The key and request are made with no lock held: in RSA mode this takes tens of milliseconds.
  std::vector<std::string> dnsNames = {common::kWorkloadServerName, md->ServiceName};
  dnsNames.insert(dnsNames.end(), md->DNSNames.begin(), md->DNSNames.end());
  keypair::Request req = keypair::Server(md->ServiceName, {id}, dnsNames);
  if (req.err) {
    log::Error("CCTRL failed to generate CSR for service name=%s: %s", md->ServiceName,
               req.err.What());
    req.csr.clear();
    req.key.clear();
  }
  log::Info("CCTRL created CSR for service name=%s, service ID=%s, container ID=%s, DNS names=%+v",
            md->ServiceName, md->ServiceID, id, dnsNames);

  ContainerPtr c = ContainerByID(id);
  if (!c) {
    log::Info("CCTRL failed to lookup container ID=%s", id);
    return;
  }
  {
    std::unique_lock lk(mu_);
    // A later binding or unbinding of the container, made while the key was generated, decides;
    // the labels are written under the same hold so that an overtaken call cannot write its own
    // over the winner's.
    auto it = d_.containerMDs.find(id);
    if (it == d_.containerMDs.end() || it->second != md) {
      log::Info("CCTRL ContainerMD for container ID=%s, service ID=%s was replaced meanwhile", id,
                md->ServiceID);
      return;
    }
    c->AddLabels(
        {{kServiceNameLabel, md->ServiceName}, {kServiceVersionLabel, md->ServiceVersion}});
    d_.containersByServiceID[md->ServiceID].insert(id);
    d_.serviceIDByContainerID[id] = md->ServiceID;
  }
  out.containerIDs.push_back(id);
  out.serviceIDs.push_back(md->ServiceID);
  out.serviceNames.push_back(md->ServiceName);
  out.csrs.push_back(std::move(req.csr));
  out.keys.push_back(std::move(req.key));
}

void NamespaceContainerMap::DelContainerMDs(const std::string& id) {
  std::unique_lock lk(mu_);
  d_.containerMDs.erase(id);
}

std::vector<std::string> NamespaceContainerMap::ContainerIDsByServiceID(
    const std::string& serviceID) const {
  std::shared_lock lk(mu_);
  auto it = d_.containersByServiceID.find(serviceID);
  if (it == d_.containersByServiceID.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::pair<std::string, bool> NamespaceContainerMap::ServiceIDByContainerID(
    const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = d_.serviceIDByContainerID.find(id);
  if (it == d_.serviceIDByContainerID.end()) return {"", false};
  return {it->second, true};
}

std::shared_ptr<common::ContainerMDInfo> NamespaceContainerMap::ContainerMD(
    const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = d_.containerMDs.find(id);
  return it == d_.containerMDs.end() ? nullptr : it->second;
}

void NamespaceContainerMap::SetClusterName(const std::string& name) {
  std::unique_lock lk(mu_);
  d_.clusterName = name;
}

std::string NamespaceContainerMap::ClusterName() const {
  std::shared_lock lk(mu_);
  return d_.clusterName;
}

void NamespaceContainerMap::SetCACertPEM(const std::string& pem) {
  std::string nonRoot = extractNonRootPEM(pem);  // parsed before the lock is taken
  std::unique_lock lk(mu_);
  d_.cacertPEM = pem;
  d_.cacertNonRootPEM = std::move(nonRoot);
}

std::string NamespaceContainerMap::CACertPEM() const {
  std::shared_lock lk(mu_);
  return d_.cacertPEM;
}

std::string NamespaceContainerMap::CACertNonRootPEM() const {
  std::shared_lock lk(mu_);
  return d_.cacertNonRootPEM;
}

void NamespaceContainerMap::DumpContainersByServiceID(log::Logger& logger,
                                                      const std::string& prefix) const {
  logger.Info(DockerClient() ? "Connected to Docker" : "Not connected to Docker");
  std::map<std::string, std::set<std::string>> index;
  {
    std::shared_lock lk(mu_);
    for (const auto& [sid, members] : d_.containersByServiceID) {
      if (!members.empty()) index.emplace(sid, members);
    }
  }
  for (const auto& [sid, members] : index) {
    logger.Info("%s service ID %s matches containers:", prefix, sid);
    for (const auto& id : members) {
      ContainerPtr c = ContainerByID(id);
      if (!c) continue;
      std::vector<std::string> ips = c->CopyContainerIPs().value_or(std::vector<std::string>{});
      logger.Info("\t%s with IPs: %v %v", id, ips, HostPortBindings(id));
    }
  }
}

std::string extractNonRootPEM(std::string_view pem) {
  std::string out;
  for (std::string_view rest = pem; !rest.empty();) {
    auto block = keypair::DecodePEM(rest);
    if (!block) break;
    auto cert = keypair::ParseCertificate(block->der);
    if (cert.err) {
      log::Warn("failed to parse CA cert: %s", cert.err.What());
      break;
    }
    std::string_view stretch = rest.substr(0, block->consumed);
    rest.remove_prefix(block->consumed);
    if (keypair::NameText(X509_get_subject_name(cert.value.get())) ==
        keypair::NameText(X509_get_issuer_name(cert.value.get()))) {
      continue;  // a self-issued root
    }
    out.append(stretch);
    log::Info("added PEM %s to nonRootPEM", stretch);
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace nk::nodekeep::containers
