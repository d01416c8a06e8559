#pragma once
// The controller's CA certificate, sent after every connection: it becomes the trust anchor of
// both sides of the proxy. The same CA again releases the requests that waited for it; a new CA
// discards every certificate and request and asks again for every identity the host carries.

#include <memory>

#include "common/records.h"
#include "keypair/maps.h"
#include "nodekeep/assign.h"
#include "nodekeep/certs.h"
#include "nodekeep/containers/map.h"
#include "nodekeep/proxyctl.h"

namespace nk::nodekeep {

struct CAChangeDeps {
  ProxyQueues& proxy;
  containers::NamespaceContainerMap& map;
  keypair::CSRMap& csrs;
  keypair::CertMap& certs;
  WorkloadCerts& workload;
  Assigner& assigner;
  bool forward = false;
};

void processCACertInfo(const std::shared_ptr<common::CACertInfo>& info, CAChangeDeps& d);

}  // namespace nk::nodekeep
