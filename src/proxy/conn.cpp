#include "proxy/conn.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "log/log.h"
#include "stream/stream.h"
#include "util/gofmt.h"

namespace nk::proxy {

// Held by make_shared: with the shared count's 16 bytes a record takes the allocator's 576-byte
// class (a carried connection keeps its record).
static_assert(sizeof(QVNConn) <= 560);

std::string NewConnectionID() {
  static std::atomic<uint64_t> next{0};
  return util::gofmt("cid-%d", ++next);
}

// ---- Caches of resolution

void failCache::Add(const std::string& k) {
  std::unique_lock lk(mu_);
  set_.insert(k);
}
void failCache::Del(const std::string& k) {
  std::unique_lock lk(mu_);
  set_.erase(k);
}
bool failCache::Get(const std::string& k) const {
  std::shared_lock lk(mu_);
  return set_.count(k) != 0;
}

trialCache::trialCache(util::Duration timeout, util::Clock& clock)
    : timeout_(timeout), clock_(clock) {}

// Marks end by time on the clock: a mark older than the timeout is gone, as a timer would have
// removed it, without a timer task per destination.
bool trialCache::initiateTrial(const std::string& key) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  std::erase_if(marks_, [&](const auto& kv) { return kv.second <= now; });
  return marks_.emplace(key, now + timeout_).second;
}

// ---- Session registry

void ConnRegistry::Add(const SSL* session, std::shared_ptr<QVNConn> c) {
  std::unique_lock lk(mu_);
  m_[session] = c;
}
void ConnRegistry::Del(const SSL* session) {
  std::unique_lock lk(mu_);
  m_.erase(session);
}
std::shared_ptr<QVNConn> ConnRegistry::Get(const SSL* session) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(session);
  return it == m_.end() ? nullptr : it->second.lock();
}

// ---- Proxied-connection states

AddrText& AddrText::operator=(const std::string& text) {
  AddrText out;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos && colon + 1 < text.size() && colon < INET_ADDRSTRLEN) {
    char host[INET_ADDRSTRLEN] = {};
    text.copy(host, colon);
    in_addr a{};
    unsigned long port = 0;
    const char* digits = text.c_str() + colon + 1;
    char* end = nullptr;
    if (inet_pton(AF_INET, host, &a) == 1 && *digits >= '0' && *digits <= '9')
      port = std::strtoul(digits, &end, 10);
    if (end != nullptr && *end == '\0' && port <= 65535) {
      out.w_ = uintptr_t(a.s_addr) << 32 | uintptr_t(port) << 16 | 1;
      // Read back the same (no leading zeros or signs): kept so.
      char back[stream::kIPv4PortTextMax];
      const size_t n = stream::IPv4PortText(ntohl(a.s_addr), uint16_t(port), back);
      if (std::string_view(back, n) != text) out.w_ = 0;
    }
  }
  if (out.w_ == 0 && !text.empty()) out.w_ = Own(text);
  return *this = std::move(out);
}

std::string AddrText::Text() const {
  if ((w_ & 1) == 0) return w_ != 0 ? *Owned() : std::string();
  char text[stream::kIPv4PortTextMax];
  const size_t n = stream::IPv4PortText(ntohl(uint32_t(w_ >> 32)), uint16_t(w_ >> 16), text);
  return std::string(text, n);
}

bool AddrText::operator<(const AddrText& o) const {
  // No text first, then IPv4 addresses and ports, then other texts by their bytes.
  auto kind = [](uintptr_t w) { return w == 0 ? 0 : (w & 1) ? 1 : 2; };
  const int k = kind(w_), ok = kind(o.w_);
  if (k != ok) return k < ok;
  if (k == 2) return *Owned() < *o.Owned();
  return w_ < o.w_;
}

void QVNProxiedState::AddConnection(const std::string& clientAddr, const std::string& proxyAddr,
                                    const std::string& serverAddr) {
  if (clientAddr.empty()) return;
  std::unique_lock lk(mu_);
  proxyStatus& s = status_[Addr(clientAddr)];
  s.clientRead = s.clientWrite = true;
  s.serverAddr = serverAddr;
  if (!proxyAddr.empty()) {
    s.proxyAddr = proxyAddr;
    s.backendRead = s.backendWrite = true;
  }
}

void QVNProxiedState::Change(const std::string& clientAddr,
                             const std::function<void(proxyStatus&)>& f) {
  if (clientAddr.empty()) return;
  std::unique_lock lk(mu_);
  auto it = status_.find(Addr(clientAddr));
  if (it == status_.end()) return;
  f(it->second);
  const proxyStatus& s = it->second;
  if (s.clientRead || s.clientWrite || s.backendRead || s.backendWrite) return;
  terminated_.emplace_back(clientAddr, s);
  while (terminated_.size() > historySize) terminated_.pop_front();
  status_.erase(it);
}

void QVNProxiedState::SetException(const std::string& a) {
  Change(a, [](proxyStatus& s) { s.exception = true; });
}
void QVNProxiedState::SetNoTLS(const std::string& a) {
  Change(a, [](proxyStatus& s) { s.noTLS = true; });
}
void QVNProxiedState::ClientClosed(const std::string& a) {
  Change(a, [](proxyStatus& s) { s.clientRead = s.clientWrite = false; });
}
void QVNProxiedState::ClientReadClosed(const std::string& a) {
  Change(a, [](proxyStatus& s) { s.clientRead = false; });
}
void QVNProxiedState::ClientWriteClosed(const std::string& a) {
  Change(a, [](proxyStatus& s) { s.clientWrite = false; });
}
void QVNProxiedState::BackendClosed(const std::string& a) {
  Change(a, [](proxyStatus& s) { s.backendRead = s.backendWrite = false; });
}
void QVNProxiedState::BackendReadClosed(const std::string& a) {
  Change(a, [](proxyStatus& s) { s.backendRead = false; });
}
void QVNProxiedState::BackendWriteClosed(const std::string& a) {
  Change(a, [](proxyStatus& s) { s.backendWrite = false; });
}

namespace {
std::string Directions(bool r, bool w) { return std::string(r ? "r" : "") + (w ? "w" : ""); }
template <class S>
const char* StateSuffix(const S& s) {
  return s.exception ? " src IP exception" : s.noTLS ? " no TLS" : " TLS";
}
}  // namespace

std::vector<std::string> QVNProxiedState::DumpInfo() const {
  std::vector<std::pair<std::string, std::string>> lines;  // client address, line
  {
    std::shared_lock lk(mu_);
    for (const auto& [a, s] : status_) {
      std::string c = a.Text();
      std::string line =
          util::gofmt("Client %s %s, Proxy %s, Server %s %s", c,
                      Directions(s.clientRead, s.clientWrite), s.proxyAddr.Text(),
                      s.serverAddr.Text(), Directions(s.backendRead, s.backendWrite)) +
          StateSuffix(s);
      lines.emplace_back(std::move(c), std::move(line));
    }
  }
  // In the order of the client addresses' texts.
  std::sort(lines.begin(), lines.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto& [c, line] : lines) out.push_back(std::move(line));
  return out;
}

std::vector<std::string> QVNProxiedState::DumpTerminated() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [c, s] : terminated_) {
    out.push_back(util::gofmt("Terminated Client %s, Proxy %s, Server %s", c, s.proxyAddr.Text(),
                              s.serverAddr.Text()) +
                  StateSuffix(s));
  }
  return out;
}

// ---- The record

const RuleSetsPtr& NoRuleSets() {
  static const RuleSetsPtr none = std::make_shared<const RuleSets>();
  return none;
}

QVNConn::QVNConn(std::string id, QvnConnHelpers h, ConnMode mode, std::string clientAddr,
                 std::string serverAddr)
    : QVNConn(std::move(id), std::make_shared<const QvnConnHelpers>(std::move(h)), mode,
              std::move(clientAddr), std::move(serverAddr)) {}

QVNConn::QVNConn(std::string id, std::shared_ptr<const QvnConnHelpers> h, ConnMode mode,
                 std::string clientAddr, std::string serverAddr)
    : ConnectionID(std::move(id)),
      ClientAddr(std::move(clientAddr)),
      ServerAddress(std::move(serverAddr)),
      Mode(mode),
      sharedHelpers_(std::move(h)) {}

util::Error QVNConn::Close() {
  util::Error err;
  if (conn) err = conn->Close();
  if (cands_ && cands_->closeHook) cands_->closeHook();
  return err;
}

const QVNConn::Candidates& QVNConn::Cand() const {
  static const Candidates none;
  return cands_ ? *cands_ : none;
}

const QVNConn::RouteFacts& QVNConn::Route() const {
  static const RouteFacts none;
  return route_ ? *route_ : none;
}

void QVNConn::DropRouteFacts() {
  std::unique_ptr<RouteFacts> gone;
  std::lock_guard lk(mu_);
  gone = std::move(route_);
  routeFactsDropped_ = true;
}

bool QVNConn::RoleNamesDropped() const {
  std::lock_guard lk(mu_);
  return routeFactsDropped_;
}

std::string QVNConn::ClientAddress() const {
  if (ClientAddr.empty()) log::Warn("PROXY [%s] client address is empty", ConnectionID);
  return ClientAddr;
}

void QVNConn::SetHTTPHealthCheck(std::shared_ptr<const proxy::HTTPHealthCheck> h) {
  if (route_ && h && h->Enabled && !h->Path.empty()) route_->_HTTPHealthCheck = std::move(h);
}
void QVNConn::SetHTTPRedirect(std::shared_ptr<const proxy::HTTPRedirect> r) {
  if (route_ && r && r->Enabled && !r->URL.empty()) route_->HTTPRedirect = std::move(r);
}

std::string QVNConn::AuthorizedMsg() const {
  std::string first = "Authorized Connection: TLS";
  if (!AuthorizedRules()->empty()) {
    const std::string l7 = L7Protocol();
    if (strcasecmp(l7.c_str(), "kafka") == 0)
      first = "Authorized Connection: Kafka TLS";
    else if (strcasecmp(l7.c_str(), "http") == 0)
      first = "Authorized Connection: HTTPS";
    else
      first = "Authorized Connection: Unsupported L7 Policy";
  }
  return first + util::gofmt(": Server %s", ServerAddress);
}

std::string QVNConn::PolicyName() const {
  PolicyPtr p = PolicyObj();
  return p ? p->Metadata.Name : std::string();
}

#define NK_GUARDED(Setter, Getter, Type, field) \
  void QVNConn::Setter(Type v) {                \
    std::lock_guard lk(mu_);                    \
    field = std::move(v);                       \
  }                                             \
  Type QVNConn::Getter() const {                \
    std::lock_guard lk(mu_);                    \
    return field;                               \
  }
NK_GUARDED(SetPolicyEnabled, PolicyEnabled, bool, policyEnabled_)
NK_GUARDED(SetPolicyAuthorized, PolicyAuthorized, bool, policyAuthorized_)
NK_GUARDED(SetServerException, ServerException, bool, serverException_)
NK_GUARDED(SetServerExceptionTLS, ServerExceptionTLS, bool, serverExceptionTLS_)
NK_GUARDED(SetPolicyPolled, PolicyPolled, util::Clock::Time, policyPolled_)
#undef NK_GUARDED

namespace {

// Values many records hold alike, one immutable copy of each while some record holds it: found
// by a key that names the value. A key whose value every holder has let go is dropped once the
// table has grown to twice what it held after the last such sweep.
template <class V>
class Shared {
 public:
  std::shared_ptr<const V> Get(const std::string& key, V v) {
    std::lock_guard lk(mu_);
    std::weak_ptr<const V>& w = m_[key];
    if (auto s = w.lock()) return s;
    // A block of its own: a value no record holds any more goes at once, only the count stays.
    std::shared_ptr<const V> s(new V(std::move(v)));
    w = s;
    if (m_.size() >= sweepAt_) {
      std::erase_if(m_, [](const auto& e) { return e.second.expired(); });
      sweepAt_ = std::max<size_t>(kFirstSweep, 2 * m_.size());
    }
    return s;
  }

 private:
  static constexpr size_t kFirstSweep = 64;
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<const V>> m_;  // guarded by mu_
  size_t sweepAt_ = kFirstSweep;                               // guarded by mu_
};

// The tables live as long as the process: records of other threads may still be let go at exit.
template <class V>
Shared<V>& SharedOf() {
  static auto* t = new Shared<V>();
  return *t;
}

// A key part that no other sequence of parts reads the same as: its length, then its bytes.
void AppendPart(std::string& key, const void* p, size_t n) {
  const auto len = static_cast<uint64_t>(n);
  key.append(reinterpret_cast<const char*>(&len), sizeof len);
  key.append(static_cast<const char*>(p), n);
}

}  // namespace

QVNConn::PolicyRefPtr QVNConn::SharePolicy(std::string id, PolicyPtr obj, int64_t version) {
  if (id.empty() && !obj && version == 0) return nullptr;
  // The object by its address: a key whose value has gone may name an object made since at the
  // same address, but then its value is gone and a new one is made.
  std::string key;
  const void* o = obj.get();
  AppendPart(key, id.data(), id.size());
  AppendPart(key, &o, sizeof o);
  AppendPart(key, &version, sizeof version);
  return SharedOf<PolicyRef>().Get(key, PolicyRef{std::move(id), std::move(obj), version});
}

QVNConn::AuthMsg QVNConn::ShareAuthMsg(std::string msg) const {
  if (msg.empty()) return {};
  // The record's addresses are facts set before its policy fields are: the ending read back is
  // the one cut off.
  const size_t tail = 2 + ClientAddr.size() + 2 + ServerAddress.size();
  bool cut = false;
  if (msg.size() >= tail) {
    const char* t = msg.data() + msg.size() - tail;
    cut = std::memcmp(t, ": ", 2) == 0 &&
          ClientAddr.compare(0, ClientAddr.size(), t + 2, ClientAddr.size()) == 0 &&
          std::memcmp(t + 2 + ClientAddr.size(), "->", 2) == 0 &&
          ServerAddress.compare(0, ServerAddress.size(), t + 4 + ClientAddr.size(),
                                ServerAddress.size()) == 0;
  }
  // Only a text that ends in the record's own addresses is one many records hold alike (the
  // decision's reason); any other (a request's path, a message of one connection's own) is kept
  // by the record alone, without the shared table's lock.
  if (!cut) return {std::make_shared<const std::string>(std::move(msg)), false};
  msg.resize(msg.size() - tail);
  std::string key = msg;
  return {SharedOf<std::string>().Get(key, std::move(msg)), true};
}

std::shared_ptr<const std::vector<std::string>> QVNConn::ShareRoles(std::vector<std::string> v) {
  if (v.empty()) return nullptr;
  std::string key;
  for (const auto& r : v) AppendPart(key, r.data(), r.size());
  return SharedOf<std::vector<std::string>>().Get(key, std::move(v));
}

void QVNConn::SetPolicyID(std::string v) {
  std::lock_guard lk(mu_);
  policy_ = policy_ ? SharePolicy(std::move(v), policy_->obj, policy_->version)
                    : SharePolicy(std::move(v), nullptr, 0);
}
std::string QVNConn::PolicyID() const {
  std::lock_guard lk(mu_);
  return policy_ ? policy_->id : std::string();
}
void QVNConn::SetPolicyObj(PolicyPtr v) {
  std::lock_guard lk(mu_);
  policy_ = policy_ ? SharePolicy(policy_->id, std::move(v), policy_->version)
                    : SharePolicy({}, std::move(v), 0);
}
PolicyPtr QVNConn::PolicyObj() const {
  std::lock_guard lk(mu_);
  return policy_ ? policy_->obj : nullptr;
}
void QVNConn::SetPolicyVersion(int64_t v) {
  std::lock_guard lk(mu_);
  policy_ = policy_ ? SharePolicy(policy_->id, policy_->obj, v) : SharePolicy({}, nullptr, v);
}
int64_t QVNConn::PolicyVersion() const {
  std::lock_guard lk(mu_);
  return policy_ ? policy_->version : 0;
}
bool QVNConn::PolicyIs(int64_t version, std::string_view id) const {
  std::lock_guard lk(mu_);
  return policy_ ? policy_->version == version && policy_->id == id : version == 0 && id.empty();
}
void QVNConn::SetPolicyAuthMsg(std::string v) {
  AuthMsg m = ShareAuthMsg(std::move(v));
  std::lock_guard lk(mu_);
  policyAuthMsg_ = std::move(m.text);
  authMsgTail_ = m.tail;
}
std::string QVNConn::PolicyAuthMsg() const {
  std::unique_lock lk(mu_);
  const std::shared_ptr<const std::string> text = policyAuthMsg_;
  const bool tail = authMsgTail_;
  lk.unlock();
  if (!text) return {};
  if (!tail) return *text;
  std::string out;
  out.reserve(text->size() + 4 + ClientAddr.size() + ServerAddress.size());
  out.append(*text).append(": ").append(ClientAddr).append("->").append(ServerAddress);
  return out;
}
void QVNConn::SetAuthorizedRoles(std::vector<std::string> v) {
  auto shared = ShareRoles(std::move(v));
  std::lock_guard lk(mu_);
  authorizedRoles_ = std::move(shared);
}
std::vector<std::string> QVNConn::AuthorizedRoles() const {
  std::lock_guard lk(mu_);
  return authorizedRoles_ ? *authorizedRoles_ : std::vector<std::string>();
}

// Kept while the record has its route facts: once they are dropped nothing reads either.
#define NK_ROUTE_GUARDED(Setter, Getter, field)    \
  void QVNConn::Setter(std::string v) {            \
    std::lock_guard lk(mu_);                       \
    if (route_) route_->field = std::move(v);      \
  }                                                \
  std::string QVNConn::Getter() const {            \
    std::lock_guard lk(mu_);                       \
    return route_ ? route_->field : std::string(); \
  }
NK_ROUTE_GUARDED(SetL7Protocol, L7Protocol, l7Protocol)
NK_ROUTE_GUARDED(SetReasonNotAllowed, ReasonNotAllowed, reasonNotAllowed)
#undef NK_ROUTE_GUARDED

void QVNConn::SetAuthorizedRules(RuleSets v) {
  RuleSetsPtr p = v.empty() ? NoRuleSets() : std::make_shared<const RuleSets>(std::move(v));
  std::lock_guard lk(mu_);
  authorizedRules_ = std::move(p);
}
RuleSetsPtr QVNConn::AuthorizedRules() const {
  std::lock_guard lk(mu_);
  return authorizedRules_;
}

}  // namespace nk::proxy
