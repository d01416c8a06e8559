#pragma once
// What the agent core and the proxy hand each other: control records on the two rendezvous
// control queues (index 0 the client side, 1 the server side), CA certificates on the two CA
// queues, state-dump answers, and security events for the controller.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/records.h"
#include "proxy/bridge.h"
#include "safe/container.h"
#include "util/chan.h"

namespace nk::nodekeep {

using proxy::CACertPtr;
using proxy::DumpPtr;
using proxy::kDumpQueueCap;
using proxy::kSecEventQueueCap;
using proxy::ProxyQueues;
using proxy::QVNDumpInfo;
using proxy::SecEventPtr;
using proxy::UserProxyCertInfo;
using proxy::UserProxyInfo;
using proxy::UserProxyInfoPtr;
using proxy::UserProxyMsgType;
using proxy::UserProxyNameRolesInfo;
using enum proxy::UserProxyMsgType;

using proxy::sendSecEvent;

}  // namespace nk::nodekeep
