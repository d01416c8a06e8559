#pragma once
// The server side's control plane: the certificate to present at each local address where a
// registered service is served, per server name, with what each identifies; the choice of that
// certificate during each handshake; the decoded policies; and the task that feeds them from the
// agent core's control records.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "nodekeep/proxyctl.h"
#include "proxy/conn.h"
#include "proxy/mtls.h"
#include "proxy/security.h"
#include "util/chan.h"
#include "util/error.h"

namespace nk::proxy {

// An HTTP policy (L7 protocol "http", any case) with its resource patterns in the normalised form
// of the request paths they are compared with (l7http/normpath.h): a pattern written with escapes
// or dot segments still matches the path it names. Other policies are returned as they are.
PolicyPtr NormaliseHTTPPatterns(PolicyPtr p);

// Policy ID -> decoded policy, shared and never changed once decoded, and its version.
class DecodedPolicyMap {
 public:
  void Insert(const std::string& id, PolicyPtr obj, int64_t version);
  // Decodes and inserts; an undecodable text keeps what was stored before, marked undecodable.
  void InsertPolicyInfo(const common::SecurityPoliciesInfo* p);
  struct Entry {
    PolicyPtr obj;  // none when unknown
    int64_t version = -1;
    // A later version did not decode: obj is the last one that did. Enforcing attachments refuse.
    bool undecodable = false;
  };
  Entry Get(const std::string& id) const;
  void Delete(const std::string& id);
  std::vector<std::string> DumpInfo() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> m_;  // guarded by mu_
};

using Extensions = QVNConn::serviceExtensions;
using ExtensionsPtr = std::shared_ptr<const Extensions>;

// What the store needs of the rest of the agent.
struct ServerStoreEnv {
  // The records of server-side sessions, for the choice during the handshake.
  std::shared_ptr<ConnRegistry> conns = std::make_shared<ConnRegistry>();
};

// What a certificate for the container is filed with: the server names ("tls_sni") and the
// extensions of the registered service assigned to it; a container without one gets the
// extensions of its labels and no names.
struct ContainerService {
  std::vector<std::string> names;
  ExtensionsPtr extensions;
};
ContainerService ServiceOfContainer(const safe::ContainerPtr& c);

class qvnServerConfigMap : public std::enable_shared_from_this<qvnServerConfigMap> {
 public:
  static std::shared_ptr<qvnServerConfigMap> New(ServerStoreEnv env = {});

  void SetTemplate(ConfigPtr tmpl);
  util::Error AddCertInfo(const nodekeep::UserProxyCertInfo* m);
  util::Error DelCertInfo(const nodekeep::UserProxyCertInfo* m);

  // The certificate for the handshake of this session (whose record is in the registry).
  util::Result<std::shared_ptr<const Certificate>> GetCertificate(SSL* ssl);

  struct Lookup {
    ConfigPtr config;  // none with err "No config for IP address <address>"
    std::map<std::string, std::string> serviceIDs, serviceNames, containerIDs, containerNames;
    std::map<std::string, ExtensionsPtr> extensions;
    std::map<std::string, bool> isSNIs;
    util::Error err;
  };
  Lookup Config(const std::string& addr) const;
  struct VPN {
    ConfigPtr config;
    std::string serviceID;
    util::Error err;
  };
  VPN ConfigVPNServer() const;
  std::vector<std::string> DumpInfo() const;

  const ServerStoreEnv& env() const { return env_; }

 private:
  explicit qvnServerConfigMap(ServerStoreEnv env) : env_(std::move(env)) {}
  template <class V>
  using PerName = std::map<std::string, std::map<std::string, V>>;  // address -> name -> value
  // Removes (a, n) from the seven per-name maps, and each inner map it leaves empty.
  void lockedForget(const std::string& a, const std::string& n);
  // The handshake hook of every per-address configuration.
  bool OnClientHello(SSL* ssl);

  const ServerStoreEnv env_;
  mutable std::shared_mutex mu_;
  ConfigPtr template_;                                           // guarded by mu_
  ConfigPtr served_;  // the template with this store's hook      // guarded by mu_
  std::map<std::string, ConfigPtr> config_;                       // guarded by mu_
  PerName<std::shared_ptr<const Certificate>> cert_;               // guarded by mu_
  ConfigPtr configVPN_;                                           // guarded by mu_
  std::string serviceIDVPN_;                                      // guarded by mu_
  PerName<std::string> serviceIDs_, serviceNames_, containerIDs_, containerNames_;  // mu_
  PerName<bool> isSNIs_;                                          // guarded by mu_
  PerName<ExtensionsPtr> extensions_;                             // guarded by mu_
  // After a delete-all: the services each address served, until a certificate for the address
  // arrives again. Lookups of such an address report them, so that resolution waits the longer
  // time for a destination whose service has a policy while its new certificate is on its way.
  PerName<std::string> awaited_;                                  // guarded by mu_
  // (container ID, service ID) -> the (address, name) pairs its last message recorded.
  std::map<std::pair<std::string, std::string>, std::set<std::pair<std::string, std::string>>>
      owned_;  // guarded by mu_
};

// The server handler: CA certificates and control records, one at a time, until a queue closes.
// Missing queues log "invalid arg" and return.
struct ServerHandlerState {
  std::shared_ptr<qvnServerConfigMap> store;
  std::shared_ptr<DecodedPolicyMap> policies;
  std::shared_ptr<QVNProxiedState> proxied;
  bool useRSA = false;
  std::shared_ptr<const PeerCheck> check = std::make_shared<PeerCheck>();
};
void ApplyServerCACert(const ServerHandlerState& s, const common::CACertInfo* ca);
void HandleServerRecord(const ServerHandlerState& s, const nodekeep::UserProxyInfo& m,
                        const util::ChanPtr<nodekeep::DumpPtr>& dumpChan);
void qvnServerNodekeepHandler(const ServerHandlerState& s,
                              const util::ChanPtr<nodekeep::CACertPtr>& cacertChan,
                              const util::ChanPtr<nodekeep::UserProxyInfoPtr>& dataChan,
                              const util::ChanPtr<nodekeep::DumpPtr>& dumpChan);

}  // namespace nk::proxy
