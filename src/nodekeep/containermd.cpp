#include "nodekeep/containermd.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/constants.h"
#include "keypair/keypair.h"

namespace nk::nodekeep {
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

ContainerMDs::Bound ContainerMDs::AddContainerMDs(const std::vector<ContainerMDPtr>* entries) {
  Bound out;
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
      Bind(md, cluster, out);
      continue;
    }
    std::string serviceID;
    {
      std::unique_lock lk(mu_);
      auto it = containerMDs_.find(md->ContainerID);
      if (it == containerMDs_.end()) continue;
      serviceID = it->second->ServiceID;
      containerMDs_.erase(it);
      if (auto s = containersByServiceID_.find(serviceID); s != containersByServiceID_.end()) {
        s->second.erase(md->ContainerID);
        if (s->second.empty()) containersByServiceID_.erase(s);
      }
      serviceIDByContainerID_.erase(md->ContainerID);
    }
    log::Info("CCTRL deleted ContainerMD for container ID=%s, service ID=%s", md->ContainerID,
              serviceID);
  }
  return out;
}

void ContainerMDs::Bind(const ContainerMDPtr& md, const std::string& cluster, Bound& out) {
  const std::string& id = md->ContainerID;
  {
    std::unique_lock lk(mu_);
    if (md->ServiceID.empty()) {
      md->ServiceID = GetServiceFQDN(md->ServiceName, md->ServiceVersion, cluster);
    }
    containerMDs_[id] = md;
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

  safe::ContainerPtr c = dir_.ContainerByID(id);
  if (!c) {
    log::Info("CCTRL failed to lookup container ID=%s", id);
    return;
  }
  c->AddLabels({{kServiceNameLabel, md->ServiceName}, {kServiceVersionLabel, md->ServiceVersion}});
  {
    std::unique_lock lk(mu_);
    // A later binding or unbinding of the container, made while the key was generated, decides.
    auto it = containerMDs_.find(id);
    if (it == containerMDs_.end() || it->second != md) {
      log::Info("CCTRL ContainerMD for container ID=%s, service ID=%s was replaced meanwhile", id,
                md->ServiceID);
      return;
    }
    containersByServiceID_[md->ServiceID].insert(id);
    serviceIDByContainerID_[id] = md->ServiceID;
  }
  out.containerIDs.push_back(id);
  out.serviceIDs.push_back(md->ServiceID);
  out.serviceNames.push_back(md->ServiceName);
  out.csrs.push_back(std::move(req.csr));
  out.keys.push_back(std::move(req.key));
}

void ContainerMDs::DelContainerMDs(const std::string& id) {
  std::unique_lock lk(mu_);
  containerMDs_.erase(id);
}

std::vector<std::string> ContainerMDs::ContainerIDsByServiceID(const std::string& serviceID) const {
  std::shared_lock lk(mu_);
  auto it = containersByServiceID_.find(serviceID);
  if (it == containersByServiceID_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::pair<std::string, bool> ContainerMDs::ServiceIDByContainerID(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = serviceIDByContainerID_.find(id);
  if (it == serviceIDByContainerID_.end()) return {"", false};
  return {it->second, true};
}

ContainerMDPtr ContainerMDs::ContainerMD(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = containerMDs_.find(id);
  return it == containerMDs_.end() ? nullptr : it->second;
}

void ContainerMDs::SetClusterName(const std::string& name) {
  std::unique_lock lk(mu_);
  clusterName_ = name;
}

std::string ContainerMDs::ClusterName() const {
  std::shared_lock lk(mu_);
  return clusterName_;
}

void ContainerMDs::SetCACertPEM(const std::string& pem) {
  std::string nonRoot = extractNonRootPEM(pem);  // parsed before the lock is taken
  std::unique_lock lk(mu_);
  cacertPEM_ = pem;
  cacertNonRootPEM_ = std::move(nonRoot);
}

std::string ContainerMDs::CACertPEM() const {
  std::shared_lock lk(mu_);
  return cacertPEM_;
}

std::string ContainerMDs::CACertNonRootPEM() const {
  std::shared_lock lk(mu_);
  return cacertNonRootPEM_;
}

void ContainerMDs::DumpContainersByServiceID(log::Logger& logger, const std::string& prefix) const {
  logger.Info(dir_.DockerConnected() ? "Connected to Docker" : "Not connected to Docker");
  std::map<std::string, std::set<std::string>> index;
  {
    std::shared_lock lk(mu_);
    for (const auto& [sid, members] : containersByServiceID_) {
      if (!members.empty()) index.emplace(sid, members);
    }
  }
  for (const auto& [sid, members] : index) {
    logger.Info("%s service ID %s matches containers:", prefix, sid);
    for (const auto& id : members) {
      safe::ContainerPtr c = dir_.ContainerByID(id);
      if (!c) continue;
      std::vector<std::string> ips = c->CopyContainerIPs().value_or(std::vector<std::string>{});
      logger.Info("\t%s with IPs: %v %v", id, ips, dir_.HostPortBindings(c));
    }
  }
}

void ContainerMDs::Initialize() {
  std::unique_lock lk(mu_);
  clusterName_.clear();
  cacertPEM_.clear();
  cacertNonRootPEM_.clear();
  containerMDs_.clear();
  containersByServiceID_.clear();
  serviceIDByContainerID_.clear();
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

}  // namespace nk::nodekeep
