#pragma once
// One proxied connection: the stream it wraps, its facts (identity of the client, the original
// destination, the resolved service, backend and certificate choice), the candidate maps that
// server resolution fills from the certificate store, and its policy state behind a lock of its
// own (the periodic re-check writes it while the relays and the HTTP layer read it).
//
// Beside it, made once: the connection registry (the record of each server-side TLS session, for
// the certificate choice during the handshake) and the proxied-state table of the state dump.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/records.h"
#include "keypair/keypair.h"
#include "proxy/callback.h"
#include "proxy/mtls.h"
#include "proxy/security.h"
#include "tsm/tsm.h"
#include "util/clock.h"
#include "util/error.h"

namespace nk::ct {
class DstTrack;
}

namespace nk::proxy {

class qvnServerConfigMap;
class DecodedPolicyMap;
class QVNConn;

enum class ConnMode {
  CLIENT_MODE,
  SERVER_MODE,
  CLIENT_SERVER_MODE,
  VPN_SERVER_MODE,
  CLIENT_PENDING_MODE,
  VPN_CLIENT_MODE
};

// The stream a record wraps, as the connection paths provide it.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual util::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The TLS session when the stream is one; none otherwise.
  virtual SSL* TLS() const { return nullptr; }
};

// What resolution and the certificate choice of one record fall back on: the process-wide
// caches of resolution.
class failCache {
 public:
  void Add(const std::string& k);
  void Del(const std::string& k);
  bool Get(const std::string& k) const;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> set_;  // guarded by mu_
};

class trialCache {
 public:
  trialCache(util::Duration timeout, util::Clock& clock);
  // True when the key was not marked: it is now, for the cache's timeout.
  bool initiateTrial(const std::string& key);

 private:
  const util::Duration timeout_;
  util::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, util::Clock::Time> marks_;  // guarded by mu_; key -> mark's end
};

inline constexpr util::Duration kTrialTimeout = std::chrono::milliseconds(55);

// The registry of server-side TLS sessions (QVNConnMap in the design): session -> record.
class ConnRegistry {
 public:
  void Add(const SSL* session, std::shared_ptr<QVNConn> c);
  void Del(const SSL* session);
  std::shared_ptr<QVNConn> Get(const SSL* session) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<const SSL*, std::weak_ptr<QVNConn>> m_;  // guarded by mu_
};

// An address as given ("ip:port", or other text) in one word: an IPv4 address and port that
// read back the same are kept in the word itself, other text in a block of its own. Its text is
// the one given, whichever way it is kept.
class AddrText {
 public:
  AddrText() = default;
  explicit AddrText(const std::string& text) { *this = text; }
  AddrText(const AddrText& o) : w_(o.Owned() ? Own(*o.Owned()) : o.w_) {}
  AddrText(AddrText&& o) noexcept : w_(std::exchange(o.w_, 0)) {}
  AddrText& operator=(AddrText o) noexcept {
    std::swap(w_, o.w_);
    return *this;
  }
  ~AddrText() { delete Owned(); }
  AddrText& operator=(const std::string& text);
  std::string Text() const;
  // A strict order in which equal texts are equal keys.
  bool operator<(const AddrText& o) const;

 private:
  static uintptr_t Own(const std::string& t) {
    return reinterpret_cast<uintptr_t>(new std::string(t));
  }
  std::string* Owned() const {
    return (w_ & 1) == 0 ? reinterpret_cast<std::string*>(w_) : nullptr;
  }
  // 0: no text; the low bit set: an IPv4 address (bits 32-63, network order) and port (bits
  // 16-31); else the owned text.
  uintptr_t w_ = 0;
};

// The status of proxied connections for the state dump (QVNProxiedState).
class QVNProxiedState {
 public:
  static constexpr size_t historySize = 5;

  void AddConnection(const std::string& clientAddr, const std::string& proxyAddr,
                     const std::string& serverAddr);
  void SetException(const std::string& clientAddr);
  void SetNoTLS(const std::string& clientAddr);
  void ClientClosed(const std::string& clientAddr);
  void ClientReadClosed(const std::string& clientAddr);
  void ClientWriteClosed(const std::string& clientAddr);
  void BackendClosed(const std::string& clientAddr);
  void BackendReadClosed(const std::string& clientAddr);
  void BackendWriteClosed(const std::string& clientAddr);
  std::vector<std::string> DumpInfo() const;
  std::vector<std::string> DumpTerminated() const;

 private:
  using Addr = AddrText;
  struct proxyStatus {
    Addr proxyAddr, serverAddr;
    bool clientRead = false, clientWrite = false, backendRead = false, backendWrite = false;
    bool noTLS = false, exception = false;
  };
  // Changes an existing entry, then moves it to the history when every direction is closed.
  void Change(const std::string& clientAddr, const std::function<void(proxyStatus&)>& f);

  mutable std::shared_mutex mu_;
  std::map<Addr, proxyStatus> status_;                          // guarded by mu_
  std::deque<std::pair<std::string, proxyStatus>> terminated_;  // guarded by mu_
};

// A lock of one byte, for fields held only as long as one is copied in or out: a waiter yields
// its turn until the holder is done.
class FieldLock {
 public:
  void lock() noexcept {
    while (f_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() noexcept { f_.clear(std::memory_order_release); }

 private:
  std::atomic_flag f_;
};

// The shared services each proxied connection is given (QvnConnHelpers).
struct QvnConnHelpers {
  std::shared_ptr<ProxyCallback> callback;
  std::shared_ptr<qvnServerConfigMap> serverCerts;
  std::shared_ptr<DecodedPolicyMap> policies;
  std::shared_ptr<ConnRegistry> conns;
  std::shared_ptr<QVNProxiedState> proxied;
  std::shared_ptr<ct::DstTrack> dstTrack;
  std::shared_ptr<AttachPolicyMapInfo> ap;
  std::shared_ptr<ServiceInfoer> svcInfoer;
  std::shared_ptr<TokenRolesSource> tokenRoles;
  std::shared_ptr<failCache> fails;
  std::shared_ptr<trialCache> trials;
  std::shared_ptr<tsm::TrustScoreMap> trustScores;  // read only for clients with user and device
  bool forward = false;                             // the VPN server mode is served
  util::Clock* clock = &util::Clock::Real();
  // Resolution's trial dial: opens the proxy's own connection to the record's backend address
  // and closes it again. The proxy sets it (Proxy's constructor) to its backend dial.
  std::function<util::Error(QVNConn&)> trialDial;
};

// Why resolution failed, and what the server path does about it.
struct ResolveError {
  enum Kind {
    None,
    Plain,    // the destination gets no TLS: served as plain TCP
    Backend,  // a backend is unreachable (QvnError): refused, a breaker failure is counted
    Refuse,   // the destination's policy cannot be enforced: refused
    Wait,     // not in memory yet: ask again where the call may wait
  };
  Kind kind = None;
  util::Error err;
  explicit operator bool() const { return kind != None; }
};

// Resolution refuses the connection: an unreachable backend, or a policy that cannot be enforced.
inline bool RefusedByResolution(const ResolveError& why) {
  return why.kind == ResolveError::Backend || why.kind == ResolveError::Refuse;
}

// The rule sets under which a client was admitted, in access-list order.
using RuleSets = std::vector<common::policy::Rules>;
using RuleSetsPtr = std::shared_ptr<const RuleSets>;
// One empty list shared by every record that was admitted under no rule sets.
const RuleSetsPtr& NoRuleSets();

template <class V>
using CandidateMap = std::map<std::string, V>;  // certificate key -> value

class QVNConn : public std::enable_shared_from_this<QVNConn> {
 public:
  QVNConn(std::string id, QvnConnHelpers helpers, ConnMode mode, std::string clientAddr,
          std::string serverAddr);
  // The same with helpers the proxy made once and shares between its records.
  QVNConn(std::string id, std::shared_ptr<const QvnConnHelpers> helpers, ConnMode mode,
          std::string clientAddr, std::string serverAddr);

  // ---- The wrapped stream
  void SetConn(std::unique_ptr<StreamConn> c) { conn = std::move(c); }
  // The hook goes with the candidates (DropCandidates): what the server side sets it to undo is
  // undone when the connection is decided.
  void SetCloseHook(std::function<void()> h) { Cand().closeHook = std::move(h); }
  // Closes the stream, then runs the close hook (also when the close failed).
  util::Error Close();
  std::string LocalAddr() const { return conn ? conn->LocalAddr() : std::string(); }
  std::string RemoteAddr() const { return conn ? conn->RemoteAddr() : std::string(); }
  // Whether the wrapped stream is a TLS session.
  bool IsTLS() const { return conn && conn->TLS(); }

  // ---- Facts (written by the owning task before the record is shared)
  const std::string ConnectionID;
  std::string ClientAddr, ServerAddress;
  std::string FullServerName, WildcardServerName;
  std::string ServiceID, ServiceName, ServerContainerID, ServerContainerName;
  std::vector<common::NameVersionIDInfo> ClientRoles;
  std::shared_ptr<common::UserDeviceInfo> UserDeviceInfo;
  std::string ClientCN, ClientName, ClientHost;
  ConnMode Mode;  // the client path may move it (the fate of its own connection)

  struct serviceExtensions {
    std::shared_ptr<const proxy::HTTPRedirect> redirect;
    std::shared_ptr<const proxy::HTTPHealthCheck> healthCheck;
  };
  // What resolution gathers per candidate key, and what of its outcome only the dials and the
  // handshake read. Held apart from the record and dropped once the connection is decided
  // (DropCandidates): a carried connection keeps only what its re-checks, events and routes read.
  struct Candidates {
    // The backend's address and TLS server name, and the key under which resolution found the
    // destination's entry.
    std::string ServerBackAddress, BackendServerName, addrKey;
    // This connection's own server configuration.
    ConfigPtr ServerConfig;
    bool IgnoredClientSNI = false;  // the handshake chose by address, whatever name was sent
    bool IsSNI = false;             // the resolved candidate was filed under a server name
    bool registeredEnforcing = false;
    bool chooserInstalled = false;
    // Run after the wrapped stream is closed (Close).
    std::function<void()> closeHook;
    CandidateMap<std::string> CandidateServiceIDs, CandidateServiceNames,
        CandidateServerContainerIDs, CandidateServerContainerNames, CandidatePolicyID,
        CandidatePolicyAuthMsg;
    CandidateMap<bool> CandidateIsSNIs, CandidatePolicyEnabled, CandidatePolicyAuthorized,
        CandidateDisableClientCert, CandidateMixedUsersAndWorkloads, CandidateServerExceptionTLS;
    // Whether the candidate's own policy names the client as a source-IP exception: resolution
    // takes the flag of the candidate it resolves to, never one of another service's policy.
    CandidateMap<bool> CandidateServerException;
    CandidateMap<std::shared_ptr<const serviceExtensions>> CandidateExtensions;
    CandidateMap<PolicyPtr> CandidatePolicyObj;
    CandidateMap<int64_t> CandidatePolicyVersion;
    CandidateMap<std::shared_ptr<const proxy::HTTPRedirect>> CandidateHTTPRedirect;
    CandidateMap<std::shared_ptr<const proxy::HTTPHealthCheck>> CandidateHTTPHealthCheck;
  };
  // Made on first use; read-only callers see empty maps when there are none.
  Candidates& Cand() {
    if (!cands_) cands_ = std::make_unique<Candidates>();
    return *cands_;
  }
  const Candidates& Cand() const;
  // Once the connection is decided and carried nothing reads the candidates or the server
  // configuration again (the certificate choice ran in the handshake; renegotiation is off). A
  // relaxed or exception configuration is a copy of this connection's own: it goes too.
  void DropCandidates() { cands_.reset(); }

  // What the decision and the HTTP and Kafka routes read beside the facts above: the resolved
  // service's specification, OpenID Connect client and extensions, the client's certificate, and
  // two policy fields (guarded by the record's lock), and the set of the client's role names.
  // Made with the record. A spliced connection of the server path reads none of it once it is
  // decided, and the path drops it then (DropRouteFacts): the re-check's writes of the two policy
  // fields then keep nothing, as nothing reads them, and it reads the role names from ClientRoles
  // (RoleNamesDropped), whose names they are.
  struct RouteFacts {
    std::set<std::string> ClientRoleMap;
    ServiceSpecPtr SvcInfo;
    OIDCClientPtr OIDCClientInfo;
    std::shared_ptr<const proxy::HTTPHealthCheck> _HTTPHealthCheck;
    std::shared_ptr<const proxy::HTTPRedirect> HTTPRedirect;
    X509Ptr ClientCert;
    std::string l7Protocol;        // guarded by mu_
    std::string reasonNotAllowed;  // guarded by mu_
  };
  void DropRouteFacts();
  bool RoleNamesDropped() const;

  const ServiceSpecPtr& SvcInfo() const { return Route().SvcInfo; }
  void SetSvcInfo(ServiceSpecPtr s) {
    if (route_) route_->SvcInfo = std::move(s);
  }
  const OIDCClientPtr& OIDCClientInfo() const { return Route().OIDCClientInfo; }
  void SetOIDCClientInfo(OIDCClientPtr o) {
    if (route_) route_->OIDCClientInfo = std::move(o);
  }
  const X509Ptr& ClientCert() const { return Route().ClientCert; }
  void SetClientCert(X509Ptr c) {
    if (route_) route_->ClientCert = std::move(c);
  }
  // The names of ClientRoles.
  const std::set<std::string>& ClientRoleMap() const { return Route().ClientRoleMap; }
  void SetClientRoleMap(std::set<std::string> names) {
    if (route_) route_->ClientRoleMap = std::move(names);
  }

  // Read before the connection is decided (empty once DropCandidates ran).
  const std::string& ServerBackAddress() const { return Cand().ServerBackAddress; }
  const std::string& BackendServerName() const { return Cand().BackendServerName; }
  bool IgnoredClientSNI() const { return Cand().IgnoredClientSNI; }
  void IgnoreClientSNI() { Cand().IgnoredClientSNI = true; }
  bool IsSNI() const { return Cand().IsSNI; }

  const QvnConnHelpers& GetHelper() const { return *sharedHelpers_; }
  std::string ClientAddress() const;
  const std::string& GetConnectionID() const { return ConnectionID; }
  X509* GetClientCertificate() const { return ClientCert().get(); }
  std::shared_ptr<const proxy::HTTPHealthCheck> HTTPHealthCheck() const {
    return Route()._HTTPHealthCheck;
  }
  void SetHTTPHealthCheck(std::shared_ptr<const proxy::HTTPHealthCheck> h);
  void SetHTTPRedirect(std::shared_ptr<const proxy::HTTPRedirect> r);
  std::string AuthorizedMsg() const;
  std::string PolicyName() const;

  // ---- Policy state, one lock for the record, one field per call
  void SetPolicyID(std::string v);
  std::string PolicyID() const;
  void SetPolicyEnabled(bool v);
  bool PolicyEnabled() const;
  void SetPolicyAuthorized(bool v);
  bool PolicyAuthorized() const;
  void SetPolicyAuthMsg(std::string v);
  std::string PolicyAuthMsg() const;
  void SetPolicyObj(PolicyPtr v);
  PolicyPtr PolicyObj() const;
  void SetPolicyVersion(int64_t v);
  int64_t PolicyVersion() const;
  // Whether PolicyVersion() and PolicyID() are these, read together.
  bool PolicyIs(int64_t version, std::string_view id) const;
  void SetServerException(bool v);
  bool ServerException() const;
  void SetServerExceptionTLS(bool v);
  bool ServerExceptionTLS() const;
  void SetAuthorizedRoles(std::vector<std::string> v);
  std::vector<std::string> AuthorizedRoles() const;
  void SetAuthorizedRules(RuleSets v);
  RuleSetsPtr AuthorizedRules() const;  // never null
  void SetL7Protocol(std::string v);
  std::string L7Protocol() const;
  void SetReasonNotAllowed(std::string v);
  std::string ReasonNotAllowed() const;
  void SetPolicyPolled(util::Clock::Time v);
  util::Clock::Time PolicyPolled() const;

  // ---- Server resolution
  // Before the handshake: this connection's server configuration, or why there is none.
  // It may block the calling thread for up to about 16 s (waits for a certificate on its way, a
  // trial dial): callers must not run it on an I/O thread, and should bound how many connections
  // wait at once. With `wait` false it never blocks: what is not in memory at the first look
  // ends with the kind Wait and changes nothing, and the caller asks again with `wait` true.
  util::Result<ConfigPtr> PopulateServerConfigPolicyInfo(const std::string& ip, uint16_t port,
                                                         ResolveError* why = nullptr,
                                                         bool wait = true);
  // After the handshake: the candidate the requested name selects (error "no service found").
  util::Result<std::string> ResolveBasedOnNameOrAddress(const std::string& serverName);
  // The same for a client on this host, which names no server: by address, else the one service
  // all the address's candidates belong to (an entry filed under server names only).
  util::Result<std::string> ResolveLocalService();
  // When neither the requested name nor the address selected a candidate (`failed`, the key the
  // failed resolution looked up): the candidate service with an attached policy whose decision
  // `admits` the client, tried in key order, one key per service; the record is resolved to it.
  // When none admits the client, the record is resolved by `failed` again ("no service found").
  util::Result<std::string> ResolveByDecision(const std::string& failed,
                                              const std::function<bool(QVNConn&)>& admits);
  // Whether some registered service on this host is under an enforcing attachment.
  bool AnyRegisteredEnforcing() const;
  // Whether any candidate's policy attachment is enforcing, or a registered service naming the
  // address without a certificate here is under an enforcing one.
  bool AnyCandidateEnforcing() const;
  // After resolution: the resolved service's specification and OpenID Connect client into
  // SvcInfo and OIDCClientInfo, each logged with `prefix` before "[id]" and `client` as the
  // client address. The specification is the service's by its ID, else the one among the
  // address's candidates named like the service (or the only candidate).
  void AdoptServiceInfo(const std::string& prefix, const std::string& client);
  util::Error SetServerBackAddress();
  util::Result<std::string> BackendName(const Backend* backend);
  bool qvnServerException(bool tlsList) const;
  bool QvnServerException() const { return qvnServerException(false); }
  bool QvnServerExceptionTLS() const { return qvnServerException(true); }
  void LogCandidates() const;
  // The key under which resolution found this destination's entry ("ip:port" or the plain IP);
  // empty before resolution. The certificate choice looks under the same key.
  const std::string& AddressKey() const { return Cand().addrKey; }
  // The per-ClientHello chooser: a replacement configuration for this handshake, or none.
  ConfigPtr ChooseConfig(const std::string& serverName);

  // ---- Client roles
  // Blocks only for a certificate that holds a token ("claims.<token>" DNS name), whose roles may
  // be asked of the identity provider; otherwise it reads memory alone.
  void PopulateClientRoles(const X509* cert);
  static bool HoldsTokenClaims(const X509& cert);
  // The same from the certificate's alternative names decoded once for both.
  void PopulateClientRoles(const X509* cert, const keypair::AltNames& names);
  static bool HoldsTokenClaims(const keypair::AltNames& names);

 private:
  // Beside Mode, the record's last public fact, so that the flags and the lock fill the word it
  // leaves. Held only to copy a field in or out: readers and writers take it alike.
  bool policyEnabled_ : 1 = false;       // guarded by mu_
  bool policyAuthorized_ : 1 = false;    // guarded by mu_
  bool serverException_ : 1 = false;     // guarded by mu_
  bool serverExceptionTLS_ : 1 = false;  // guarded by mu_
  bool routeFactsDropped_ : 1 = false;   // guarded by mu_
  bool authMsgTail_ : 1 = false;         // guarded by mu_; see policyAuthMsg_
  mutable FieldLock mu_;

  util::Error TrialDials(const std::string& dst);
  // Whether a registered service whose frontend names `dst`, none of those `filed` (with a
  // certificate here), is under an enforcing attachment.
  bool RegisteredEnforcing(const std::string& dst, const CandidateMap<std::string>& filed) const;

  // Shared, never copied per connection: the services are the proxy's, the same for every record.
  const std::shared_ptr<const QvnConnHelpers> sharedHelpers_;
  const QvnConnHelpers& helpers() const { return *sharedHelpers_; }
  std::unique_ptr<StreamConn> conn;
  std::unique_ptr<Candidates> cands_;
  std::unique_ptr<RouteFacts> route_ = std::make_unique<RouteFacts>();
  // Once dropped, the block is never made again: its setters keep nothing, its getters read an
  // empty one.
  const RouteFacts& Route() const;
  // Clears the health check and redirect of the candidate tried before.
  void ForgetExtensions() {
    if (!route_) return;
    route_->_HTTPHealthCheck = nullptr;
    route_->HTTPRedirect = nullptr;
  }
  util::Result<std::string> resolveByKey(const std::string& key);

  // The policy the record is under: its ID, object and version, as one value that every record
  // under the same three shares (none: no ID, no object, version 0).
  struct PolicyRef {
    std::string id;
    PolicyPtr obj;
    int64_t version = 0;
  };
  using PolicyRefPtr = std::shared_ptr<const PolicyRef>;
  static PolicyRefPtr SharePolicy(std::string id, PolicyPtr obj, int64_t version);
  // The authorisation message as kept: a text that the records with the same one share, and,
  // when the message ends in this record's own ": client->server" (as most do), that ending
  // apart, written out again when the message is read.
  struct AuthMsg {
    std::shared_ptr<const std::string> text;
    bool tail = false;
  };
  AuthMsg ShareAuthMsg(std::string msg) const;
  static std::shared_ptr<const std::vector<std::string>> ShareRoles(std::vector<std::string> v);

  PolicyRefPtr policy_;                                              // guarded by mu_
  std::shared_ptr<const std::string> policyAuthMsg_;                 // guarded by mu_
  std::shared_ptr<const std::vector<std::string>> authorizedRoles_;  // guarded by mu_
  RuleSetsPtr authorizedRules_ = NoRuleSets();                       // guarded by mu_
  util::Clock::Time policyPolled_{};                                 // guarded by mu_
};

// "cid-%d" from a process-wide counter.
std::string NewConnectionID();

}  // namespace nk::proxy
