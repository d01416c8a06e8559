#pragma once
// A client store whose host facts are read inside a test host's namespace, as the agent reads
// them on its host: the proxy then takes for local what that host holds.

#include <memory>

#include "host/host.h"
#include "proxy/clientstore.h"
#include "testing/netns/netns.h"

namespace nk::proxy::testing {

// The store's facts are read on the thread that refreshes them; made (and first read) in `ns`.
inline std::shared_ptr<qvnClientConfigMap> StoreWithFactsOf(const testnet::NetNs& ns) {
  ClientStoreEnv env;
  env.getInfo = [] {
    host::Info i;
    i.Interfaces = host::GetInterfaces();
    return i;
  };
  return ns.Call([&] { return qvnClientInitialize(env); });
}

}  // namespace nk::proxy::testing
