#pragma once
// The proxy: the client identity store with its client handler on the client side's queues and
// its host-address watcher, the connection-owner callback on the agent's container directory,
// link registry and process facts, the server side's handler, and, once the agent core sends the
// enable signal, the listener with the server path (src/proxy/entry.h).

#include <functional>
#include <memory>
#include <mutex>

#include "ct/ipsetmap.h"
#include "nodekeep/agent.h"
#include "nodekeep/proxycallback.h"
#include "nodekeep/seams.h"
#include "nodekeep/securitystate.h"
#include "proxy/clientstore.h"
#include "proxy/entry.h"
#include "proxy/serverstore.h"

namespace nk::nodekeep {

class ProxyControlPlane : public Proxy {
 public:
  // `assign` assigns a new or changed process container its service and roles; `security` gives
  // the server side its policy attachments and trust scores; `connMap` is the interception's
  // proxied-connection map; `webLogin` the HTTP layer's login.
  ProxyControlPlane(Agent& a, std::function<void(const safe::ContainerPtr&)> assign,
                    std::shared_ptr<AgentSecurityState> security,
                    std::shared_ptr<ct::IPSetMap> connMap, std::shared_ptr<WebLogin> webLogin);

  // Task: builds the store and the callback, starts the client and server handlers and the
  // host-address watcher, then, once enabled, the listener.
  void userProxy(ProxyArgs args) override;
  // One listener serves both sides: "OPEN" while it is open.
  std::pair<std::string, std::string> ListenStates() const override;

  // Null until userProxy has built them.
  std::shared_ptr<proxy::qvnClientConfigMap> ClientStore() const;
  // The server side's stores (certificates, decoded policies, proxied states).
  proxy::ServerHandlerState ServerSide() const;
  std::shared_ptr<proxy::ProxyCallback> Callback() const;

 private:
  // The bridge's steps, the enable signal, then the listener for the life of the process.
  void RunProxy(const ProxyArgs& args, const proxy::ServerHandlerState& server,
                std::shared_ptr<proxy::qvnClientConfigMap> store,
                std::shared_ptr<proxy::ProxyCallback> callback);

  Agent& a_;
  const std::function<void(const safe::ContainerPtr&)> assign_;
  const std::shared_ptr<AgentSecurityState> security_;
  const std::shared_ptr<ct::IPSetMap> connMap_;
  const std::shared_ptr<WebLogin> webLogin_;
  mutable std::mutex mu_;
  std::shared_ptr<proxy::qvnClientConfigMap> store_;  // guarded by mu_
  std::shared_ptr<proxy::ProxyCallback> callback_;    // guarded by mu_
  proxy::ServerHandlerState server_;                  // guarded by mu_
  std::shared_ptr<proxy::Proxy> proxy_;               // guarded by mu_
};

// What the server side reads of the security state: the policy attachments and trust scores of
// `security`, the registered services by frontend address and the claims tokens' roles over the
// agent's token cache.
void GiveServerSecurity(const Agent& a, std::shared_ptr<AgentSecurityState> security,
                        proxy::QvnConnHelpers& helpers);

// The callback's environment over the agent's shared objects.
CallbackEnv AgentCallbackEnv(Agent& a, std::function<void(const safe::ContainerPtr&)> assign);

}  // namespace nk::nodekeep
