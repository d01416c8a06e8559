#include "nodekeep/rotate.h"

#include "log/log.h"
#include "util/tasks.h"

namespace nk::nodekeep {

void RotatePass(const CertRotator& r, RotationDeps& d) {
  log::Info("starting cert rotation looking for certs older than %v", r.ageThresh);
  const std::vector<std::string> clients = d.certs.AllClients(r.ageThresh);
  const std::vector<std::string> servers = d.certs.AllServers(r.ageThresh);
  const size_t total = clients.size() + servers.size();
  if (total == 0) {
    log::Info("no certs need rotation");
    return;
  }
  const util::Duration pause = r.processing / static_cast<int64_t>(total);
  log::Info("sleeping for %v between each CSR", pause);

  auto renew = [&](const std::string& id, const char* vpnID,
                   const std::function<util::Error()>& sendVPN,
                   const std::function<void(const safe::ContainerPtr&)>& assign) {
    if (d.forward && id == vpnID) {
      if (auto err = sendVPN()) log::Error("%s", err.What());
      return;
    }
    safe::ContainerPtr c = d.dir.ContainerByID(id);
    if (!c) {
      log::Error("cannot find container ID=%s", id);
      return;
    }
    assign(c);
    util::SetTaskState("pausing between certificate renewals");
    d.clock.Sleep(pause);
  };
  for (const auto& id : clients) {
    log::Info("checking rotation for client container ID=%s", id);
    renew(id, "vpn-client", d.sendVPNClientCSR, d.assignRoles);
  }
  for (const auto& id : servers) {
    log::Info("checking rotation for server container ID=%s", id);
    renew(id, "vpn-server", d.sendVPNServerCSR, d.assignService);
  }
}

void RotateCerts(const CertRotator& r, RotationDeps& d) {
  for (;;) {
    util::SetTaskState("waiting for the next certificate rotation");
    d.clock.NewTimer(r.checkPeriod)->C->recv();
    RotatePass(r, d);
  }
}

}  // namespace nk::nodekeep
