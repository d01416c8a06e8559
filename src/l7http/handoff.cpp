#include "l7http/handoff.h"

namespace nk::l7http {

boost::asio::awaitable<void> qvnServerFuseHTTP(HTTPHandOff h) {
  if (h.client == nullptr || h.backend == nullptr || h.auth == nullptr) {
    log::Error("Invalid nil arg");
    co_return;
  }
  struct CloseOnExit {
    HTTPHandOff& h;
    ~CloseOnExit() {
      h.client->Close();
      h.backend->Close();
      if (h.mark_closed) h.mark_closed();
      log::Info("PROXY [%s] closed HTTP connection %s", h.facts.ConnectionID,
                h.facts.ClientAddress);
    }
  } closer{h};
  // Without its policy view (the trust scores), login (the role table) or statistics no request
  // handler can be made: the connection is closed unserved.
  if (h.policy == nullptr || h.login == nullptr || h.stats == nullptr) {
    log::Error("invalid nil arg");
    log::Warn("PROXY [%s] l7http.HandlePolicy %s", h.facts.ConnectionID, "nil handler");
    co_return;
  }
  co_await HandlePolicy(*h.client, h.facts, *h.policy, *h.backend, *h.auth, *h.login, *h.stats,
                        h.opts);
}

boost::asio::awaitable<void> ServeUnavailable(stream::Stream& client, const ConnFacts& facts,
                                              Options opts) {
  if (!facts.Service.HasOIDC) co_return;
  co_await HandlePolicyWithError(client, facts, opts);
}

}  // namespace nk::l7http
