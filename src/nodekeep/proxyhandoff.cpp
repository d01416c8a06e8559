#include "nodekeep/proxyhandoff.h"

#include <chrono>
#include <mutex>
#include <tuple>

#include "common/jsonform.h"
#include "log/log.h"

namespace nk::nodekeep {
namespace {

constexpr int kClient = 0;
constexpr int kServer = 1;

void Send(ProxyQueues& q, int side, UserProxyMsgType type, std::shared_ptr<UserProxyCertInfo> c) {
  auto rec = std::make_shared<UserProxyInfo>();
  rec->MsgType = type;
  rec->UserProxyCertInfo = std::move(c);
  q.Send(side, std::move(rec));
}

std::string WithChain(const std::string& cert, const std::string& chain) {
  return chain.empty() ? cert : proxy::concatPEMs(cert, chain);
}

}  // namespace

std::pair<std::string, std::string> IDAndName(const safe::ContainerPtr& c) {
  auto rl = c->RLocker();
  std::lock_guard lk(rl);
  return {c->Reported()->ContainerID, c->Reported()->ContainerName};
}

void sendProxyClientCert(ProxyQueues& q, const safe::ContainerPtr& c, ProxyContainerFacts facts,
                         std::vector<std::string> ips, const std::string& cert,
                         const std::string& key) {
  if (!c) return;
  auto info = std::make_shared<UserProxyCertInfo>();
  info->Client = true;
  info->IP = std::move(ips);
  info->Cert = cert;
  info->Priv = key;
  info->Container = c;
  std::tie(info->ContainerID, info->ContainerName) = IDAndName(c);
  info->NetEqualsHost = facts.netEqualsHost;
  info->Nodekeep = facts.nodekeep;
  Send(q, kClient, USER_PROXY_CERT_INFO, std::move(info));
}

void sendProxyVPNClientCert(ProxyQueues& q, const std::string& cert, const std::string& key) {
  auto info = std::make_shared<UserProxyCertInfo>();
  info->Client = true;
  info->ContainerID = info->ContainerName = "vpn-client";
  info->Cert = cert;
  info->Priv = key;
  Send(q, kClient, USER_PROXY_CERT_INFO, std::move(info));
}

void sendProxyClientNameRoles(ProxyQueues& q, const safe::ContainerPtr& c,
                              ProxyContainerFacts facts, const std::vector<std::string>& roles) {
  if (!c) return;
  auto info = std::make_shared<UserProxyNameRolesInfo>();
  std::string id;
  {
    auto rl = c->RLocker();
    std::lock_guard lk(rl);
    id = (*c)->ContainerID;
    if (!facts.nodekeep) info->IPs = (*c)->ContainerIPs;
    info->NameRoles.push_back((*c)->ContainerName);
  }
  info->NameRoles.insert(info->NameRoles.end(), roles.begin(), roles.end());
  info->Container = c;
  info->NetEqualsHost = facts.netEqualsHost;
  info->Nodekeep = facts.nodekeep;
  log::Info("CCTRL informing proxy: container ID=%s, IPs %v, name and roles %v", id, info->IPs,
            info->NameRoles);
  auto rec = std::make_shared<UserProxyInfo>();
  rec->MsgType = USER_PROXY_NAMEROLES_INFO;
  rec->UserProxyNameRolesInfo = std::move(info);
  q.Send(kClient, std::move(rec));
}

void sendProxyServerCert(ProxyQueues& q, const std::vector<std::string>& ips,
                         const std::string& cert, const std::string& key,
                         const std::string& serviceID, const std::string& serviceName,
                         const safe::ContainerPtr& c, const std::string& chain) {
  if (!c) {
    log::Error("nil container");
    return;
  }
  if (ips.empty()) return;
  auto info = std::make_shared<UserProxyCertInfo>();
  info->Server = true;
  info->IP = ips;
  info->Cert = WithChain(cert, chain);
  info->Priv = key;
  info->ServiceID = serviceID;
  info->ServiceName = serviceName;
  info->Container = c;
  Send(q, kServer, USER_PROXY_CERT_INFO, std::move(info));
}

void sendProxyVPNServerCert(ProxyQueues& q, const std::string& cert, const std::string& key,
                            const std::string& serviceID, const std::string& serviceName,
                            const std::string& chain) {
  auto info = std::make_shared<UserProxyCertInfo>();
  info->Server = true;
  info->ContainerID = info->ContainerName = "vpn-server";
  info->Cert = WithChain(cert, chain);
  info->Priv = key;
  info->ServiceID = serviceID;
  info->ServiceName = serviceName;
  Send(q, kServer, USER_PROXY_CERT_INFO, std::move(info));
}

void sendProxyDeleteServerCert(ProxyQueues& q, const std::vector<std::string>& ips,
                               const std::string& serviceID, const std::string& serviceName,
                               const safe::ContainerPtr& c) {
  auto info = std::make_shared<UserProxyCertInfo>();
  info->Server = true;
  info->IP = ips;
  info->ServiceID = serviceID;
  info->ServiceName = serviceName;
  info->Container = c;
  Send(q, kServer, USER_PROXY_DELETE_CERT_INFO, std::move(info));
}

void sendProxyClientDeleteCertContainer(ProxyQueues& q, const safe::ContainerPtr& c,
                                        ProxyContainerFacts facts, std::vector<std::string> ips,
                                        bool deleteContainer) {
  if (!c) return;
  auto info = std::make_shared<UserProxyCertInfo>();
  info->Client = true;
  info->IP = std::move(ips);
  std::tie(info->ContainerID, info->ContainerName) = IDAndName(c);
  info->Container = c;
  info->NetEqualsHost = facts.netEqualsHost;
  info->Nodekeep = facts.nodekeep;
  info->DeleteContainer = deleteContainer;
  Send(q, kClient, USER_PROXY_DELETE_CERT_INFO, std::move(info));
}

}  // namespace nk::nodekeep
