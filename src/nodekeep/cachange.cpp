#include "nodekeep/cachange.h"

#include <mutex>

#include "log/log.h"
#include "nodekeep/containers/pseudo.h"
#include "nodekeep/proxyhandoff.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

// Every server certificate of the proxy's server side is withdrawn.
void sendProxyDeleteAllCerts(ProxyQueues& q) {
  auto rec = std::make_shared<UserProxyInfo>();
  rec->MsgType = USER_PROXY_DELETE_CERT_INFO;
  rec->UserProxyCertInfo = std::make_shared<UserProxyCertInfo>();
  rec->UserProxyCertInfo->Server = true;
  rec->UserProxyCertInfo->IP = {"*"};
  q.Send(proxy::kServerSide, rec);
}

void SameCA(CAChangeDeps& d) {
  log::Info("CCTRL new CA cert is the same as the old CA cert");
  if (d.csrs.Ready()) return;
  d.csrs.SetReady(true);
  log::Info("CCTRL sending to Parapet all pending CSRs that were waiting for CA cert to arrive");
  for (const auto& list : {d.csrs.AllClientInfo(), d.csrs.AllServerInfo()}) {
    for (size_t i = 0; i < list.rids.size(); i++)
      d.workload.makeSendCASignInfo(list.rids[i], list.containerIDs[i], list.csrs[i]);
  }
  for (const auto& c : d.map.AllContainers()) d.assigner.AssignService(c, kEmitEnabled);
}

void NewCA(const std::string& pem, CAChangeDeps& d) {
  log::Info("CCTRL new CA cert is different from the old CA cert");
  d.map.SetCACertPEM(pem);
  log::Info("CCTRL discarding all certs");
  sendProxyDeleteAllCerts(d.proxy);
  d.certs.DelAllCerts();
  d.csrs.Initialize();
  d.csrs.SetReady(true);
  auto unidentified = containers::NewUnidentifiedContainer(&d.map);
  if (unidentified.err) {
    log::Error("failed to create Unidentified client container: %s", unidentified.err.What());
  }
  if (unidentified.value) d.assigner.AssignRoles(unidentified.value, false);
  if (d.forward) {
    if (auto err = d.workload.sendVPNClientCSR())
      log::Error("failed to send CSR for VPN clients: %s", err.What());
    if (auto err = d.workload.sendVPNServerCSR())
      log::Error("failed to send CSR for VPN service: %s", err.What());
  }
  for (const auto& c : d.map.AllContainers()) {
    auto [id, name] = IDAndName(c);
    log::Info("CCTRL new CA cert: examining container ID=%s, container name=%s", id, name);
    d.map.DelContainerMDs(id);
    d.assigner.AssignServiceAndRoles(c);
  }
}

}  // namespace

void processCACertInfo(const std::shared_ptr<common::CACertInfo>& info, CAChangeDeps& d) {
  if (!info) return;
  log::Info("CCTRL received CA cert");
  if (info->CACertPEM.empty()) return;
  util::SetTaskState("handing the CA certificate to the proxy");
  d.proxy.SendCA(proxy::kClientSide, info);
  d.proxy.SendCA(proxy::kServerSide, info);
  d.map.SetClusterName(info->ClusterName);
  if (info->CACertPEM == d.map.CACertPEM()) {
    SameCA(d);
  } else {
    NewCA(info->CACertPEM, d);
  }
}

}  // namespace nk::nodekeep
