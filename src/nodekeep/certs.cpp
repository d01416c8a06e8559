#include "nodekeep/certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keypair/keypair.h"
#include "log/log.h"
#include "nodekeep/containers/pseudo.h"
#include "nodekeep/proxyhandoff.h"
#include "util/file.h"
#include "util/gofmt.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

constexpr const char* kVPNClient = "vpn-client";
constexpr const char* kVPNServer = "vpn-server";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

util::Result<std::string> ReadControllerNamedFile(const std::string& path, uint64_t maxBytes) {
  if (path.empty() || path[0] != '/') {
    return {"", util::Error(util::gofmt("%q is not an absolute path", path))};
  }
  auto opened = util::OpenRegularFile(path, O_RDONLY);
  if (opened.err) return {"", opened.err};
  Fd fd(opened.value);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return {"", util::Error(util::gofmt("stat %s: %s", path, std::strerror(errno)))};
  }
  if (uint64_t(st.st_size) > maxBytes) {
    return {"", util::Error(util::gofmt("%s is larger than %d bytes", path, maxBytes))};
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", util::Error(util::gofmt("read %s: %s", path, std::strerror(errno)))};
    if (n == 0) break;
    if (data.size() + size_t(n) > maxBytes) {  // grew while being read
      return {"", util::Error(util::gofmt("%s is larger than %d bytes", path, maxBytes))};
    }
    data.append(buf, size_t(n));
  }
  return {std::move(data), {}};
}

safe::ContainerPtr MapDirectory::ContainerByID(const std::string& id) {
  return map_ ? map_->ContainerByID(id) : nullptr;
}

std::vector<std::string> MapDirectory::IPsForProxy(const safe::ContainerPtr& c) {
  if (!map_ || !c) return {};
  return containers::IPsForProxy(*map_, c);
}

std::string MapDirectory::NodekeepContainerID() { return map_ ? map_->NodekeepContainerID() : ""; }

bool MapDirectory::NetEqualsHost(const safe::ContainerPtr& c) {
  return map_ && c && map_->NetEqualsHost(IDAndName(c).first);
}

util::Result<bool> MapDirectory::AddLabels(const safe::ContainerPtr& c,
                                           const safe::Labels& labels) {
  if (!map_ || !c) return {false, util::Error("no container directory")};
  return map_->AddLabels(IDAndName(c).first, labels);
}

containers::NamespaceContainerMap::BoundMDs MapDirectory::AddContainerMDs(
    const std::vector<ContainerMDPtr>* entries) {
  if (!map_) return {};
  return map_->AddContainerMDs(entries);
}

std::string MapDirectory::ClusterName() { return map_ ? map_->ClusterName() : ""; }

std::string MapDirectory::CACertNonRootPEM() { return map_ ? map_->CACertNonRootPEM() : ""; }

std::pair<std::string, bool> MapDirectory::ServiceIDByContainerID(const std::string& id) {
  return map_ ? map_->ServiceIDByContainerID(id) : std::pair<std::string, bool>{"", false};
}

util::Error WorkloadCerts::sendClientCSR(const std::string& id, const safe::ContainerPtr& c,
                                         const std::vector<std::string>& names,
                                         const std::vector<int64_t>& versions) {
  if (!c) return util::Error(util::gofmt("container %s is unknown", id));

  // The proxy's client side may be slow to take the record; the caller does not wait for it.
  util::StartTask("sendProxyClientNameRoles", [q = &d_.proxy, c, facts = Facts(c), names] {
    nodekeep::sendProxyClientNameRoles(*q, c, facts, names);
  });

  if (names.size() == 1 && names[0] == "insecure") {
    log::Warn("CCTRL not sending client CSR for container ID=%s: insecure role", id);
    return {};
  }
  if (names.size() != versions.size()) {
    log::Error(
        "CCTRL container ID=%s, length of role list %v doesn't match length of version list %v", id,
        names, versions);
    return {};
  }
  std::vector<std::string> dnsNames;
  dnsNames.reserve(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    dnsNames.push_back(util::gofmt("%d.%s", versions[i], names[i]));
  }
  std::vector<std::string> ous = {IDAndName(c).second};
  if (auto host = d_.hostname(); !host.err) ous.push_back(host.value);
  return FileClientCSR(id, ous, dnsNames);
}

util::Error WorkloadCerts::sendVPNClientCSR() {
  std::vector<std::string> ous;
  if (auto host = d_.hostname(); !host.err) {
    ous = {std::string("vpn-client of host ") + host.value, host.value};
  } else {
    ous = {kVPNClient};
  }
  return FileClientCSR(kVPNClient, ous, {std::string("1.") + kVPNClient});
}

util::Error WorkloadCerts::FileClientCSR(const std::string& id, const std::vector<std::string>& ous,
                                         const std::vector<std::string>& dnsNames) {
  keypair::Request req = keypair::Client(id, ous, dnsNames);
  if (req.err) {
    log::Error("failed to create client CSR for container ID=%s", id);
    return req.err;
  }
  auto rid = d_.csrs.AddClientCSR(id, req.csr, req.key);
  if (rid.err) return log::Error("%s", rid.err.What());
  log::Info("CCTRL sending client CSR %s for container ID=%s, roles %v, OU %v", rid.value, id,
            dnsNames, ous);
  Send(rid.value, req.csr);
  return {};
}

util::Error WorkloadCerts::sendVPNServerCSR() {
  std::string serviceID = containers::GetServiceFQDN(kVPNServer, "1", d_.dir.ClusterName());
  if (size_t colon = serviceID.find(':'); colon != std::string::npos) {
    serviceID.erase(0, colon + 1);
  }
  log::Info("CCTRL creating server CSR for container ID=%s, service ID=%s, service name=%s",
            kVPNServer, serviceID, kVPNServer);
  keypair::Request req =
      keypair::Server(kVPNServer, {kVPNServer}, {common::kWorkloadServerName, kVPNServer});
  if (req.err) return req.err;
  return sendServerCSR(kVPNServer, serviceID, kVPNServer, req.csr, req.key);
}

util::Error WorkloadCerts::sendServerCSR(const std::string& id, const std::string& serviceID,
                                         const std::string& serviceName, const std::string& csr,
                                         const std::string& key) {
  auto rid = d_.csrs.AddServerCSR(id, serviceID, serviceName, csr, key);
  if (rid.err) return rid.err;
  log::Info("CCTRL sending server CSR %s for container ID=%s, service ID=%s, service name=%s",
            rid.value, id, serviceID, serviceName);
  Send(rid.value, csr);
  return {};
}

void WorkloadCerts::makeSendCASignInfo(const std::string& rid, const std::string& containerID,
                                       const std::string& csr) {
  log::Info("CCTRL sending client CSR %s for container ID=%s", rid, containerID);
  Send(rid, csr);
}

void WorkloadCerts::Send(const std::string& rid, const std::string& csr) {
  auto info = std::make_shared<common::CASignInfo>();
  info->ID = rid;
  info->ReqPEM = csr;
  if (d_.sendCASignInfo) d_.sendCASignInfo(std::move(info));
}

std::string WorkloadCerts::Chain() const {
  return d_.fullServerCertChain ? d_.dir.CACertNonRootPEM() : std::string();
}

ProxyContainerFacts WorkloadCerts::Facts(const safe::ContainerPtr& c) {
  std::string id = IDAndName(c).first;
  std::string own = d_.dir.NodekeepContainerID();
  return {d_.dir.NetEqualsHost(c), !own.empty() && own == id};
}

void WorkloadCerts::ReceiveCert(const common::CASignInfo& info) {
  const std::string& rid = info.ID;
  log::Debug("received CASignInfo %s from Parapet", rid);
  if (info.CertPEM.empty()) {
    log::Warn("CCTRL received empty certificate from Parapet!");
    return;
  }

  keypair::CSRMap::Pending p = d_.csrs.ClientInfo(rid);
  const bool isClient = !p.err;
  if (!isClient) p = d_.csrs.ServerInfo(rid);
  if (p.err) {
    log::Error("received cert for unknown CSR request ID %s", rid);
    return;
  }
  // Only a certificate for the pending request's own key is taken; anything else (a late answer
  // to an identifier filed again since, a certificate for another key) leaves it pending.
  if (!keypair::CertPEMMatchesKeyPEM(info.CertPEM, p.priv)) {
    log::Error(
        "CCTRL CASignInfo %s from Parapet does not carry the key of the pending CSR for "
        "container ID=%s; the request stays pending",
        rid, p.containerID);
    return;
  }

  if (isClient) {
    log::Info("CCTRL CASignInfo %s from Parapet matches a client CSR for container %s", rid,
              p.containerID);
    d_.csrs.ClientDel(rid, p.csr);
    d_.certs.AddClientContainer(p.containerID, info.CertPEM, p.priv);
    if (p.containerID == kVPNClient) {
      sendProxyVPNClientCert(d_.proxy, info.CertPEM, p.priv);
    } else if (safe::ContainerPtr c = d_.dir.ContainerByID(p.containerID)) {
      auto ips = c->CopyContainerIPs().value_or(std::vector<std::string>{});
      sendProxyClientCert(d_.proxy, c, Facts(c), ips, info.CertPEM, p.priv);
      log::Info("CCTRL CASignInfo %s, container ID=%s, IP addresses %s", rid, p.containerID, ips);
    }
    return;
  }

  log::Info(
      "CCTRL CASignInfo %s matches server CSR for container ID=%s, service ID=%s, service "
      "name=%s",
      rid, p.containerID, p.serviceID, p.serviceName);
  d_.csrs.ServerDel(rid, p.csr);
  std::string cert = info.CertPEM, key = p.priv;
  if (auto custom = CustomPair(p.serviceID, p.serviceName)) std::tie(cert, key) = *custom;
  d_.certs.AddServerContainer(p.containerID, cert, key, p.serviceID, p.serviceName);
  if (p.containerID == kVPNServer) {
    sendProxyVPNServerCert(d_.proxy, cert, key, p.serviceID, p.serviceName, Chain());
  } else if (safe::ContainerPtr c = d_.dir.ContainerByID(p.containerID)) {
    auto ips = d_.dir.IPsForProxy(c);
    sendProxyServerCert(d_.proxy, ips, cert, key, p.serviceID, p.serviceName, c, Chain());
    log::Info("CCTRL service ID=%s, IP addresses %s", p.serviceID, ips);
  }
}

std::optional<std::pair<std::string, std::string>> WorkloadCerts::CustomPair(
    const std::string& serviceID, const std::string& serviceName) {
  auto settings = d_.services.CustomTLSCertOf(serviceID);
  if (!settings || !settings->enabled) return std::nullopt;
  if (settings->certFile.empty() || settings->keyFile.empty()) {
    log::Error(
        "CCTRL custom TLS cert is enabled for service ID=%s but cert or key file is not "
        "specified",
        serviceID);
    return std::nullopt;
  }
  const std::string &certFile = settings->certFile, &keyFile = settings->keyFile;
  log::Info(
      "CCTRL reading custom cert/key from file system: serviceID %s serviceName %s cert %s "
      "key %s",
      serviceID, serviceName, certFile, keyFile);
  auto cert = ReadControllerNamedFile(certFile, common::kCustomCertMaxBytes);
  auto key = ReadControllerNamedFile(keyFile, common::kCustomCertMaxBytes);
  if (cert.err) {
    log::Error("CCTRL failed to read custom cert PEM: %s", cert.err.What());
  } else if (cert.value.empty()) {
    log::Error("CCTRL read empty custom cert PEM");
  }
  if (key.err) {
    log::Error("CCTRL failed to read custom key PEM: %s", key.err.What());
  } else if (key.value.empty()) {
    log::Error("CCTRL read empty custom key");
  }
  if (cert.err || key.err || cert.value.empty() || key.value.empty()) return std::nullopt;
  if (!keypair::CertPEMMatchesKeyPEM(cert.value, key.value)) {
    log::Error(
        "CCTRL custom cert %s and key %s do not parse as a matching pair; keeping the "
        "controller-signed certificate",
        certFile, keyFile);
    return std::nullopt;
  }
  log::Info("CCTRL Read Custom cert/key: serviceID %s serviceName %s cert %s key %s", serviceID,
            serviceName, certFile, keyFile);
  return std::make_pair(std::move(cert.value), std::move(key.value));
}

containers::NamespaceContainerMap::BoundMDs WorkloadCerts::BindServiceCerts(
    const std::vector<ContainerMDPtr>& mds) {
  auto bound = d_.dir.AddContainerMDs(&mds);
  // A request that cannot be filed (one with an empty field) is dropped without a word.
  for (size_t i = 0; i < bound.containerIDs.size(); i++) {
    (void)sendServerCSR(bound.containerIDs[i], bound.serviceIDs[i], bound.serviceNames[i],
                        bound.csrs[i], bound.keys[i]);
  }
  return bound;
}

void WorkloadCerts::sendProxyClientNameRoles(const safe::ContainerPtr& c,
                                             const std::vector<std::string>& roles) {
  if (c) nodekeep::sendProxyClientNameRoles(d_.proxy, c, Facts(c), roles);
}

namespace {

// The directory's service for the container against the one its server certificate names.
// Returns true when they agree or the certificate is missing while the directory has one.
bool ServiceConsistent(ContainerDirectory& dir, const std::string& id, bool certFound,
                       const std::string& certServiceID) {
  auto [sid, recorded] = dir.ServiceIDByContainerID(id);
  if (!recorded) {
    if (certFound) {
      log::Error(
          "PCTRL inconsistency: container directory is missing service ID=%s for container ID=%s",
          certServiceID, id);
    }
    return false;
  }
  if (certFound && sid != certServiceID) {
    log::Error(
        "PCTRL inconsistency: container directory says container ID=%s has service ID=%s instead "
        "of service ID=%s",
        id, sid, certServiceID);
    return false;
  }
  return true;
}

}  // namespace

void WorkloadCerts::deleteProxyServer(const safe::ContainerPtr& c) {
  if (!c) return;
  const std::string id = IDAndName(c).first;
  std::vector<std::string> ips = d_.dir.IPsForProxy(c);
  auto s = d_.certs.ServerInfo(id);
  if (!s.err && !ips.empty()) {
    log::Info("CCTRL delete container ID=%s has cert bound to IPs %v", id, ips);
    sendProxyDeleteServerCert(d_.proxy, ips, s.serviceID, s.serviceName, c);
  }
  if (ServiceConsistent(d_.dir, id, !s.err, s.serviceID) && ips.empty()) {
    log::Debug("PCTRL Skipping sending DELETE server proxy policies: empty IPs for container ID=%s",
               id);
  }
  if (!s.err) d_.certs.DelServerContainer(id);
}

void WorkloadCerts::deleteProxyClient(const safe::ContainerPtr& c) {
  if (!c) return;
  log::Debug("PROXY sending client proxy delete for container ID=%s", IDAndName(c).first);
  sendProxyClientDeleteCertContainer(d_.proxy, c, Facts(c), d_.dir.IPsForProxy(c), true);
}

void WorkloadCerts::deleteProxyClientPreserveHostIPs(const safe::ContainerPtr& c,
                                                     std::vector<std::string> ips) {
  if (!c) return;
  log::Debug("PROXY sending client proxy delete for container ID=%s", IDAndName(c).first);
  sendProxyClientDeleteCertContainer(d_.proxy, c, Facts(c), std::move(ips), true);
}

void WorkloadCerts::withdrawProxyClientCert(const safe::ContainerPtr& c,
                                            std::vector<std::string> ips) {
  if (!c) return;
  sendProxyClientDeleteCertContainer(d_.proxy, c, Facts(c), std::move(ips), false);
}

void WorkloadCerts::updateProxyServer(const safe::ContainerPtr& c) {
  if (!c) return;
  const std::string id = IDAndName(c).first;
  std::vector<std::string> ips = d_.dir.IPsForProxy(c);
  auto s = d_.certs.ServerInfo(id);
  if (!s.err) {
    log::Info("CCTRL container ID=%s, service ID=%s has cert bound to IPs %v", id, s.serviceID,
              ips);
    nodekeep::sendProxyServerCert(d_.proxy, ips, s.cert, s.key, s.serviceID, s.serviceName, c,
                                  Chain());
  }
  ServiceConsistent(d_.dir, id, !s.err, s.serviceID);
}

}  // namespace nk::nodekeep
